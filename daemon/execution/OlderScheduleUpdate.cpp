#include "daemon/execution/OlderScheduleUpdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>
#include <QTimer>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "daemon/core/DaemonTrace.h"

namespace cx::execution {

namespace {

QDateTime atTimeOf(const QDate& day, const QDateTime& timeSource) {
    return QDateTime(day, timeSource.time(), timeSource.timeZone());
}

QDateTime step(const QDateTime& t, int frequency) {
    switch (frequency) {
    case CaldrixScheduleItem::EDaily: return t.addDays(1);
    case CaldrixScheduleItem::EWeekly: return t.addDays(7);
    case CaldrixScheduleItem::EMonthly: return t.addMonths(1);
    default: return t;
    }
}

// The waiting record of an account found invalid: today at its time, one step on.
QDateTime invalidAccountTime(const CaldrixScheduleItem& item, const QDateTime& now,
                             const std::function<QDateTime(const CaldrixScheduleItem&)>& selectedDays) {
    const QDateTime today = atTimeOf(now.date(), item.scheduleTime);
    switch (item.frequency) {
    case CaldrixScheduleItem::EHourly: return today.addSecs(item.selectHourTime * 3600);
    case CaldrixScheduleItem::EDaily:
    case CaldrixScheduleItem::EWeekly:
    case CaldrixScheduleItem::EMonthly: return step(today, item.frequency);
    case CaldrixScheduleItem::EWeekdays: {
        const QDateTime n = selectedDays ? selectedDays(item) : QDateTime();
        return n.isValid() ? n : item.scheduleTime;
    }
    default: return today;
    }
}

bool writeText(const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(bytes);
    return f.commit();
}

}  // namespace

QDateTime olderNextRunTime(const CaldrixScheduleItem& item, const QDateTime& now, const OlderJobEnd& job,
                           const std::function<QDateTime(const CaldrixScheduleItem&)>& nextForSelectedDays) {
    switch (item.frequency) {
    case CaldrixScheduleItem::EHourly: {
        // A step of 0 would never move on: one hour at least.
        const qint64 hours = std::max<qint64>(1, item.selectHourTime);
        QDateTime n = item.scheduleTime.addSecs(hours * 3600);
        if (n < now) {
            const QTime t(now.time().hour(), item.scheduleTime.time().minute(), item.scheduleTime.time().second());
            n = QDateTime(now.date(), t, now.timeZone()).addSecs(hours * 3600);
        }
        return n;
    }
    case CaldrixScheduleItem::EDaily:
    case CaldrixScheduleItem::EWeekly:
    case CaldrixScheduleItem::EMonthly: {
        if (job.scheduleTimePassed && job.oldScheduleTime.isValid())
            return step(atTimeOf(now.date(), job.oldScheduleTime), item.frequency);
        QDateTime n = step(item.scheduleTime, item.frequency);
        while (n.isValid() && n <= now) n = step(n, item.frequency);
        return n;
    }
    case CaldrixScheduleItem::EWeekdays: {
        QDateTime n = nextForSelectedDays ? nextForSelectedDays(item) : QDateTime();
        if (!n.isValid()) return item.scheduleTime;
        if (job.scheduleTimePassed && job.oldScheduleTime.isValid()) n = atTimeOf(n.date(), job.oldScheduleTime);
        return n;
    }
    default: return item.scheduleTime;
    }
}

OlderScheduleUpdateResult postScheduleSettings(const OlderScheduleOwner& owner, const OlderJobEnd& job,
                                               const OlderScheduleHooks& hooks) {
    OlderScheduleUpdateResult result;
    if (!job.scheduled) return result;
    result.ran = true;
    // A continuous backup still finishing writes the same records: give it a minute.
    for (int i = 0; i < 21 && hooks.continuousBackupRunning && hooks.continuousBackupRunning(); ++i)
        if (hooks.wait) hooks.wait(3000);
    cx::core::daemonTrace(QStringLiteral("Calling postScheduleSettings for Schedule"));

    const QDateTime now = cx::platform::Clock::instance().now();
    QString firstProfile;
    if (!owner.archivePath.isEmpty()) {
        const auto id = cx::platform::fsIdentityOf(owner.profile);
        ScheduleArchiveAccess access;
        if (id) access.requiredOwner = id->uid;
        cx::platform::ScopedThreadFsIdentity as(::geteuid() == 0 && id ? &*id : nullptr);
        if (as.failed()) {
            result.error = QStringLiteral("cannot act as %1").arg(owner.profile);
        } else {
            QString error;
            const bool exists = QFileInfo::exists(owner.archivePath);
            result.archiveWritten =
                exists && ScheduleArchive::update(
                              owner.archivePath,
                              [&](QList<CaldrixScheduleItem>& items) {
                                  for (CaldrixScheduleItem& item : items) {
                                      if (!item.processReferenceFile.isEmpty() && QDir::isRelativePath(item.processReferenceFile)) {
                                          const QString full = owner.home + u'/' + item.processReferenceFile;
                                          if (QFileInfo::exists(full)) item.processReferenceFile = full;
                                      }
                                      if (!item.username.contains(QLatin1String(": ")))
                                          item.username += QStringLiteral(": ") + owner.profile;
                                      if (item.status == CaldrixScheduleItem::EInProgress) {
                                          if (job.cancelled || job.underMaintenance) item.status = CaldrixScheduleItem::ECancelled;
                                          else if (item.frequency == CaldrixScheduleItem::EOnce || item.frequency == CaldrixScheduleItem::ENone)
                                              item.status = CaldrixScheduleItem::ECompleted;
                                          else item.status = CaldrixScheduleItem::EWaiting;
                                          const QDateTime n = olderNextRunTime(item, now, job, hooks.nextForSelectedDays);
                                          if (item.frequency >= CaldrixScheduleItem::EHourly && item.frequency <= CaldrixScheduleItem::EWeekdays)
                                              item.status = CaldrixScheduleItem::EWaiting;
                                          item.scheduleTime = n;
                                          result.nextScheduleTime = n;
                                          if (firstProfile.isEmpty()) firstProfile = item.profileName;
                                      } else if (item.status == CaldrixScheduleItem::EWaiting && !job.validUser &&
                                                 item.username.section(QStringLiteral(": "), 0, 0) == job.invalidAccount) {
                                          cx::core::daemonTrace(QStringLiteral("Doing time settings for the invalid account"));
                                          if (item.frequency == CaldrixScheduleItem::EOnce) {
                                              item.status = CaldrixScheduleItem::ECompleted;  // dropped below
                                          } else {
                                              item.scheduleTime = invalidAccountTime(item, now, hooks.nextForSelectedDays);
                                              item.status = CaldrixScheduleItem::EWaiting;
                                          }
                                      }
                                  }
                                  items.erase(std::remove_if(items.begin(), items.end(),
                                                             [](const CaldrixScheduleItem& i) {
                                                                 return (i.status == CaldrixScheduleItem::ECancelled ||
                                                                         i.status == CaldrixScheduleItem::ECompleted) &&
                                                                        (i.frequency == CaldrixScheduleItem::EOnce ||
                                                                         i.frequency == CaldrixScheduleItem::ENone);
                                                             }),
                                              items.end());
                                  if (job.cancelledForBackupSetChange && job.accountKind != 0 && job.resetItem)
                                      items.append(*job.resetItem);
                                  return true;
                              },
                              access, &error);
            if (exists && !result.archiveWritten) result.error = error;
        }
        if (!result.error.isEmpty())
            cx::core::daemonTrace(QStringLiteral("Schedule archive %1 not updated: %2").arg(owner.archivePath, result.error));
    }

    // The state files are reset whatever became of the archive; failures are only traced.
    if (!hooks.schedulerStatePath.isEmpty() && !writeText(hooks.schedulerStatePath, "0"))
        cx::core::daemonTrace(QStringLiteral("Scheduler state not reset"));
    if (!hooks.logoutStatePath.isEmpty() && QFileInfo::exists(hooks.logoutStatePath)) {
        bool ok = false;
        QVariantList entries = cx::platform::Plist::readFile(hooks.logoutStatePath, &ok).toList();
        bool changed = false;
        for (QVariant& e : entries) {
            QVariantMap m = e.toMap();
            if (m.value(QStringLiteral("BackupProgressState")).toBool()) {
                m.insert(QStringLiteral("BackupProgressState"), false);
                e = m;
                changed = true;
            }
        }
        if (ok && changed) cx::platform::Plist::writeFile(hooks.logoutStatePath, entries);
    }

    result.dashboardRequest = QVariantMap{{QStringLiteral("BackupType"), QStringLiteral("online")},
                                          {QStringLiteral("Profile"), firstProfile.isEmpty() ? owner.profile : firstProfile},
                                          {QStringLiteral("UserName"), job.user},
                                          {QStringLiteral("ChannelType"), QStringLiteral("Scheduler")}};
    if (hooks.updateScheduler && QCoreApplication::instance()) {
        QTimer::singleShot(cx::platform::Clock::instance().scaledMs(5000), QCoreApplication::instance(),
                           [f = hooks.updateScheduler, r = result.dashboardRequest] { f(r); });
    }
    return result;
}

}  // namespace cx::execution
