#include "daemon/foundation/TvUtility+Hashes.h"
#include "common/TransportEncoding.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

QByteArray utf8UpToNul(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    return bytes;
}

QString hexOf(const QByteArray& digest) {
    return QString::fromLatin1(digest.toHex());
}

// Streams a file through an EVP digest. bufferSize only changes the speed.
std::optional<QByteArray> md5OfFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::array<char, 1 << 16> buf{};
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(len));
}

QByteArray md5Bytes(const QByteArray& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), out, &len, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(len));
}

bool isAscii(const QString& s) {
    for (QChar c : s)
        if (c.unicode() > 0x7f) return false;
    return true;
}

// Standard Base64 as the platform's strict decoder takes it: alphabet and
// padding only, length a multiple of four.
std::optional<QByteArray> strictBase64(const QString& text) {
    if (!isAscii(text) || text.size() % 4 != 0) return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

std::optional<QByteArray> gzipBytes(const QByteArray& in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    QByteArray out;
    out.resize(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(in.size()))) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto produced = static_cast<qsizetype>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.truncate(produced);
    return out;
}

std::optional<QByteArray> gunzipBytes(const QByteArray& in) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = static_cast<uInt>(in.size());
    QByteArray out;
    std::array<char, 1 << 15> buf{};
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf.data(), static_cast<qsizetype>(buf.size() - zs.avail_out));
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

QByteArray aesKeyBytes(const QString& text) {
    QByteArray bytes = text.toUtf8().left(16);
    bytes.append(QByteArray(16 - bytes.size(), '\0'));
    return bytes;
}

// --- MD4 (RFC 1320) ---
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md4Block(uint32_t st[4], const unsigned char* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(p[i * 4]) | (uint32_t(p[i * 4 + 1]) << 8) | (uint32_t(p[i * 4 + 2]) << 16) |
               (uint32_t(p[i * 4 + 3]) << 24);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + F(b, c, d) + x[i], r1[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const int k = (i % 4) * 4 + i / 4;
        const uint32_t t = rotl(a + G(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + H(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, r3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    st[0] += a; st[1] += b; st[2] += c; st[3] += d;
}

}  // namespace

namespace cx::foundation {

QByteArray md4Digest(const QByteArray& bytes) {
    uint32_t st[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    QByteArray msg = bytes;
    const uint64_t bitLen = uint64_t(bytes.size()) * 8;
    msg.append(char(0x80));
    while (msg.size() % 64 != 56) msg.append('\0');
    for (int i = 0; i < 8; ++i) msg.append(char((bitLen >> (8 * i)) & 0xff));
    for (qsizetype off = 0; off < msg.size(); off += 64)
        md4Block(st, reinterpret_cast<const unsigned char*>(msg.constData() + off));
    QByteArray out(16, '\0');
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = char((st[i] >> (8 * j)) & 0xff);
    return out;
}

std::optional<QByteArray> lenientBase64Decode(const QString& text) {
    return cx::transport::base64DecodeString(text);
}

}  // namespace cx::foundation

namespace TvUtility {

QString hash_stringFromDigestlength(const unsigned char* digest, int length) {
    if (!digest || length <= 0) return QString("");
    return hexOf(QByteArray(reinterpret_cast<const char*>(digest), length));
}

QString md5HashOfString(const QString& text) {
    return hexOf(md5Bytes(utf8UpToNul(text)));
}

QString MD4HashOfString(const QString& text) {
    return hexOf(cx::foundation::md4Digest(utf8UpToNul(text)));
}

QString md5HashOfFilePath(const QString& path) {
    QFile f(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) return QString("");
    return hexOf(md5Bytes(f.readAll()));
}

QString MD5HashValueForFilepath(const QString& path) {
    auto d = md5OfFile(path);
    return d ? hexOf(*d) : QStringLiteral("ERROR GETTING FILE MD5");
}

QString get_File_checksum(const QString& path) {
    auto d = md5OfFile(path);
    return d ? hexOf(*d) : QString("");
}

QString HMACHashOfStringwithKeyalgorithm(const QString& message, const QString& key, int algorithm) {
    const EVP_MD* md = nullptr;
    switch (algorithm) {
    case 0: md = EVP_sha1(); break;
    case 1: md = EVP_md5(); break;
    case 2: md = EVP_sha256(); break;
    case 3: md = EVP_sha384(); break;
    case 4: md = EVP_sha512(); break;
    case 5: md = EVP_sha224(); break;
    default: return QString();
    }
    if (!isAscii(message) || !isAscii(key)) return QString();
    const QByteArray m = message.toLatin1(), k = key.toLatin1();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md, k.constData(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(m.constData()),
              static_cast<size_t>(m.size()), out, &len))
        return QString();
    return hash_stringFromDigestlength(out, static_cast<int>(len));
}

QVariant getObjectFromJSONString(const QVariant& jsonText) {
    if (jsonText.typeId() != QMetaType::QString) {
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            QStringLiteral("JSON String is invalid %1").arg(jsonText.toString()), true);
        return {};
    }
    // Wrapping in a list lets top-level texts and numbers through as well.
    const QByteArray bytes = "[" + jsonText.toString().toUtf8() + "]";
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return {};
    return doc.array().at(0).toVariant();
}

QString getJSONstringFromObject(const QVariant& object) {
    const int type = object.typeId();
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantHash)
        return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(object.toMap())).toJson(QJsonDocument::Compact));
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList)
        return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(object.toList())).toJson(QJsonDocument::Compact));
    return QString();
}

QString getBase64EncodedStringFromString(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QVariant getBase64DecodedObjectFromString(const QString& text) {
    const auto bytes = strictBase64(text);
    if (!bytes) return text;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError) return {};
    return doc.toVariant();
}

QString getCompressedStringFromString(const QString& text) {
    const auto gz = gzipBytes(text.toUtf8());
    if (!gz) return QString();
    return QString::fromLatin1(gz->toBase64());
}

QString decompressedStringFromString(const QString& text) {
    const auto raw = cx::foundation::lenientBase64Decode(text);
    if (!raw) return QString();
    const auto plain = gunzipBytes(*raw);
    if (!plain) return QString();
    return QString::fromUtf8(*plain);
}

std::optional<QByteArray> AES128Operationdatakeyiv(int operation, const QByteArray& data, const QString& key,
                                                   const QString& iv) {
    if (operation != 0 && operation != 1) return std::nullopt;
    const QByteArray k = aesKeyBytes(key);
    const QByteArray v = iv.isNull() ? QByteArray(16, '\0') : aesKeyBytes(iv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    QByteArray out(data.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.constData()),
                                reinterpret_cast<const unsigned char*>(v.constData()), operation == 0 ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                reinterpret_cast<const unsigned char*>(data.constData()), static_cast<int>(data.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.truncate(n1 + n2);
    return out;
}

}  // namespace TvUtility
