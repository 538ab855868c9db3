#include "daemon/operations/CaldrixCoreOperationServices.h"

#include <QJsonDocument>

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
