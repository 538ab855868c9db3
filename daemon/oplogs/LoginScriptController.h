#pragma once
// The account script: before unattended work for a signed-in account the
// daemon asks the account web server for the account's details (user-details
// script), stores the account status for the applications, keeps the
// remote-management addresses, the deduplication setting and the quota up to
// date and hands the storage-server names to the scheduler. One shared
// controller; one call at a time (a concurrent caller of the same account
// waits for the running call and gets its result).
#include <QString>
#include <QVariantMap>
#include <condition_variable>
#include <functional>
#include <mutex>

class DaemonControllerDelegate {
public:
    virtual ~DaemonControllerDelegate() = default;
    virtual void sendIPCForAccountCancelledLoginScriptDelegateandProfile(const QString& user, const QString& profile) = 0;
    virtual void checkForRemoteManageIpChangeWithUserInfoLoginScriptDelegateForProfile(const QVariantMap& lastLogin,
                                                                                     const QString& profile) = 0;
    virtual void deduplicationCheckMethodWithDetailsLoginScriptDelegate(const QVariantMap& details) = 0;
};

class SchedulerControllerDelegate {
public:
    virtual ~SchedulerControllerDelegate() = default;
    virtual void updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(const QVariantMap& serverDetails) = 0;
};

class LoginScriptController {
public:
    static LoginScriptController* sharedController();
    LoginScriptController(const LoginScriptController&) = delete;
    LoginScriptController& operator=(const LoginScriptController&) = delete;

    // Configuration is kept per calling thread until its call runs.
    void configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
        const QString& user, DaemonControllerDelegate* daemonDelegate, const QString& profile,
        SchedulerControllerDelegate* schedulerDelegate, const QString& backupType, bool isFromSchedulerCall);
    bool makeScriptCallPerDay();
    void cleanupMemberVariable();

    // The parts of a call (on the running call's configuration).
    bool callUserScriptAndUpdateUserDetails();
    bool isAccountLoggedInSuccessfully(const QVariantMap& record);
    void updateUserInfoWthAccountStatuswithUserName(const QString& status, const QString& user);
    void updateBlockUserInfoCxLoginDetailPlistwithUserNamewithProfileName(const QString& value, const QString& user,
                                                                          const QString& profile);
    void writeChangedRemoteManageIPToLoginPlistForUserForProfileWithDetails(const QString& user, const QString& profile,
                                                                            const QVariantMap& record);
    void writeDeduplicationFlowValueIfItIsEnabledInLogin(const QVariantMap& record);
    void sendDedupMessageToDaemonNew(bool value);
    void updateQuotaPostScriptCall(const QVariantMap& record);
    QVariantMap getUpdatedUserDetailsInfo(const QVariantMap& record);
    bool isUsingSSL() const;
    QString scriptPassword() const;

    // Tests: where the account password comes from (null: the stored credential).
    void setPasswordSource(std::function<QString(const QString& user, const QString& profile)> source);
    static inline constexpr int kRequestTimeoutMs = 60000;

private:
    LoginScriptController() = default;
    struct Config {
        bool isFromSchedulerCall = false;
        QString userName, profile, backupType;
        DaemonControllerDelegate* daemonDelegate = nullptr;
        SchedulerControllerDelegate* schedulerDelegate = nullptr;
    };
    Config& pending();
    Config active_;  // the running call's
    bool isRunning = false;
    QString runningUser_;
    bool lastResult_ = false;
    quint64 finishedCalls_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    std::function<QString(const QString&, const QString&)> passwordSource_;
};
