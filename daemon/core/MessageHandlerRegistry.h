#pragma once
// Who handles each received message type. Every subsystem adds the types it
// serves (by the codes of common/MessageTypes.h) when the owner builds it; the
// dispatch looks them up after its authorisation checks. A type nobody serves
// yet is traced here and, where its sender waits for an answer, refused here.
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <vector>

#include "daemon/core/TCPConnection.h"

namespace cx::core {

// One received message as the dispatch gets it.
struct IPCMessage {
    QString type;
    QJsonValue data;
    QJsonObject object;  // the whole message (top-level extras)
    TCPConnectionRef connection;
};

class MessageHandlerRegistry {
public:
    // data: the message's data as a dictionary (empty when it is not one).
    using Handler = std::function<void(const IPCMessage& message, const QVariantMap& data)>;

    // Adds a handler of `code`; the handlers of one type run in the order added.
    void add(int code, Handler handler);
    // Names the operation that will serve `code` once its subsystem is built,
    // so the trace of an unserved request says what is missing.
    void expect(int code, const char* operation);
    // The sender of `code` waits for a frame of type `replyType`; while nothing
    // serves `code`, that frame carries a refusal.
    void expectsAnswer(int code, const QString& replyType);
    bool handles(int code) const;
    // Where a refusal is written (the controller's writer).
    void setFrameSink(FrameSink* sink);

    // Runs the handlers of `code`; false (traced, refused where awaited) when none.
    bool dispatch(const IPCMessage& message, int code, const QVariantMap& data) const;
    // Drops every handler (the owner, before the subsystems behind them end).
    void clear();

private:
    void unserved(const IPCMessage& message, int code, const QVariantMap& data) const;

    mutable std::mutex mutex_;
    QHash<int, std::vector<Handler>> handlers_;
    QHash<int, QString> expected_;
    QHash<int, QString> answers_;
    FrameSink* sink_ = nullptr;
};

}  // namespace cx::core
