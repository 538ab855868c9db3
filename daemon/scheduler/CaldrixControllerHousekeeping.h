#pragma once
// The daemon's surroundings: who sits at the console, system sleep and wake
// handed to the pipeline, leftover tunnel processes, trace files kept within
// size, the support folders and their owners, the permission repair asked by
// the monitor, and the uninstaller's request to end the daemon
// (docs/scheduler.md, "Housekeeping").
//
// Root works here on folders in a user's home: they are created with the
// user's rights and given to the user through descriptors opened without
// following a link, so a link planted in the home never leads root elsewhere.
// Only the daemon's own children are ever signalled.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <sys/types.h>

namespace cx::platform {
class SleepWakeMonitor;
}

namespace cx::scheduler {

struct HousekeepingSettings {
    struct Trace {
        QString path;
        qint64 limit = 0;  // removed when larger
    };
    QList<Trace> traces;     // checked in this order
    QString scheduleLog;     // the one whose removal is traced
    QString rootFolder;      // "ApplicationRootFolderPath"
    QString logsFolder;      // "LogsFolderPath"
    QString userFolder;      // "ApplicationUserFolderPath" ("%@" = home)
    QString sessionLogsFolder;  // "SessionLogsNewFolderPath" ("%@" = home)
    // Last components of "LDB_NEW_Folder" / "LDB_PROD_Folder": the daemon's own
    // backup-set database folders inside the user folder, never given away.
    QStringList databaseFolderNames;
    QString lastUserLoginDetails;  // "LastUserLoginDetailsFilePath" ("%@" = home)
    QString uninstallRequest;  // "UninstallPath"
    QString tunnelName;        // "SchedulerSTunnelName"

    static HousekeepingSettings fromPathTable();
};

class CaldrixControllerHousekeeping {
public:
    struct Host {
        std::function<void(const QString&)> trace;  // the daemon trace
        std::function<bool()> shouldRetainLogs;     // "ShouldRetainLogs" is "1"
        std::function<QString()> consoleUser;       // the valid console user, else the last one
        // The pipeline's sleep handling (true: will sleep, false: did wake).
        std::function<void(bool willSleep)> systemSleep;
        std::function<void(const QJsonObject& message, int tag)> sendToMonitors;
        // Stops the work and ends the process with status 0 (any thread).
        std::function<void(const QString& reason)> exitAfterStoppingWork;
        // The older path's rsync cancel flag, when that path is built.
        std::function<void()> setRsyncCancelFlag;
        // Sends SIGKILL (tests record instead).
        std::function<bool(pid_t)> kill;
    };

    CaldrixControllerHousekeeping(HousekeepingSettings settings, Host host);
    ~CaldrixControllerHousekeeping();  // detaches from the sleep monitor
    CaldrixControllerHousekeeping(const CaldrixControllerHousekeeping&) = delete;
    CaldrixControllerHousekeeping& operator=(const CaldrixControllerHousekeeping&) = delete;

    // ---- console user ----
    // Yes when nobody (or only the greeter) holds the console.
    static bool isConsoleUserNameNIL();
    static bool isValidConsoleUserName(const QString& name);
    // The console user's last-login details, read with that user's rights.
    QVariantMap getActiveUserDetails() const;

    // ---- system events ----
    // Follows the monitor until detach() or destruction.
    void attachSleepWakeMonitor(cx::platform::SleepWakeMonitor& monitor);
    void detach();
    void sleepEventHandler();
    void wakeEventHandler();

    // ---- processes ----
    // Children of `parent` whose command line holds `name`.
    static QList<pid_t> childrenRunning(const QString& name, pid_t parent);
    // SIGKILL to each tunnel child; the number signalled.
    int cleanExecutables();
    void killPreviousTarvexSchRsyncExcutables();
    // SIGKILL to a child of the daemon; false for anything else.
    bool killFileManagerWithProcessID(pid_t pid);

    // ---- logs and folders ----
    void cleanupLogFiles();
    void checkForApplicationSupportFolders();
    // Takes write access from group and others below the root folder; the
    // monitors are told ("SetPermisson", tag 9) only when that worked.
    bool setPermission();
    // True when the uninstaller asked the daemon to end (and it is ending).
    bool checkKillForUninstall();

private:
    void trace(const QString& text) const;

    HousekeepingSettings settings_;
    Host host_;
    std::mutex mutex_;  // guards monitor_ and listener_
    cx::platform::SleepWakeMonitor* monitor_ = nullptr;
    int listener_ = 0;
};

}  // namespace cx::scheduler
