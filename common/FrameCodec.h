#pragma once
// Frames of the loopback link between the daemon and its clients: an 8-byte
// unsigned little-endian length N, then N bytes of a UTF-8 JSON object
// {"type": name, "data": payload}. Used on both ends.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace cx {

// No message comes anywhere near this; a longer frame means a broken or
// hostile peer, and its connection is closed.
inline constexpr quint64 kMaxFrameLength = 16ull * 1024 * 1024;
// Until a connection has identified itself its frames are small (pings): an
// unknown peer cannot make the daemon hold megabytes per connection.
inline constexpr quint64 kMaxUnidentifiedFrameLength = 64ull * 1024;
inline constexpr int kFrameHeaderSize = 8;

QByteArray encodeFrameLength(quint64 length);
// Header + compact JSON of the message.
QByteArray encodeFrame(const QJsonObject& message);
// Header + the given body bytes as they are (tests send malformed bodies).
QByteArray encodeRawFrame(const QByteArray& body);

// Splits a byte stream into frame bodies. Bytes may arrive in any pieces: one
// frame a byte at a time, several frames in one read.
class FrameDecoder {
public:
    explicit FrameDecoder(quint64 maxLength = kMaxFrameLength) : maxLength_(maxLength) {}

    void feed(const char* bytes, qsizetype size);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), bytes.size()); }

    // The next complete body (possibly empty, for a length of 0), or none when
    // more bytes are needed or the stream failed.
    std::optional<QByteArray> next();

    // The cap for frames not yet announced (raised once the peer is known).
    void setMaxLength(quint64 maxLength) { maxLength_ = maxLength; }
    quint64 maxLength() const { return maxLength_; }

    // A header announced more than the cap; the stream cannot be resynchronised.
    bool failed() const { return failed_; }
    quint64 rejectedLength() const { return rejectedLength_; }
    // Bytes held but not yet returned.
    qsizetype pending() const { return buffer_.size() - offset_; }

private:
    QByteArray buffer_;
    qsizetype offset_ = 0;
    quint64 maxLength_;
    bool failed_ = false;
    quint64 rejectedLength_ = 0;
};

// A body checked for the shape every message has.
struct ParsedMessage {
    QString type;
    QJsonValue data;
    QJsonObject object;  // the whole message, for top-level extras
};

enum class MessageError {
    None,
    EmptyBody,
    NotJson,
    NotAnObject,
    NoType,
    NoData,
    TypeNotAString,
};
QString describe(MessageError error);

// Parses a body; on failure returns none and sets *error.
std::optional<ParsedMessage> parseMessage(const QByteArray& body, MessageError* error = nullptr);

}  // namespace cx
