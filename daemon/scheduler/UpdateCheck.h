#pragma once
// The controller's 30-second update tick: a root-owned "checkfile.plist" in
// the application root folder asks for an update; the installer shipped in the
// program folder starts (never a copy in a folder others may write) once the
// update package matches the SHA-256 of the root-owned daemon preferences and,
// for "SilentInstall", neither the application nor a backup or restore runs.
// The same tick runs the verify-selection check.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace cx::scheduler {

struct UpdateCheckHost {
    QString rootFolder;         // "ApplicationRootFolderPath"
    QString programFolder;      // where "installApp" and "launchApp" ship
    QString daemonPreferences;  // "DeamonPreferencePath" (holds "UpdatePackageSHA256")
    QString syncAutoUpdate;     // "SyncAutoUpdate"
    QString applicationName, applicationFullName;
    std::function<bool()> isApplicationRunning;
    std::function<bool()> isAnyBackupOrRestoreRunning;
    // Starts a program (argv, no shell); false when it did not start.
    std::function<bool(const QString& program, const QStringList& args)> startDetached;
    std::function<void()> sendUpdateProgress;
    // The rest of the beat (verify selection), after the update part.
    std::function<void()> afterUpdateCheck;
    std::function<void(const QString&)> trace;
};

class UpdateCheck {
public:
    enum class Outcome { NoRequest, Refused, Waiting, NotVerified, Started, StartFailed };
    explicit UpdateCheck(UpdateCheckHost host) : host_(std::move(host)) {}

    // One tick.
    Outcome checkForUpdate();
    bool canProceedSilentInstalation() const;

    // A root-owned regular file no one else may write (no link followed); why not in *why.
    static bool isRootOnlyFile(const QString& path, QString* why);

private:
    Outcome installIfRequested();
    UpdateCheckHost host_;
};

}  // namespace cx::scheduler
