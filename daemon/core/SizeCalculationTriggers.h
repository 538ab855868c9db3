#pragma once
// The daemon's side of the backup-set size exchange with the application: one
// flag file per backup kind in the console user's home ("" idle, "<user>"
// requested, "<user>.progress" under way) and the size plist the application
// fills with the set's paths. The 5-s tick reads the flags and starts the
// background calculators; requests, stops and restarts come from the dispatch
// and start-up. Flag files are read and written with the console user's
// file-system identity, atomically, never through a link.
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace cx::core {

// Kind codes: 0 local, 1 express, anything else online.
enum SizeKind : int { SizeKindLocal = 0, SizeKindExpress = 1, SizeKindOnline = 2 };

// One background size calculator with its delegate. The default does nothing
// (no calculator is built in this daemon yet): starts are recorded nowhere and
// nothing ever calculates.
class IBackgroundSizeCalculator {
public:
    virtual ~IBackgroundSizeCalculator() = default;
    virtual bool isCalculatingSize() const { return false; }
    // Busy in any way (also preparing or writing sizes back).
    virtual bool isBackupSetSizeCalculationGoingOn() const { return isCalculatingSize(); }
    // Asks a running calculation to stop and ends its helper process.
    virtual void stopCalculation() {}
    // Starts measuring `paths` for account user `user` (console user `consoleUser`).
    virtual void calculateSizeForFilePaths(const QStringList& paths, const QString& user, const QString& consoleUser) {
        (void)paths, (void)user, (void)consoleUser;
    }
    // Exclusion rules of (user, profile) for the next start (online only).
    virtual void initializeExcludeControllerWithUserNameprofileName(const QString& user, const QString& profile) {
        (void)user, (void)profile;
    }
    virtual void setShouldBackupsetChanged(bool changed) { (void)changed; }
    // The delegate's flag: the next run measures every path of the plist.
    virtual bool shouldCalculateSizeForUIDisplay() const { return uiDisplay_; }
    virtual void setShouldCalculateSizeForUIDisplay(bool on) { uiDisplay_ = on; }

private:
    bool uiDisplay_ = false;
};

class SizeCalculationTriggers {
public:
    struct Host {
        std::function<QString()> consoleUserName;
        // The home folder of a local user ("" when unknown).
        std::function<QString(const QString& user)> homeOf;
        // Account kind (2.120 codes); 1 and 2 are deduplicating.
        std::function<int(const QString& user)> typeOfUser;
        // False only for a dedup account whose enumeration is recorded as finished.
        std::function<bool()> checkDedupStatusFromPlist;
        // Sleep between write attempts (tests pass a no-op).
        std::function<void(int ms)> sleepMs;
    };
    explicit SizeCalculationTriggers(Host host);

    // Calculators are not owned; null: the do-nothing default.
    void setCalculator(int kind, IBackgroundSizeCalculator* calculator);
    IBackgroundSizeCalculator& calculator(int kind);

    // The tick: online, local, express.
    void tick();
    void backupSetDidChange() { kindDidChange(SizeKindOnline); }
    void localBackupSetDidChange() { kindDidChange(SizeKindLocal); }
    void localExpressBackupSetDidChange() { kindDidChange(SizeKindExpress); }
    void unscheduleSizeCalculation(int kind);
    void reStartSizeCalacualtion(int kind);
    void CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(const QString& user);
    void StopSizeCalculationOfUIDisplay();
    // Stops one kind's background calculation (only a calculating calculator is stopped).
    void stopBackgroundSizeCalculator(int kind);
    // Moves a flag file from its place below the disk's root into `path`.
    void moveBackupSetPlistFilesToPath(const QString& path);

    QString flagPath(int kind) const;
    QString sizePlistPath(int kind, const QString& user) const;
    // The flag's text; "" for a missing, unreadable or unsafe one.
    QString readFlag(int kind) const;
    // Up to `attempts` tries; false when every one failed.
    bool writeFlag(int kind, const QString& text, int attempts = 3);

private:
    static int normal(int kind) { return kind == SizeKindLocal || kind == SizeKindExpress ? kind : SizeKindOnline; }
    void kindDidChange(int kind);

    Host host_;
    IBackgroundSizeCalculator none_[3];
    std::array<IBackgroundSizeCalculator*, 3> calculators_{};
    // The tick's thread and the dispatch both run the handlers.
    std::recursive_mutex mutex_;
    std::array<std::optional<qint64>, 3> lastStartMs_{};
};

// A flag's content names a user only when it is one safe path component
// (optionally followed by ".progress"); anything else counts as empty.
QString sanitizedSizeFlag(const QString& text);

}  // namespace cx::core
