#pragma once
// Sizes of an older local backup's set, worked out in the background while the
// job runs: each set entry's size in a table (excluded entries 0, entries still
// being worked out marked with a sentinel that is never added), the totals, the
// per-folder fallback when the calculator gives up on a folder, and the bytes
// each rule set covers. Walks never follow a link and stop when the job ends.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/transfer/OlderExclusionRules.h"

namespace cx::execution {

class OlderSizeCalculation {
public:
    static constexpr quint64 kSizeCalculation = 9999999999999ULL;

    struct Host {
        // The calculator's own thread: sizes of `paths` (FAT: the file-count rule of the calculator).
        std::function<void(const QStringList& paths, bool fat)> calculateSizeForFilePaths;
        // Mount points of the mounted volumes ("/" included or not).
        std::function<QStringList()> mountedVolumes;
        std::function<void(const QString&)> trace;
    };

    OlderSizeCalculation(Host host, cx::transfer::OlderExclusionRules rules, QVariantMap accountEntry);
    ~OlderSizeCalculation();  // stops and joins the folder threads

    // The local user whose rights the folder threads walk with ("": the daemon's own).
    void setProfile(const QString& profile) { profile_ = profile; }
    void setRunning(bool on) { running_ = on; }
    bool isRunning() const { return running_; }
    // Pause after each item of a folder walk (keeps the machine responsive during a backup).
    void setWalkPauseUs(int us) { pauseUs_ = us; }

    void calculateSizeInBackground(const QStringList& backupSet, bool continuous, bool local, bool fat);
    void didCalculateSizeForFolder(quint64 size, const QString& folder);
    // The calculator gave up on a folder: it is sized on a thread of this object.
    void sizeCalculationDidFailForFolder(const QString& folder);
    void waitForFolderThreads();
    quint64 calculateSizeOfFile(const QString& path) const;
    void calculateTotalBackupSize();
    quint64 totalSizeOfDefaultExclusion() const { return totalOf(QStringLiteral("Default Exclusion")); }
    quint64 totalSizeOfUserExclusion() const { return totalOf(QStringLiteral("User specified Exclusion")); }
    quint64 totalSizeOfPropagatedExclusion() const { return totalOf(QStringLiteral("Propagated Files Exclusion")); }

    // Answers to a folder-size calculator.
    bool shouldExclude(const QString& path) const { return rules_.shouldExclude(path); }
    bool shouldBreakSizeCalculationFor(const QString&) const { return !running_; }
    qint64 suspendTime() const;

    // A size still being worked out (the sentinel) for an entry.
    void markCalculating(const QString& path);
    quint64 sizeOf(const QString& path) const;
    bool hasSize(const QString& path) const;
    quint64 mTotalBackupSize() const;
    quint64 mTotalSize() const;

private:
    quint64 walk(const QString& folder) const;
    quint64 totalOf(const QString& key) const;

    Host host_;
    cx::transfer::OlderExclusionRules rules_;
    QVariantMap entry_;
    QString profile_;
    std::atomic<bool> running_{true};
    std::atomic<int> pauseUs_{10000};
    mutable std::mutex lock_;
    QStringList backupSet_;
    QHash<QString, quint64> table_;
    quint64 totalBackupSize_ = 0, totalSize_ = 0;
    std::atomic<qint64> countOfFolderSizeCalculation_{0};
    std::vector<std::thread> threads_;
};

}  // namespace cx::execution
