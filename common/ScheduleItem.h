#pragma once
// One scheduled job and the schedule archive that holds a user's jobs, shared
// by the daemon and the application (docs/scheduler.md). The archive is per
// user: it lies in the user's home, belongs to the user, and every
// read-modify-write holds a flock on a sibling lock file and replaces the file
// atomically, so two writers never lose each other's edits.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace cx::platform {
struct FsIdentity;
}

namespace cx {

class CaldrixScheduleItem {
public:
    static constexpr char kClassName[] = "CaldrixScheduleItem";
    static constexpr char kArchiveKey[] = "Schedules";

    enum Frequency { EOnce = 0, EHourly = 1, EDaily = 2, EWeekly = 3, EMonthly = 4, EWeekdays = 5, ENone = 6 };
    enum Status { EWaiting = 0, EInProgress = 1, ECancelled = 2, ECompleted = 3 };

    // The values a new item gets; a decoded item starts from empty fields instead.
    static CaldrixScheduleItem init();

    qint32 scheduleType = 0;  // 0 backup, 1 restore
    qint32 backupType = 0;    // 0 online, 1 local, 2 network or external drive, 3 express, 4 none
    QDateTime scheduleTime;
    qint32 frequency = 0;
    qint32 frequencyType = 0;
    qint32 status = 0;
    qint32 modified = 0;  // key "modify"
    QString destination, username, caldrixUserName, profileName, emailids;
    bool displayDesktopNotification = false;
    bool shouldStartMissedScheduleBackup = false;
    bool sendEmailNotification = false;
    QString userAtServer, serverName, quotaServerName;
    // Never stored: written empty and never read back.
    QString password;
    QString processReferenceFile;
    bool isUseSSL = false;
    qint32 scheduleTimeSettings = 0;
    QVariantList selectedDaysForSchedule;     // numbers and/or texts
    QVariantList selectedMonthsForSchedule;   // never archived
    bool sendLogExtract = false;
    bool notifyOnFailure = false;
    bool isAutoSyncEnabled = false;
    qint64 notifyMe = 0;
    bool scheduleBackupWillRestart = false;
    bool isSkippedDueToOtherScheduledTasks = false;
    qint64 selectHourTime = 0;

    const QString& quotaServername() const { return quotaServerName; }
    // "YES" switches SSL on; any other text off.
    void setSSL(const QString& text) { isUseSSL = text == QLatin1String("YES"); }
    // The account: caldrixUserName up to the first ": ".
    QString accountName() const;

    QVariantMap encode() const;
    // Missing keys read 0, NO or nothing; values of the wrong type read the same.
    static CaldrixScheduleItem decode(const QVariantMap& object);

    QString backupTypeString() const;
    QString frequencyString() const;
    QString scheduledDays() const;
    // The day entries as numbers; texts that are not numbers are left out ("LAST" aside).
    QList<int> dayNumbers() const;
    QStringList dayTexts() const;

    bool operator==(const CaldrixScheduleItem& o) const = default;
};

// Where and as whom the archive is read and written.
struct ScheduleArchiveAccess {
    // The file must belong to this user (and not be writable by group or
    // others), or it is not read; none: any owner.
    std::optional<uid_t> requiredOwner;
    // Taken on by this thread for every file operation (root acting for a user).
    const cx::platform::FsIdentity* identity = nullptr;
};

struct ScheduleArchiveRead {
    bool ok = false;      // false: the file exists but cannot be used (not read, never overwritten)
    bool exists = false;
    QList<CaldrixScheduleItem> items;
    QString error;
};

class ScheduleArchive {
public:
    static QString lockPathFor(const QString& archivePath);
    static QByteArray encode(const QList<CaldrixScheduleItem>& items);
    static ScheduleArchiveRead read(const QString& path, const ScheduleArchiveAccess& access = {});
    // Read, change and replace the archive under its lock. `change` answers
    // whether to write. Nothing is written when the file cannot be read.
    static bool update(const QString& path, const std::function<bool(QList<CaldrixScheduleItem>&)>& change,
                       const ScheduleArchiveAccess& access = {}, QString* error = nullptr);
    // Replaces the whole archive under its lock.
    static bool write(const QString& path, const QList<CaldrixScheduleItem>& items,
                      const ScheduleArchiveAccess& access = {}, QString* error = nullptr);
};

}  // namespace cx
