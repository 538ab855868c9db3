#include "daemon/oplogs/PeriodicCleanupInstall.h"

#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/DefaultEncryptionKeyCheck.h"
#include "daemon/oplogs/LoginScriptController.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/operations/CoreOperationsLink.h"
#include "daemon/transfer/CxCommandExcecuter.h"

#include "common/SafeNames.h"
#include "common/platform/Plist.h"

#include <QCoreApplication>

namespace cx::oplogs {

cx::core::DeleteRunResult runDeleteWithUtility(const cx::core::DeleteRunRequest& request) {
    CxCommandExcecuter runner;
    runner.setCommandString(request.program);
    runner.setOutputFilePath(request.outputFile);
    runner.setErrorFilePath(request.errorFile);
    runner.setPasswordArg(request.passwordArgument);
    runner.setPvtKeyArg(request.privateKeyArgument);
    runner.setIsUtf8Commnd(true);
    runner.setCommandArguments(request.arguments);
    if (!request.serverName.isEmpty() && !request.serverIP.isEmpty()) {
        runner.setZebServerIP(request.serverName);
        runner.setServerIP(request.serverIP);
    }
    cx::core::DeleteRunResult result;
    qint32 pid = 0;
    result.output = runner.excecuteForDeletewithProcessID(&result.error, &pid);
    return result;
}

namespace {

class DatabaseAdapter final : public cx::core::PeriodicCleanupDatabase {
public:
    explicit DatabaseAdapter(cx::backupsetdb::DataBaseController* db) : db_(db) {}
    QVariantList fetchPage(const QString& entry, const QString& profile, const QString& stamp, qint64 offset) override {
        return db_->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
            entry, profile, QStringLiteral("Online"), stamp, offset);
    }
    void updateSyncDates(const QVariantList& records, const QString& profile, bool production) override {
        if (production)
            db_->updateSyncDateInProductionTvfilescleanupForFilesforProfileforBackupType(records, profile,
                                                                                        QStringLiteral("Online"));
        else
            db_->updateSyncDateInTvfilescleanupForFilesforProfileforBackupType(records, profile, QStringLiteral("Online"));
    }
    qint64 fetchRows(const QString& entry, const QString& profile, const QString& stamp, qint64 offset,
                     std::vector<PageRow>* rows) override {
        std::vector<cx::backupsetdb::DataBaseController::CleanupRow> page;
        const qint64 last = db_->fetchCleanupRowsForPeriodicCleanup(entry, profile, stamp, offset, &page);
        rows->reserve(rows->size() + page.size());
        for (auto& r : page) rows->push_back({std::move(r.path), std::move(r.name), std::move(r.syncDate), r.fileId});
        return last;
    }
    void writeSyncDates(std::vector<DateUpdate> updates, const QString& profile, bool production) override {
        // Rows read from the table carry their id and name; anything else goes the path's way.
        std::vector<cx::backupsetdb::DataBaseController::CleanupDate> byId;
        std::vector<DateUpdate> byPath;
        byId.reserve(updates.size());
        for (DateUpdate& u : updates) {
            if (u.fileId > 0 && !u.name.isEmpty())
                byId.push_back({u.fileId, std::move(u.name), std::move(u.syncDate)});
            else
                byPath.push_back(std::move(u));
        }
        db_->updateCleanupSyncDatesByFileId(std::move(byId), profile);
        if (!byPath.empty()) PeriodicCleanupDatabase::writeSyncDates(std::move(byPath), profile, production);
    }
    void removeDeleted(const QStringList& paths, const QString& profile, bool production, const QString& mpc) override {
        if (production)
            db_->removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName(
                paths, profile, QStringLiteral("Online"), mpc);
        else
            db_->removeDeletedFilesFromTvfile_cleanupforProfileforBackupType(paths, profile, QStringLiteral("Online"));
    }

private:
    cx::backupsetdb::DataBaseController* db_;
};

}  // namespace

std::shared_ptr<cx::core::PeriodicCleanupDatabase> cleanupDatabaseOver(cx::backupsetdb::DataBaseController* db) {
    if (!db) return nullptr;
    return std::make_shared<DatabaseAdapter>(db);
}

CleanupOnlineLog::CleanupOnlineLog() : writer_(std::make_unique<ClientOnlineLogController>()) {}
CleanupOnlineLog::~CleanupOnlineLog() = default;
void CleanupOnlineLog::setOperationStatus(const QString& s) { writer_->setOperationStatus(s); }
QString CleanupOnlineLog::operationStatus() const { return writer_->operationStatus(); }
void CleanupOnlineLog::appendOperationMessage(const QString& t) { writer_->AppendOperationMessage(t); }
void CleanupOnlineLog::setOperationStartTime(const QString& t) {
    start_ = t;
    writer_->setOperationStartTime(t);
}
void CleanupOnlineLog::setSessionPath(const QString& folder) { writer_->SetSessionPath(folder); }
void CleanupOnlineLog::appendSessionUpload(const Upload& up, const QString& record, const QString& folder,
                                           const QString& serverPath) {
    writer_->SetUserName(up.user);
    writer_->SetPassword(up.password);
    writer_->SetServerIP(up.serverName);
    if (!up.newServerIP.isEmpty()) writer_->setNewServerIP(up.newServerIP);
    writer_->SetPort(up.port);
    writer_->SetExecuterPath(up.executerPath);
    writer_->SetZebUser(true);
    writer_->SetDefaultKeyFlag(up.isDefaultKey);
    writer_->SetPrivateKeyPath(up.privateKey);
    writer_->setSingleSessionFilePerDay(false);
    writer_->AppendMessageSessionUploadPathServerPath(record, folder, serverPath);
}

cx::core::PeriodicCleanupHost periodicCleanupHostFor(
    CaldrixDaemonController& controller,
    std::function<cx::backupsetdb::DataBaseController*(const QString&, const QString&)> databases,
    cx::core::PeriodicCleanupOnlineLog* onlineLog) {
    cx::core::PeriodicCleanupHost h;
    CaldrixDaemonController* c = &controller;
    h.profiles = [c] {
        QList<QPair<QString, QString>> out;
        const auto map = c->console().homeDirProfile();
        for (auto it = map.cbegin(); it != map.cend(); ++it) out << qMakePair(it.value(), it.key());
        return out;
    };
    h.pathTemplate = [](const QString& key) {
        const QString t = TvLocalizedString(key);
        return t == key ? QString() : t;
    };
    h.typeOfUser = [c](const QString& user) { return int(c->registry().typeOfUser(user)); };
    h.database = [databases](const QString& user, const QString& profile) {
        return cleanupDatabaseOver(databases ? databases(user, profile) : nullptr);
    };
    h.runDelete = runDeleteWithUtility;
    h.accountStatusError = [](const QString& user, const QString& profile) {
        const bool due = TvUtility::shouldCallLoginScripttimeInterval(user, 3600);
        if (due) {
            cx::core::daemonTrace(QStringLiteral("Script Called module periodic Cleanup"));
            auto* script = LoginScriptController::sharedController();
            script->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
                user, nullptr, profile, nullptr, QString(), false);
            const bool called = script->makeScriptCallPerDay();
            script->cleanupMemberVariable();
            if (called) return QString();
        }
        return TvUtility::
            getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
                user, profile, nullptr, false, QString(), due);
    };
    h.markAccountCancelled = [](const QString& user) {
        LoginScriptController::sharedController()->updateUserInfoWthAccountStatuswithUserName(QStringLiteral("C"), user);
    };
    // The same forms the backups hand to the utility: the store answers the
    // encoded password and key already deciphered (deciphering them again gave
    // the server a wrong password on every delete run).
    h.credential = [](const QString& user, const QString& profile, int kind) {
        return cx::operations::storedCredential(user, profile, kind);
    };
    h.isDefaultKey = [](const QString& user) { return isDefaultKeySetForUser(user); };
    // The device the account's backups go to, as the sign-in recorded it.
    h.deviceId = [](const QString& user) {
        const QString tmpl = TvLocalizedString(QStringLiteral("DeviceInfoPath"));
        if (tmpl == QLatin1String("DeviceInfoPath") || !cx::isSafePathComponent(user)) return QString();
        QString path = tmpl;
        const qsizetype at = path.indexOf(QStringLiteral("%@"));
        if (at >= 0) path.replace(at, 2, user);
        return cx::platform::Plist::readDictionary(path).value(QStringLiteral("device_id")).toString();
    };
    h.port = [](const QString& profile) { return TvUtility::getZebSrvPort(profile); };
    h.proxyArgument = [] { return ProxyController::fromStoredSettings().proxyArgument(); };
    h.machineName = [] { return TvUtility::machineName(); };
    h.computerName = [] { return TvUtility::currentMachineName(); };
    h.localize = [c](const QString& t) {
        const QString l = c->loadLanguageString(t);
        return l.isEmpty() ? t : l;
    };
    h.trace = [](const QString& line) { cx::core::daemonTrace(line); };
    h.isAccountCancelled = [](const QString& user) { return TvUtility::getUserInfoAccountStatus(user) == QLatin1String("C"); };
    h.retainCoreOperationFiles = [] { return TvUtility::shouldRetainCoreOperationFiles(); };
    h.onlineLog = onlineLog;
    h.applicationVersion = QCoreApplication::applicationVersion();
    return h;
}

PeriodicCleanupInstallation::PeriodicCleanupInstallation(
    CaldrixDaemonController& controller,
    std::function<cx::backupsetdb::DataBaseController*(const QString&, const QString&)> databases)
    : controller_(controller), onlineLog_(std::make_unique<CleanupOnlineLog>()) {
    run_ = std::make_unique<cx::core::PeriodicCleanup>(periodicCleanupHostFor(controller, std::move(databases),
                                                                              onlineLog_.get()));
    controller_.onPeriodicCleanup = [r = run_.get()] { r->performPeriodicCleanupOperation(); };
}

PeriodicCleanupInstallation::~PeriodicCleanupInstallation() {
    controller_.onPeriodicCleanup = nullptr;
    run_->stop();
    run_->waitUntilIdle();
}

}  // namespace cx::oplogs
