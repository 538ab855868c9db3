#include "common/ScheduleItem.h"

#include <QFile>
#include <QTimeZone>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/FsIdentity.h"
#include "common/platform/KeyedArchive.h"

namespace cx {
namespace {

qint64 intOf(const QVariantMap& m, const char* key) {
    const QVariant v = m.value(QLatin1String(key));
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Bool:
        return v.toLongLong();
    case QMetaType::Double:
        return qint64(v.toDouble());
    default:
        return 0;
    }
}

bool boolOf(const QVariantMap& m, const char* key) {
    const QVariant v = m.value(QLatin1String(key));
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) return v.toLongLong() != 0;
    return false;
}

QString textOf(const QVariantMap& m, const char* key) {
    const QVariant v = m.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString) return v.toString();
    // The application's mutable strings arrive as {"$class", "NS.string"}.
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariant s = v.toMap().value(QStringLiteral("NS.string"));
        if (s.typeId() == QMetaType::QString) return s.toString();
    }
    return QString();
}

// Rebuilt on the whole second in the local zone.
QDateTime wholeSecondLocal(const QDateTime& t) {
    if (!t.isValid()) return {};
    const QDateTime local = t.toLocalTime();
    const QTime tm = local.time();
    return QDateTime(local.date(), QTime(tm.hour(), tm.minute(), tm.second()));
}

bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

// The sibling lock file, held for one read-modify-write.
class ArchiveLock {
public:
    explicit ArchiveLock(const QString& archivePath) {
        const QByteArray p = QFile::encodeName(ScheduleArchive::lockPathFor(archivePath));
        fd_ = ::open(p.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A lock file another writer made: a read-only descriptor locks as well.
        if (fd_ < 0 && errno == EACCES) fd_ = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~ArchiveLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the flock
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

ScheduleArchiveRead readUnlocked(const QString& path, const ScheduleArchiveAccess& access) {
    ScheduleArchiveRead r;
    if (path.isEmpty()) {
        r.error = QStringLiteral("no archive path");
        return r;
    }
    const QByteArray p = QFile::encodeName(path);
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            r.ok = true;  // no archive yet: no items
            return r;
        }
        r.exists = true;
        r.error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return r;
    }
    r.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.error = QStringLiteral("not a regular file: %1").arg(path);
        return r;
    }
    if (access.requiredOwner && st.st_uid != *access.requiredOwner) {
        ::close(fd);
        r.error = QStringLiteral("archive %1 belongs to uid %2, not %3").arg(path).arg(st.st_uid).arg(*access.requiredOwner);
        return r;
    }
    if (access.requiredOwner && (st.st_mode & 022) != 0) {
        ::close(fd);
        r.error = QStringLiteral("archive %1 is writable by group or others").arg(path);
        return r;
    }
    if (st.st_size > cx::platform::KeyedArchive::kMaxFileBytes) {
        ::close(fd);
        r.error = QStringLiteral("archive too large");
        return r;
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        r.error = QStringLiteral("cannot read %1").arg(path);
        return r;
    }
    const QByteArray bytes = f.read(cx::platform::KeyedArchive::kMaxFileBytes + 1);
    f.close();
    QString why;
    const auto top = cx::platform::KeyedArchive::decode(
        bytes, {QLatin1String(CaldrixScheduleItem::kClassName), QStringLiteral("NSMutableString"), QStringLiteral("NSString")},
        &why);
    if (!top) {
        r.error = QStringLiteral("archive %1 cannot be read: %2").arg(path, why);
        return r;
    }
    const QVariant list = top->value(QLatin1String(CaldrixScheduleItem::kArchiveKey));
    if (list.isValid() && list.typeId() != QMetaType::QVariantList) {
        r.error = QStringLiteral("archive %1 holds no list of schedules").arg(path);
        return r;
    }
    for (const QVariant& v : list.toList()) {
        if (cx::platform::KeyedArchive::classOf(v) != QLatin1String(CaldrixScheduleItem::kClassName)) {
            r.error = QStringLiteral("archive %1 holds an object that is not a schedule").arg(path);
            r.items.clear();
            return r;
        }
        r.items.append(CaldrixScheduleItem::decode(v.toMap()));
    }
    r.ok = true;
    return r;
}

bool writeUnlocked(const QString& path, const QList<CaldrixScheduleItem>& items, const ScheduleArchiveAccess& access,
                   QString* error) {
    QVariantList list;
    for (const CaldrixScheduleItem& i : items) list.append(i.encode());
    cx::platform::KeyedArchiveAccess mode;
    mode.mode = 0644;  // readable by the user's programs, writable by its owner only
    if (!cx::platform::KeyedArchive::writeFile(path, {{QLatin1String(CaldrixScheduleItem::kArchiveKey), list}}, mode))
        return fail(error, QStringLiteral("cannot write %1").arg(path));
    (void)access;
    return true;
}

}  // namespace

CaldrixScheduleItem CaldrixScheduleItem::init() {
    CaldrixScheduleItem i;
    i.scheduleTime = QDateTime::currentDateTime();
    i.frequency = EDaily;
    i.destination = QStringLiteral("My Caldrix");
    i.username = i.caldrixUserName = i.profileName = QStringLiteral("None");
    i.emailids = i.userAtServer = i.serverName = i.quotaServerName = i.password = i.processReferenceFile = QString("");
    return i;
}

QString CaldrixScheduleItem::accountName() const {
    const qsizetype at = caldrixUserName.indexOf(QLatin1String(": "));
    return at < 0 ? caldrixUserName : caldrixUserName.left(at);
}

QVariantMap CaldrixScheduleItem::encode() const {
    QVariantMap m;
    auto text = [&m](const char* key, const QString& v) { m.insert(QLatin1String(key), v.isNull() ? QString("") : v); };
    m.insert(QStringLiteral("scheduleType"), qint64(scheduleType));
    m.insert(QStringLiteral("backupType"), qint64(backupType));
    if (scheduleTime.isValid()) m.insert(QStringLiteral("scheduleTime"), scheduleTime);
    m.insert(QStringLiteral("frequency"), qint64(frequency));
    m.insert(QStringLiteral("frequencyType"), qint64(frequencyType));
    m.insert(QStringLiteral("status"), qint64(status));
    m.insert(QStringLiteral("modify"), qint64(modified));
    text("destination", destination);
    text("username", username);
    text("caldrixUserName", caldrixUserName);
    text("profileName", profileName);
    text("emailids", emailids);
    m.insert(QStringLiteral("displayDesktopNotification"), displayDesktopNotification);
    m.insert(QStringLiteral("shouldStartMissedScheduleBackup"), shouldStartMissedScheduleBackup);
    m.insert(QStringLiteral("sendEmailNotification"), sendEmailNotification);
    text("userAtServer", userAtServer);
    text("serverName", serverName);
    text("quotaServerName", quotaServerName);
    // The password never reaches the file.
    m.insert(QStringLiteral("password"), QString(""));
    text("processReferenceFile", processReferenceFile);
    m.insert(QStringLiteral("isUseSSL"), isUseSSL);
    m.insert(QStringLiteral("scheduleTimeSettings"), qint64(scheduleTimeSettings));
    QVariantList days;
    for (const QVariant& d : selectedDaysForSchedule) {
        if (d.typeId() == QMetaType::QString) days.append(d.toString());
        else days.append(d.toLongLong());
    }
    m.insert(QStringLiteral("selectedDaysForSchedule"), days);
    m.insert(QStringLiteral("sendLogExtract"), sendLogExtract);
    m.insert(QStringLiteral("notifyOnFailure"), notifyOnFailure);
    m.insert(QStringLiteral("isAutoSyncEnabled"), isAutoSyncEnabled);
    m.insert(QStringLiteral("notifyMe"), notifyMe);
    m.insert(QStringLiteral("scheduleBackupWillRestart"), scheduleBackupWillRestart);
    m.insert(QStringLiteral("isSkippedDueToOtherScheduledTasks"), isSkippedDueToOtherScheduledTasks);
    m.insert(QStringLiteral("selectHourTime"), selectHourTime);
    return cx::platform::KeyedArchive::object(QLatin1String(kClassName), m);
}

CaldrixScheduleItem CaldrixScheduleItem::decode(const QVariantMap& m) {
    CaldrixScheduleItem i;
    i.scheduleType = qint32(intOf(m, "scheduleType"));
    i.backupType = qint32(intOf(m, "backupType"));
    const QVariant t = m.value(QStringLiteral("scheduleTime"));
    if (t.typeId() == QMetaType::QDateTime) i.scheduleTime = wholeSecondLocal(t.toDateTime());
    i.frequency = qint32(intOf(m, "frequency"));
    i.frequencyType = qint32(intOf(m, "frequencyType"));
    i.status = qint32(intOf(m, "status"));
    i.modified = qint32(intOf(m, "modify"));
    i.destination = textOf(m, "destination");
    i.username = textOf(m, "username");
    i.caldrixUserName = textOf(m, "caldrixUserName");
    i.profileName = textOf(m, "profileName");
    i.emailids = textOf(m, "emailids");
    i.displayDesktopNotification = boolOf(m, "displayDesktopNotification");
    i.shouldStartMissedScheduleBackup = boolOf(m, "shouldStartMissedScheduleBackup");
    i.sendEmailNotification = boolOf(m, "sendEmailNotification");
    i.userAtServer = textOf(m, "userAtServer");
    i.serverName = textOf(m, "serverName");
    i.quotaServerName = textOf(m, "quotaServerName");
    // "password" is deliberately not read.
    i.processReferenceFile = textOf(m, "processReferenceFile");
    i.setSSL(boolOf(m, "isUseSSL") ? QStringLiteral("YES") : QStringLiteral("NO"));
    i.scheduleTimeSettings = qint32(intOf(m, "scheduleTimeSettings"));
    const QVariant days = m.value(QStringLiteral("selectedDaysForSchedule"));
    if (days.typeId() == QMetaType::QVariantList) {
        for (const QVariant& d : days.toList()) {
            if (d.typeId() == QMetaType::QString || d.typeId() == QMetaType::LongLong || d.typeId() == QMetaType::Int)
                i.selectedDaysForSchedule.append(d);
            else if (d.typeId() == QMetaType::QVariantMap)
                i.selectedDaysForSchedule.append(d.toMap().value(QStringLiteral("NS.string")).toString());
        }
    }
    i.sendLogExtract = boolOf(m, "sendLogExtract");
    i.notifyOnFailure = boolOf(m, "notifyOnFailure");
    i.isAutoSyncEnabled = boolOf(m, "isAutoSyncEnabled");
    i.notifyMe = intOf(m, "notifyMe");
    i.scheduleBackupWillRestart = boolOf(m, "scheduleBackupWillRestart");
    i.isSkippedDueToOtherScheduledTasks = boolOf(m, "isSkippedDueToOtherScheduledTasks");
    i.selectHourTime = intOf(m, "selectHourTime");
    return i;
}

QString CaldrixScheduleItem::backupTypeString() const {
    switch (backupType) {
    case 0: return QStringLiteral("Online backup");
    case 1: return QStringLiteral("Local backup");
    case 2: return QStringLiteral("Network and external drive backup");
    case 3: return QStringLiteral("Express backup");
    case 4: return QStringLiteral("-");
    default: return QString();
    }
}

QString CaldrixScheduleItem::frequencyString() const {
    switch (frequency) {
    case EOnce: return QStringLiteral("Immediate");
    case EHourly: return QStringLiteral("Hourly ");
    case EDaily: return QStringLiteral("Daily");
    case EWeekly: return QStringLiteral("Weekdays");
    case EMonthly: return QStringLiteral("Monthly");
    case EWeekdays: return scheduledDays();
    default: return QStringLiteral("None");
    }
}

QString CaldrixScheduleItem::scheduledDays() const {
    if (frequency != EWeekdays) return frequencyString();
    if (selectedDaysForSchedule.isEmpty()) return QStringLiteral("None");
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    QStringList out;
    for (int d : dayNumbers())
        if (d >= 0 && d <= 6) out.append(QLatin1String(names[d]));
    return out.join(QLatin1Char(','));
}

QList<int> CaldrixScheduleItem::dayNumbers() const {
    QList<int> out;
    for (const QVariant& d : selectedDaysForSchedule) {
        bool ok = false;
        const int n = d.typeId() == QMetaType::QString ? d.toString().trimmed().toInt(&ok) : int(d.toLongLong(&ok));
        if (ok) out.append(n);
    }
    return out;
}

QStringList CaldrixScheduleItem::dayTexts() const {
    QStringList out;
    for (const QVariant& d : selectedDaysForSchedule)
        out.append(d.typeId() == QMetaType::QString ? d.toString() : QString::number(d.toLongLong()));
    return out;
}

QString ScheduleArchive::lockPathFor(const QString& archivePath) {
    return archivePath + QStringLiteral(".lock");
}

QByteArray ScheduleArchive::encode(const QList<CaldrixScheduleItem>& items) {
    QVariantList list;
    for (const CaldrixScheduleItem& i : items) list.append(i.encode());
    return cx::platform::KeyedArchive::encode({{QLatin1String(CaldrixScheduleItem::kArchiveKey), list}});
}

ScheduleArchiveRead ScheduleArchive::read(const QString& path, const ScheduleArchiveAccess& access) {
    cx::platform::ScopedThreadFsIdentity as(access.identity);
    if (as.failed()) {
        ScheduleArchiveRead r;
        r.error = QStringLiteral("cannot act as the archive's user");
        return r;
    }
    return readUnlocked(path, access);
}

bool ScheduleArchive::update(const QString& path, const std::function<bool(QList<CaldrixScheduleItem>&)>& change,
                             const ScheduleArchiveAccess& access, QString* error) {
    cx::platform::ScopedThreadFsIdentity as(access.identity);
    if (as.failed()) return fail(error, QStringLiteral("cannot act as the archive's user"));
    if (path.isEmpty()) return fail(error, QStringLiteral("no archive path"));
    ArchiveLock lock(path);
    if (!lock.held()) return fail(error, QStringLiteral("cannot lock %1").arg(lockPathFor(path)));
    ScheduleArchiveRead r = readUnlocked(path, access);
    // An archive that exists but cannot be used is never replaced.
    if (!r.ok) return fail(error, r.error);
    if (!change(r.items)) return true;
    return writeUnlocked(path, r.items, access, error);
}

bool ScheduleArchive::write(const QString& path, const QList<CaldrixScheduleItem>& items,
                            const ScheduleArchiveAccess& access, QString* error) {
    cx::platform::ScopedThreadFsIdentity as(access.identity);
    if (as.failed()) return fail(error, QStringLiteral("cannot act as the archive's user"));
    if (path.isEmpty()) return fail(error, QStringLiteral("no archive path"));
    ArchiveLock lock(path);
    if (!lock.held()) return fail(error, QStringLiteral("cannot lock %1").arg(lockPathFor(path)));
    return writeUnlocked(path, items, access, error);
}

}  // namespace cx
