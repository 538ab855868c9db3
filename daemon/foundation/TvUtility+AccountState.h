#pragma once
// Account-state files and checks: settings switches, account status, login-script
// timing, machine-deletion list, the dedup file index, the trust archive, the
// downloaded server databases and the stored private key. Every file is named by
// a path key; account and profile names are checked before they fill a path
// (an unusable name answers like a missing file).
#include <QString>
#include <functional>

namespace TvUtility {

// What these checks need of the daemon core: whether an account's backup-set
// database holds changes waiting for continuous protection. Installed by the
// core at start-up; until then there are none.
struct AccountStateServices {
    std::function<bool(const QString& user, const QString& profile, const QString& backupType)>
        checkCDPChangesAvailablity;
};
void setAccountStateServices(AccountStateServices services);

// The daemon controller as the account check tells it about a cancelled account.
class AccountCancelledReceiver {
public:
    virtual ~AccountCancelledReceiver() = default;
    virtual void sendIPCForAccountCancelledLoginScriptDelegateandProfile(const QString& user,
                                                                         const QString& profile) = 0;
};

// Told of a cancelled account when the caller passes no receiver (the daemon's remote management).
void setAccountCancelledHandler(std::function<void(const QString& user, const QString& profile)> handler);

bool isThinClient();
bool shouldRetainLogs();
bool shouldRetainCoreOperationFiles();
bool shouldDisableThumbnailBackup();
bool isCleanInstallation();
bool optimizeCpuDefaultValue();
bool is24HourTimeFormatEnabled();
bool is24HourFormatEnabledRoot();
bool shouldIgnorePermissionErrorforProfile(const QString& user, const QString& profile);
bool shouldFollowPollingFlowForUserforProfile(const QString& user, const QString& profile);
bool isRealDedupUserprofile(const QString& user, const QString& profile);
bool isUserWithMaxDBSize(const QString& user);
QString modifyTarvexUserName(const QString& user);
// Application-server host of a legacy web-server host, null text for others.
// The pairs come from the path key "LegacyServerNameMap" ("web=app,web=app").
QString getServername1(const QString& webServer);

QString getZebSrvPort(const QString& macUser);
QString getZebSrvPort();

void setUserTypeWithDedupServerState(bool isDedupServer);
bool isDedupServer();
int isDedupUser();

// Null text when the file exists without the entry.
QString getFileIndexForDedupUser(const QString& user);
void setFileIndexForDedupUserwithIndex(const QString& user, const QString& index);

void updateTrustInfoForUserwithValue(const QString& user, int value);
bool readTrustInfoForUser(const QString& user);

bool isMachineDeletedForUserandProfile(const QString& user, const QString& profile);
void removeMachineDeleteEntryForUserandProfile(const QString& user, const QString& profile);

bool isAccountDBDownloadedForUser(const QString& user);
bool isRepoDBDownloadedForUser(const QString& user);

bool shouldCallLoginScripttimeInterval(const QString& user, long long seconds);
long long getLastCalledLoginScriptTime(const QString& user);
void updateScriptLoginTime(const QString& user);
void deleteScriptLoginTimePlist(const QString& user);
// Null text when the file or entry is missing.
QString getUserInfoAccountStatus(const QString& user);
QString getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
    const QString& user, const QString& profile, AccountCancelledReceiver* controller, bool fromScheduler,
    const QString& backupType, bool scriptCalled);
bool checkCDPEnabledwithProfileNameisFromTimer(const QString& user, const QString& profile, bool fromTimer);

// Null text when the key file cannot be read.
QString privateKeyEncodedStringForUser(const QString& user);

}  // namespace TvUtility
