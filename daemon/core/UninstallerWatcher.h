#pragma once
// Starts the uninstaller when the installed application folder is moved into
// a user's trash. inotify follows the folder that holds the installation and
// each user's trash ("~/.local/share/Trash/files"); a move within one file
// system is a rename, seen as a "moved from" and a "moved to" event with the
// same cookie, which pairs them. A move into a trash from the install folder's
// parent starts the uninstaller once; a rename in place or a move elsewhere
// starts nothing. A move across file systems is a copy and a removal, not a
// trash move, and is not recognised. An empty install folder turns it off.
//
// The uninstaller runs as root, so it is launched (without a shell) only from
// a regular file whose every path component is root's and writable by nobody
// else.
#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace cx::core {

struct UninstallerSettings {
    QString installFolder;  // the installed application folder ("" = off)
    QString supportFolder;  // root's folder for the hand-off files and the uninstaller copy
    QString applicationName;  // "ApplicationName": the uninstaller is "<name>Uninstaller"
    QString fullName;         // "ApplicationFullName": the uninstaller's second argument
    QStringList trashFolders;  // every user's trash "files" folder
    QString languageFile;      // the console user's language preference plist
    QString consoleUser;       // whose language file is read (with that user's rights)
    QString monitorName;       // "NewMonitorName": the monitor's login item is "<name>.desktop"

    // From the path table and the user database.
    static UninstallerSettings fromPathTable(const QString& consoleUser);
    QString uninstallerCopy() const;  // <support>/UninstallerSupport/<name>Uninstaller
    QString uninstallerSource() const;  // <install>/<name>Uninstaller
};

// True when `path` is a regular executable file and it and every folder above
// it are root's and writable neither by group nor by others (links refused).
bool isTrustedRootExecutable(const QString& path, QString* why = nullptr);

// Refreshes the uninstaller copy in the support folder (once per start).
void moveCaldrixAppUninstaller(const UninstallerSettings& settings);

// Writes the two hand-off files and launches the uninstaller copy with
// (support folder, full name). `launch` runs a program with arguments without
// a shell (tests record instead); false when nothing was started.
using ProgramLauncher = std::function<bool(const QString& program, const QStringList& arguments)>;
bool startUninstaller(const UninstallerSettings& settings, const ProgramLauncher& launch);
bool launchDetached(const QString& program, const QStringList& arguments);

class UninstallerWatcher {
public:
    // onTrashMove: once, on the watcher's thread, when the folder went to a trash.
    UninstallerWatcher(UninstallerSettings settings, std::function<void()> onTrashMove);
    ~UninstallerWatcher();  // stop()
    UninstallerWatcher(const UninstallerWatcher&) = delete;
    UninstallerWatcher& operator=(const UninstallerWatcher&) = delete;

    // False when off (no install folder) or nothing could be watched.
    bool start();
    void stop();
    bool uninstallCalled() const { return called_.load(); }

    // One event as inotify reports it (folder watched, entry name).
    struct Event {
        QString folder;
        QString name;
        quint32 mask = 0;
        quint32 cookie = 0;
    };
    // Examines a batch in order; true (once) when it holds the trash move.
    bool examine(const std::vector<Event>& events);

private:
    void run();

    UninstallerSettings settings_;
    std::function<void()> onTrashMove_;
    int inotify_ = -1;
    int wake_ = -1;
    QHash<int, QString> folders_;  // watch descriptor -> folder
    struct Pending {
        QString folder, name;
        bool isDir = false;
    };
    QHash<quint32, Pending> movedFrom_;  // cookie -> "moved from" half
    std::thread thread_;
    std::atomic<bool> called_{false};
};

}  // namespace cx::core
