#pragma once
// The automatic update check, once per daemon start when remote management
// starts: the version service names the newest version; when the installed
// one is older, the monitor is told ("AutoUpdate") or, when it is not
// running, an update marker is left and the monitor is started as the console
// user. Installing is the monitor's business.
#include <QJsonObject>
#include <QString>
#include <functional>

class AutoUpdateCheck {
public:
    struct Host {
        std::function<QString()> consoleUser;                                   // default: the console user
        std::function<bool(const QString& name, const QString& user)> isRunning;  // default: the process table
        std::function<void(const QJsonObject& message, int tag)> sendToMonitors;  // every profile's monitors
        std::function<QString()> installedVersion;                               // default: the bundle version
        std::function<void(int ms, std::function<void()>)> later;                // default: main thread after ms
        std::function<bool(const QString& path, const QString& user)> launch;   // default: launchAsUser
    };
    explicit AutoUpdateCheck(Host host = {});

    void handleAutoUpdate();
    bool checkForVersionScript();
    void sendAutoUpdateMessage();

    // Starts the program (absolute, root-owned and not writable by others when
    // the daemon is root) as that user: no shell, the user's ids and a clean
    // environment; detached. False when it cannot be started.
    static bool launchAsUser(const QString& path, const QString& user);

private:
    Host host_;
};
