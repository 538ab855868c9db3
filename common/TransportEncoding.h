#pragma once
// The remote-management transport encoding and the server-time token, shared
// by the daemon, the maker-server stand-in and the application. Both sides
// must use the same fixed values below.
//
// The encoding is obfuscation, not protection: it hides nothing from anyone
// who has this header, and a token proves nothing about its sender. TLS to
// the pinned root is what authenticates the server.
//
// Texts are handled as UTF-16 code units. A character outside the Basic
// Multilingual Plane is two units, and the group permutation may separate
// them; the header that carries the permuted text is therefore turned into
// bytes as WTF-8 (a lone surrogate becomes its own three-byte sequence) and
// read back the same way, so every text round-trips unit by unit.
#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

namespace cx::transport {

// Position i of an encoded group of four holds input position kGroupOrder[i].
inline constexpr std::array<int, 4> kGroupOrder{2, 0, 3, 1};
// The same for the server-time token; differs from kGroupOrder.
inline constexpr std::array<int, 4> kTokenOrder{1, 3, 0, 2};
// Fills an encoded text to a multiple of four.
inline constexpr char16_t kPadCharacter = u'~';
// Appended to the seconds of a token; with ten digits of seconds the token is
// sixteen characters, four whole groups.
inline constexpr char kTokenFiller[] = "830514";

// Encoded text; empty for an empty text.
QString encodePerRequirement(const QString& text);
// The variant that adds no pad characters when the length is a multiple of four.
QString encodePerRequirementForWebSock(const QString& text);
// The text that was encoded; empty for anything an encoder did not make.
QString decodePerRequirement(const QString& encoded);

// The group permutation and its inverse; units after the last whole group are dropped.
QString swapCharsToEnc(const QString& text);
QString swapCharsToDec(const QString& text);

// Standard Base64 (RFC 4648) with "=" filling.
QString base64EncodeData(const QByteArray& bytes);
// Lenient: blanks, line breaks and "=" are skipped wherever they stand; any
// other character outside the alphabet, a non-ASCII character or a lone final
// character gives no result. Empty text gives empty bytes.
std::optional<QByteArray> base64DecodeString(const QString& text);

// Seconds since 1970 as decimal text; empty when the token cannot hold them.
QString decrtyptServerTime(const QString& token);
// The token of a decimal time (its integer part).
QString encryptServerTime(const QString& seconds);

// WTF-8 (UTF-8 that also carries lone surrogates) of UTF-16 units and back;
// none for bytes that are not WTF-8.
QByteArray toWtf8(const QString& text);
std::optional<QString> fromWtf8(const QByteArray& bytes);

}  // namespace cx::transport
