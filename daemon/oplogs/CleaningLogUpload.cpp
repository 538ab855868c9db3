#include "daemon/oplogs/CleaningLogUpload.h"

#include <mutex>

#include "common/SafeNames.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/DefaultEncryptionKeyCheck.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::oplogs {

struct CleaningLogUpload::State {
    std::mutex mutex;  // one upload set-up at a time on the shared writer
    ClientOnlineLogController writer;
    CleaningUploadAccountLookup lookup;
};

CleaningUploadAccountLookup cleaningUploadAccountsOf(CaldrixDaemonController& controller) {
    CaldrixDaemonController* c = &controller;
    return [c](const QString& account) {
        CleaningUploadAccount a;
        a.user = account;
        if (!cx::isSafePathComponent(account)) return a;
        const QString profile = TvUtility::currentConsoleUserName();
        const QString login = cx::operations::tablePath(QStringLiteral("LastUserLoginDetailsFilePath"),
                                                        {cx::enumeration::homeOfProfile(profile)});
        // The plist lies in the user's home: read as the user.
        const QVariantMap details = login.isEmpty() ? QVariantMap() : cx::platform::readUserPlist(login, profile).toMap();
        a.serverName = details.value(QStringLiteral("serverName")).toString();
        a.serverIP = details.value(QStringLiteral("serverIP")).toString();
        auto credential = [&](int kind) {
            const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
                QVariantMap{{"UserName", account}, {"profileName", profile}, {"credentialKey", kind}});
            return stored.isEmpty() || kind == 0 ? stored : tarvexExtension::decryptedString(stored);
        };
        a.password = credential(1);
        if (a.password.isEmpty()) a.password = credential(0);
        a.privateKey = cx::operations::tablePath(QStringLiteral("EncryptionKeyPath"), {account});
        a.port = QStringLiteral("--port=%1").arg(TvUtility::getZebSrvPort(profile));
        const int kind = int(c->registry().typeOfUser(account));
        a.executerPath = cx::operations::tablePath(kind == 1 || kind == 2 ? QStringLiteral("ExecuterPathDedupZeb")
                                                                          : QStringLiteral("ExecuterPathZeb"));
        a.isDefaultKey = isDefaultKeySetForUser(account);
        a.singleSessionFilePerDay = c->scheduledJob().mISCDPBackupRunning.load();
        return a;
    };
}

CleaningLogUpload::CleaningLogUpload(CleaningUploadAccountLookup lookup) : state_(std::make_shared<State>()) {
    state_->lookup = std::move(lookup);
    // The installed call holds the state, so a run that took it keeps the writer alive.
    cx::localdb::setCleaningUpload([s = state_](const cx::localdb::CleaningRun& run, const QString& record,
                                                const QString& localFolder, const QString& serverFolder) {
        CleaningUploadAccount a;
        if (s->lookup) a = s->lookup(run.account);
        else a.user = run.account;
        std::lock_guard<std::mutex> g(s->mutex);
        auto& w = s->writer;
        w.SetUserName(a.user);
        w.SetPassword(a.password);
        w.SetServerIP(a.serverName);
        if (!a.serverIP.isEmpty()) w.setNewServerIP(a.serverIP);
        w.SetPort(a.port);
        w.SetExecuterPath(a.executerPath);
        w.SetZebUser(true);
        w.SetDefaultKeyFlag(a.isDefaultKey);
        w.SetPrivateKeyPath(a.privateKey);
        w.setSingleSessionFilePerDay(a.singleSessionFilePerDay);
        w.setOperationStatus(run.status);
        w.setOperationStartTime(run.startTime);
        w.AppendMessageSessionUploadPathServerPath(record, localFolder, serverFolder);
    });
}

CleaningLogUpload::~CleaningLogUpload() { cx::localdb::setCleaningUpload({}); }

}  // namespace cx::oplogs
