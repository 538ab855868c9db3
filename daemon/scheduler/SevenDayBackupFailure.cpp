#include "daemon/scheduler/SevenDayBackupFailure.h"

#include <QFile>
#include <QFileInfo>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"

namespace cx::scheduler {
namespace {

using cx::platform::Plist;

QString accountPath(const QString& key, const QString& account) {
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key || !cx::isSafePathComponent(account)) return QString();
    return cx::PathRules::fillStandardized(tmpl, {account});
}

double quotaNumber(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return tarvexExtension::decryptedString(v.toString()).trimmed().toDouble();
    return v.toDouble();
}

}  // namespace

void writeBackupFailureCountToFilebackupFailureMsg(const CaldrixScheduleItem* item, const QString& account,
                                                   const QString& message) {
    const QString path = accountPath(QStringLiteral("BackupFailCountFilePath"), account);
    if (path.isEmpty()) return;
    const QDateTime now = cx::platform::Clock::instance().now();
    bool ok = false;
    QVariantMap record = QFileInfo::exists(path) ? Plist::readDictionary(path, &ok) : QVariantMap{};
    if (!ok) record.clear();  // an unreadable record counts as absent
    if (ok && record.value("ScheduleTime").typeId() == QMetaType::QDateTime) {
        const qint64 days = record.value("ScheduleTime").toDateTime().toLocalTime().date().daysTo(now.date());
        const qint64 count = record.contains("BackuoFailCount") ? record.value("BackuoFailCount").toLongLong() + 1 : 1;
        if (days <= 0 || record.value("BackupFailUser").toString() != account) return;
        record.insert("BackuoFailCount", count);
        record.insert("BackupFailUser", account);
        record.insert("BackupFailureMsg", message);
        record.insert("IsPopShown", false);
        if (!record.contains("PoupNotifyTime")) record.insert("PoupNotifyTime", now);
        if (!record.contains("BackupFailTime")) record.insert("BackupFailTime", now);
        if (Plist::writeFile(path, record, cx::platform::PlistFormat::Xml, 0644))
            cx::core::daemonTrace(QStringLiteral("SBFN:%1  Writen to file.\n").arg(days));
        return;
    }
    record.insert("BackuoFailCount", 1);
    record.insert("BackupFailUser", account);
    record.insert("BackupFailureMsg", message);
    if (item && item->scheduleTime.isValid()) {
        record.insert("ScheduleTime", item->scheduleTime);
        record.insert("BackupFailTime", now);
        record.insert("PoupNotifyTime", now);
    } else {
        record.insert("ScheduleTime", now);
    }
    record.insert("IsPopShown", false);
    if (Plist::writeFile(path, record, cx::platform::PlistFormat::Xml, 0644))
        cx::core::daemonTrace(QStringLiteral("SBFN schedule time written to file:%1\n")
                                  .arg(item ? item->scheduleTime.toString(Qt::ISODate) : QString()));
}

bool isScheduleExistForUser(const QString& username, const QList<ScheduleOwner>& owners) {
    for (const ScheduleOwner& owner : owners) {
        const auto id = cx::platform::fsIdentityOf(owner.profile);
        ScheduleArchiveAccess access;
        access.requiredOwner = owner.uid;
        access.identity = ::geteuid() == 0 && id ? &*id : nullptr;
        const auto r = ScheduleArchive::read(CaldrixSchedulerController::archivePathFor(owner), access);
        for (const CaldrixScheduleItem& i : r.items)
            if (i.username == username) return true;
    }
    return false;
}

AccountPlan setIsBusinessUser(const QString& plan) { return cx::core::accountPlanFromText(plan); }

AccountPlan isBusinessUser(const QString& account) { return cx::core::accountPlanOf(account); }

void QuotaNotices::resetForRun() {
    std::lock_guard<std::mutex> g(mutex_);
    given_ = false;
}

bool QuotaNotices::give(const QString& account, const QString& text, const Sink& sink) {
    if (isBusinessUser(account).business) return false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (given_) return false;
        given_ = true;
    }
    if (sink)
        sink(text, QStringLiteral("You have exceeded the allocated quota limit. For further backups you have to upgrade "
                                  "your account."));
    return true;
}

bool QuotaNotices::writeQuotaExcededDetailsToLogSendnotification(const QString& account, const Sink& sink) {
    return give(account,
                QStringLiteral("You have exceeded the allocated quota limit. For further backups you have to upgrade "
                               "your account."),
                sink);
}

bool QuotaNotices::writeHardLimitDetailsToLogSendnotification(const QString& account, const Sink& sink) {
    return give(account,
                QStringLiteral("\nOne or more files could not be transferred. Reason: You have exceeded the allocated "
                               "quota limit. For further backups you have to upgrade your account."),
                sink);
}

QVariantMap constructDetailsforDesktopNotificationWindowForUser(const QString& account, bool cdpRunning) {
    const QVariantMap quota = Plist::readDictionary(accountPath(QStringLiteral("UserDetailsPath"), account));
    const double used = quotaNumber(quota.value("USEDQUOTASIZE"));
    const double total = quotaNumber(quota.value("TOTALQUOTASIZE"));
    constexpr double kMB = 1048576.0;
    QVariantMap d{{"Username", account},
                  {"UsedQuota", TvUtility::quotaUsedFormatedSizeAsString(used * kMB)},
                  {"TotalQuota", TvUtility::quotaUsedFormatedSizeAsString(total * kMB)},
                  {"PercentageQuota", QString::number(total > 0 ? qint64(used * 100 / total) : 0)}};
    const AccountPlan plan = isBusinessUser(account);
    if (plan.business) d.insert("AccountType", "Business");
    else if (plan.personal) d.insert("AccountType", "Personal");
    if (cdpRunning) d.insert("ShouldForceHide", "YES");
    return d;
}

}  // namespace cx::scheduler
