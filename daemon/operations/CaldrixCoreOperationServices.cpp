#include "daemon/operations/CaldrixCoreOperationServices.h"

#include <QJsonDocument>
#include <mutex>

#include "common/MessageTypes.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

class UserDSSender : public CaldrixOperationMessageSender {
public:
    void sendToApplications(const QJsonObject& message, const QString& user) override {
        UserDS::userDsObject()->sendDatatagtoProfileforUser(message, cx::msg::kApplicationMessageTag, std::nullopt, user);
    }
    void sendToMonitors(const QJsonObject& message, const QString& user) override {
        // Only monitors of profiles where this account is signed in: progress
        // names files of that account.
        UserDS* ds = UserDS::userDsObject();
        for (const QString& profile : ds->profilesForUser(user))
            ds->sendDatatagtoProfile(message, cx::msg::kApplicationMessageTag, profile);
    }
};

}  // namespace

std::shared_ptr<CaldrixOperationMessageSender> defaultOperationMessageSender() {
    static auto sender = std::make_shared<UserDSSender>();
    return sender;
}

namespace {
std::mutex gLogsFactoryMutex;
CaldrixOperationLogsController::ControllerFactory gLogsFactory;
}  // namespace

void CaldrixOperationLogsController::setControllerFactory(ControllerFactory f) {
    std::lock_guard g(gLogsFactoryMutex);
    gLogsFactory = std::move(f);
}

std::unique_ptr<CaldrixOperationLogsController> CaldrixOperationLogsController::makeController() {
    ControllerFactory f;
    {
        std::lock_guard g(gLogsFactoryMutex);
        f = gLogsFactory;
    }
    if (f)
        if (auto c = f()) return c;
    return std::make_unique<CaldrixOperationLogsController>();
}

void CaldrixOperationLogsController::updateTaskStartStatusInLogFiles(int operationType) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("Operation of type %1 started").arg(operationType), false);
}

void CaldrixOperationLogsController::updateProgressInLogsFileWithMsgisErrorisFlush(const QString& text, bool, bool flush) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, flush);
}

void CaldrixOperationLogsController::updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(
    int status, const QVariantMap& message, bool) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("Operation completed with status %1").arg(status), true);
    if (finalMessageSink_) finalMessageSink_(message);
}

namespace {
std::mutex gProxyMutex;
std::function<QString()> gProxyProvider;
}  // namespace

void setProxyArgumentProvider(std::function<QString()> provider) {
    std::lock_guard g(gProxyMutex);
    gProxyProvider = std::move(provider);
}

QString currentProxyArgument() {
    std::function<QString()> f;
    {
        std::lock_guard g(gProxyMutex);
        f = gProxyProvider;
    }
    const QString a = f ? f() : QString();
    return a.isEmpty() ? QStringLiteral("--proxy=") : a;
}
