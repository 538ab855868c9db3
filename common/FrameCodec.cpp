#include "common/FrameCodec.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace cx {

QByteArray encodeFrameLength(quint64 length) {
    QByteArray out(kFrameHeaderSize, '\0');
    for (int i = 0; i < kFrameHeaderSize; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out;
}

QByteArray encodeRawFrame(const QByteArray& body) {
    return encodeFrameLength(static_cast<quint64>(body.size())) + body;
}

QByteArray encodeFrame(const QJsonObject& message) {
    return encodeRawFrame(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

void FrameDecoder::feed(const char* bytes, qsizetype size) {
    if (failed_ || size <= 0) return;
    // Drop what has been handed out before growing, so a long-lived connection
    // does not keep every byte it ever received.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes, size);
}

std::optional<QByteArray> FrameDecoder::next() {
    if (failed_) return std::nullopt;
    if (pending() < kFrameHeaderSize) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.constData() + offset_);
    quint64 length = 0;
    for (int i = kFrameHeaderSize - 1; i >= 0; --i) length = (length << 8) | p[i];
    if (length > maxLength_) {
        failed_ = true;
        rejectedLength_ = length;
        buffer_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    if (static_cast<quint64>(pending() - kFrameHeaderSize) < length) return std::nullopt;
    QByteArray body = buffer_.mid(offset_ + kFrameHeaderSize, static_cast<qsizetype>(length));
    offset_ += kFrameHeaderSize + static_cast<qsizetype>(length);
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return body;
}

QString describe(MessageError error) {
    switch (error) {
    case MessageError::None: return QStringLiteral("no error");
    case MessageError::EmptyBody: return QStringLiteral("empty body");
    case MessageError::NotJson: return QStringLiteral("body is not JSON");
    case MessageError::NotAnObject: return QStringLiteral("body is not a JSON object");
    case MessageError::NoType: return QStringLiteral("no \"type\"");
    case MessageError::NoData: return QStringLiteral("no \"data\"");
    case MessageError::TypeNotAString: return QStringLiteral("\"type\" is not a string");
    }
    return {};
}

std::optional<ParsedMessage> parseMessage(const QByteArray& body, MessageError* error) {
    auto fail = [&](MessageError e) -> std::optional<ParsedMessage> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (body.isEmpty()) return fail(MessageError::EmptyBody);
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError || doc.isNull()) return fail(MessageError::NotJson);
    if (!doc.isObject()) return fail(MessageError::NotAnObject);
    const QJsonObject obj = doc.object();
    if (!obj.contains(QLatin1String("type"))) return fail(MessageError::NoType);
    if (!obj.contains(QLatin1String("data"))) return fail(MessageError::NoData);
    const QJsonValue type = obj.value(QLatin1String("type"));
    if (!type.isString()) return fail(MessageError::TypeNotAString);
    if (error) *error = MessageError::None;
    return ParsedMessage{type.toString(), obj.value(QLatin1String("data")), obj};
}

}  // namespace cx
