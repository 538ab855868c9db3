#pragma once
// Background size calculation of a backup set's items. One calculator per
// backup kind (0 local, 1 express, 2 online) walks the items it is given on a
// thread of its own, last item first, and reports each item's size to its
// delegate; TvSizeCalculationDelegate writes those sizes into the console
// user's size files and tells the application when a calculation ends.
//
// Items are read with the console user's file-system identity (the set is that
// user's; a folder the user may not list is reported as not backed up), with
// POSIX calls relative to the parent folder, never following a link. Like every
// walk the calculation runs at background priority; the "FileEnumerationSettings"
// pauses are slept only with "fixedpauses".
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/FsIdentity.h"

class CaldrixOperationFileExcludeController;

// The calculator's reports. Called on the calculation thread.
class CxSizeCalculatorDelegate {
public:
    virtual ~CxSizeCalculatorDelegate() = default;
    virtual void sizeCalculationDidStart(int kind) { (void)kind; }
    virtual void didCalculateSize(qint64 size, qint64 count, const QString& path, int kind, bool canBackup) {
        (void)size, (void)count, (void)path, (void)kind, (void)canBackup;
    }
    virtual void didFinishSizeCalculation(int kind) { (void)kind; }
    // A stop was asked for (on the asking thread).
    virtual void Cancel() {}
};

class CxSizeCalculator {
public:
    enum State : int { Idle = 0, Calculating = 1, Stopping = 2 };
    static constexpr double kDefaultFileDelay = 0.02;
    static constexpr qint64 kDefaultFileMultiple = 500;
    // Files of this size and more cannot go to a FAT32 volume.
    static constexpr quint64 kFat32Limit = 4294967296ULL;

    // The result of one item: size -1 for a missing item or an interrupted walk.
    struct ItemSize {
        qint64 size = 0;
        qint64 count = 0;
        bool fileStatus = true;
    };

    explicit CxSizeCalculator(CxSizeCalculatorDelegate* delegate);
    ~CxSizeCalculator();  // stops a running calculation and joins its thread
    CxSizeCalculator(const CxSizeCalculator&) = delete;
    CxSizeCalculator& operator=(const CxSizeCalculator&) = delete;

    // Exclusion rules of (user, profile), loaded now.
    void initializeExcludeControllerWithUserNameprofileName(const QString& user, const QString& profile);

    // Starts a calculation on a new thread; ignored (false) while one runs.
    bool calculateSizeForFilePaths(const QStringList& paths);
    // Asks a running calculation to stop and waits (at most 3 s) for its end.
    void setShouldStopSizeCalculation(bool stop);
    bool shouldStopSizeCalculation() const { return shouldStop_.load(); }
    // Waits until no calculation runs (tests, shutdown).
    void waitUntilIdle();

    bool isCalculatingSize() const;
    bool isBackupSetSizeCalculationGoingOn() const { return state_.load() == Calculating; }
    int calState() const { return state_.load(); }
    static int processIdentifier() { return -1; }

    void setIsBackground(bool v) { isBackground_ = v; }
    bool isBackground() const { return isBackground_; }
    void setMIsLocalBackup(int kind) { kind_ = kind; }
    int mIsLocalBackup() const { return kind_; }
    void setMIsFat32(bool v) { isFat32_ = v; }
    void setShouldOnlineBackupsetChanged(bool v) { onlineChanged_ = v; }
    void setShouldLocalBackupsetChanged(bool v) { localChanged_ = v; }
    void setShouldLocalExpressBackupsetChanged(bool v) { expressChanged_ = v; }
    bool shouldOnlineBackupsetChanged() const { return onlineChanged_; }
    bool shouldLocalBackupsetChanged() const { return localChanged_; }
    bool shouldLocalExpressBackupsetChanged() const { return expressChanged_; }

    // The kind's flag file text (background calculators run only while it is
    // not empty); none given: always "running".
    std::function<QString(int kind)> readFlag;
    // Whose rights the items are read with ("" or unknown-to-root: the daemon's own).
    std::function<QString()> consoleUserName;

    double sleepForFileEnum() const { return sleepForFileEnum_; }
    qint64 fileCount() const { return fileCount_; }

    // Size of one item, with the rules of a calculation (used by the thread).
    ItemSize sizeOfItem(const QString& path);
    // "/" or a mounted volume: used space of its file system (0 when unknown).
    static qint64 volumeUsedSize(const QString& path);

private:
    void run(QStringList paths);
    void loadSettings();
    bool interrupted() const { return shouldStop_ || onlineChanged_ || localChanged_ || expressChanged_; }
    qint64 folderSize(const QString& folder, bool* listed);
    void pace(qint64* sinceLastPause);
    void requestStop();

    CxSizeCalculatorDelegate* delegate_;
    std::unique_ptr<CaldrixOperationFileExcludeController> excludeController_;
    bool excludeLoaded_ = false;
    std::atomic<int> state_{Idle};
    std::atomic<bool> shouldStop_{false};
    std::atomic<bool> onlineChanged_{false}, localChanged_{false}, expressChanged_{false};
    std::atomic<bool> isBackground_{false};
    std::atomic<int> kind_{2};
    std::atomic<bool> isFat32_{false};
    double sleepForFileEnum_ = kDefaultFileDelay;
    qint64 fileCount_ = kDefaultFileMultiple;
    bool fixedPauses_ = false;

    mutable std::mutex mutex_;  // filePaths_, thread_, idle_
    std::condition_variable idle_;
    QStringList filePaths_;
    std::thread thread_;
    // The walk's reader: the console user's identity while a calculation runs.
    std::optional<cx::platform::FsIdentity> readAs_;
    bool readAsOther_ = false;
};

// Writes the sizes of one kind into the console user's size files and tells
// the application at the end. Files are written with the console user's
// file-system identity (atomically, links replaced, never followed), readable
// by every user.
class TvSizeCalculationDelegate : public CxSizeCalculatorDelegate {
public:
    struct Host {
        // Home folder of a local user ("" when unknown).
        std::function<QString(const QString& user)> homeOf;
        // Account kind (1 and 2 deduplicate).
        std::function<int(const QString& user)> typeOfUser;
        std::function<bool()> isThinClient;
        // (online, user, console user, set details, update database, batch)
        std::function<void(bool, const QString&, const QString&, const QVariantMap&, bool, bool)>
            updateBackupSetSizeDetails;
        // The kind's flag file: read ("" missing) and written (atomically, as the console user).
        std::function<QString(int kind)> readFlag;
        std::function<bool(int kind, const QString& text)> writeFlag;
        // To the application of the console user signed in as `user`, tag 100.
        std::function<void(const QJsonObject& message, const QString& consoleUser, const QString& user)> send;
    };
    explicit TvSizeCalculationDelegate(Host host);

    void setUserName(const QString& u);
    QString userName() const;
    void setConsoleUserName(const QString& u);
    QString consoleUserName() const;
    void setMIsLocalBackup(int kind) { kind_ = kind; }
    int mIsLocalBackup() const { return kind_; }
    void setShouldCalculateSizeForUIDisplay(bool v) { uiDisplay_ = v; }
    bool shouldCalculateSizeForUIDisplay() const { return uiDisplay_; }

    void sizeCalculationDidStart(int kind) override;
    void didCalculateSize(qint64 size, qint64 count, const QString& path, int kind, bool canBackup) override;
    void didFinishSizeCalculation(int kind) override;
    void Cancel() override {}

    // The kind's size file and detailed size file for the current users ("" when unknown).
    QString sizeFilePath() const;
    QString detailedSizeFilePath() const;
    // Deduplication is on unless "UserStatusForDedup" says "EnumerationStatus" "0".
    bool dedupStatusOn() const;
    QVariantMap backupSetSizeDetails() const;

private:
    bool isDedupOnlineCase() const;

    Host host_;
    mutable QMutex mutex_;  // the texts and the set details
    QString userName_, consoleUserName_;
    std::atomic<int> kind_{0};
    std::atomic<bool> uiDisplay_{false};
    quint16 backupSetDetailsUpdationCount_ = 0;
    QVariantMap backupSetSizeDetails_;
};
