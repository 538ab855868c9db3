#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"

namespace {
cx::core::NotificationReports& reportsOf(std::unique_ptr<cx::core::NotificationReports>& slot,
                                         const std::function<cx::core::NotificationReports::Host()>& host) {
    if (!slot) slot = std::make_unique<cx::core::NotificationReports>(host());
    return *slot;
}
}  // namespace

cx::core::NotificationJobState& CaldrixDaemonController::notificationJobState() {
    return reportsOf(mNotificationReports, [this] {
               cx::core::NotificationReports::Host h;
               // Links may change after creation (setServices): looked up at each use.
               h.web = [this] { return mWeb; };
               h.isDedupServer = [this](const QString& u) { return mUserDS->isDedupServerForUserName(u); };
               h.performCDPOperation = [this](const QString& p, const QString& u) {
                   mEnumeration->performCDPOperationOnBackupOrEnumerationCompletion(p, u);
               };
               h.sendToMonitor = [this](const QJsonObject& m, int tag, const QString& p) { sendDatatagtoProfile(m, tag, p); };
               h.giveRestoredItemsToUser = [this](const QString& folder, const QString& user, qint64 since) {
                   if (mRestoredItemsHandler) mRestoredItemsHandler(folder, user, since);
               };
               h.restoreExtendedAttributes = [this] {
                   if (mRestoreXattributesHandler && mNotificationReports) mRestoreXattributesHandler(mNotificationReports->state());
               };
               return h;
           })
        .state();
}

void CaldrixDaemonController::sendNotificationReports(const QString& status) {
    notificationJobState();
    mNotificationReports->sendNotificationReports(status);
}

void CaldrixDaemonController::setRestoredItemsHandler(std::function<void(const QString&, const QString&, qint64)> f) {
    mRestoredItemsHandler = std::move(f);
}

void CaldrixDaemonController::setRestoreXattributesHandler(std::function<void(const cx::core::NotificationJobState&)> f) {
    mRestoreXattributesHandler = std::move(f);
}
