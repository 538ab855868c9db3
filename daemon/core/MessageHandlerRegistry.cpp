#include "daemon/core/MessageHandlerRegistry.h"

#include "common/FrameCodec.h"
#include "common/MessageTypes.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/SubsystemServices.h"

namespace cx::core {

void MessageHandlerRegistry::add(int code, Handler handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> g(mutex_);
    handlers_[code].push_back(std::move(handler));
}

void MessageHandlerRegistry::expect(int code, const char* operation) {
    std::lock_guard<std::mutex> g(mutex_);
    expected_.insert(code, QString::fromLatin1(operation));
}

void MessageHandlerRegistry::expectsAnswer(int code, const QString& replyType) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_.insert(code, replyType);
}

bool MessageHandlerRegistry::handles(int code) const {
    std::lock_guard<std::mutex> g(mutex_);
    return handlers_.contains(code);
}

void MessageHandlerRegistry::setFrameSink(FrameSink* sink) {
    std::lock_guard<std::mutex> g(mutex_);
    sink_ = sink;
}

void MessageHandlerRegistry::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    handlers_.clear();
}

bool MessageHandlerRegistry::dispatch(const IPCMessage& message, int code, const QVariantMap& data) const {
    std::vector<Handler> run;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const auto it = handlers_.constFind(code);
        if (it != handlers_.constEnd()) run = *it;
    }
    if (run.empty()) {
        unserved(message, code, data);
        return false;
    }
    // Copies: a handler may add handlers while it runs.
    for (const Handler& h : run) h(message, data);
    return true;
}

void MessageHandlerRegistry::unserved(const IPCMessage& message, int code, const QVariantMap& data) const {
    QString operation, replyType;
    FrameSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        operation = expected_.value(code);
        replyType = answers_.value(code);
        sink = sink_;
    }
    if (!operation.isEmpty()) traceNoService(operation.toLatin1().constData(), {data});
    else daemonTrace(QStringLiteral("Received \"%1\" (%2): nothing to do for it").arg(message.type).arg(code));
    if (replyType.isEmpty() || !sink || !message.connection) return;
    const QJsonObject refusal{
        {cx::msg::key::type, replyType},
        {cx::msg::key::data, QJsonObject{{QStringLiteral("status"), QStringLiteral("refused")},
                                         {QStringLiteral("error"),
                                          QStringLiteral("\"%1\" is not available in this daemon yet").arg(message.type)}}}};
    sink->writeFrame({message.connection}, cx::encodeFrame(refusal), cx::msg::kApplicationMessageTag);
}

}  // namespace cx::core
