#pragma once
// Digests, HMAC, JSON, Base64, gzip+Base64 and AES-128-CBC in the exact text
// forms the daemon's peers expect: lower-case hexadecimal digests, compact
// JSON, standard Base64 without line breaks. Nothing here keeps state.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

namespace TvUtility {

// Digest texts: lower-case hex, two digits per byte. Texts are hashed as their
// UTF-8 bytes up to the first zero byte.
QString md5HashOfString(const QString& text);
QString MD4HashOfString(const QString& text);
// Whole file in memory; "" when nothing (readable) exists at the path.
QString md5HashOfFilePath(const QString& path);
// Streamed; "ERROR GETTING FILE MD5" when the file cannot be opened.
QString MD5HashValueForFilepath(const QString& path);
// Streamed; "" when the file cannot be opened.
QString get_File_checksum(const QString& path);

// Algorithms: 0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 5 SHA-224.
// Null text for any other number or for text that is not 7-bit ASCII.
QString HMACHashOfStringwithKeyalgorithm(const QString& message, const QString& key, int algorithm);
QString hash_stringFromDigestlength(const unsigned char* digest, int length);

// JSON text -> map / list / text / number; invalid QVariant on failure. A
// variant that is not a text is traced ("JSON String is invalid %@").
QVariant getObjectFromJSONString(const QVariant& jsonText);
// Compact UTF-8 JSON of a map or list; null text otherwise.
QString getJSONstringFromObject(const QVariant& object);

QString getBase64EncodedStringFromString(const QString& text);
// Base64 -> JSON object; a text that is not Base64 comes back as itself; bytes
// that are not JSON give an invalid QVariant.
QVariant getBase64DecodedObjectFromString(const QString& text);

// gzip (zlib, gzip wrapper) of the UTF-8 bytes, then Base64; and the reverse.
// Null text on failure.
QString getCompressedStringFromString(const QString& text);
QString decompressedStringFromString(const QString& text);

// AES-128-CBC with PKCS#7 padding. operation 0 encrypts, 1 decrypts. Key and
// vector texts are taken as UTF-8, cut or zero-padded to 16 bytes; a null
// vector means 16 zero bytes. Only for what peers require; nullopt on failure
// (for example a wrong key whose padding does not check out).
std::optional<QByteArray> AES128Operationdatakeyiv(int operation, const QByteArray& data,
                                                   const QString& key, const QString& iv = QString());

}  // namespace TvUtility

namespace cx::foundation {
// Lenient Base64 of the remote-management transport: white space and "=" are
// skipped anywhere; any other character outside the alphabet, a non-ASCII
// text or a dangling single character gives nullopt.
std::optional<QByteArray> lenientBase64Decode(const QString& text);
// MD4 of a byte buffer (own implementation; OpenSSL 3 hides MD4 in a provider).
QByteArray md4Digest(const QByteArray& bytes);
}  // namespace cx::foundation
