#include "daemon/scheduler/CaldrixSchedulerController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <sys/stat.h>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "common/platform/PowerSource.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/CxAppLocalization.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/scheduler/AccountDetailsUpdate.h"
#include "daemon/scheduler/SchedulerDates.h"

namespace cx::scheduler {
namespace {

using cx::platform::Plist;

QDateTime now() { return cx::platform::Clock::instance().now(); }

QString tablePath(const QString& key, const QStringList& args = {}) {
    for (const QString& a : args)
        if (!cx::isSafePathComponent(a) && !a.startsWith(QLatin1Char('/'))) return QString();
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key) return QString();
    return cx::PathRules::fillStandardized(tmpl, args);
}

QVariantMap readUserDictionary(const QString& path, const QString& profile) {
    if (path.isEmpty()) return {};
    bool ok = false;
    const QVariant v = cx::platform::readUserPlist(path, profile, &ok);
    return ok ? v.toMap() : QVariantMap{};
}

std::optional<QString> readUserText(const QString& path, const QString& profile) {
    if (path.isEmpty()) return std::nullopt;
    const auto r = cx::platform::readUserFile(path, profile);
    if (!r.ok) return std::nullopt;
    return QString::fromUtf8(r.bytes).trimmed();
}

bool boolValue(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        return s == QLatin1String("1") || s.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0 ||
               s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }
    return v.toBool();
}

// One kind-to-server-type table for starts and stops.
int serverTypeForKind(int kind) {
    if (kind == 1 || kind == 2) return 1;
    if (kind == 3) return 3;
    return 0;
}

// operationType, operationDetailedType by backup kind; none for other kinds.
std::optional<std::pair<int, int>> operationTypesFor(int backupType) {
    switch (backupType) {
    case 0: return std::make_pair(0, 0);
    case 1: return std::make_pair(1, 8);
    case 2: return std::make_pair(0, 1);
    case 3: return std::make_pair(1, 10);
    default: return std::nullopt;
    }
}

bool sameJob(const CaldrixScheduleItem& a, const CaldrixScheduleItem& b) {
    return a.username == b.username && a.caldrixUserName == b.caldrixUserName && a.profileName == b.profileName &&
           a.scheduleType == b.scheduleType && a.backupType == b.backupType && a.frequency == b.frequency &&
           a.scheduleTime == b.scheduleTime;
}

// Relative reference paths lie in the owner's home.
void normalisePaths(CaldrixScheduleItem& item, const ScheduleOwner& owner) {
    if (item.processReferenceFile.contains(QLatin1String("/Users/")) ||
        item.processReferenceFile.startsWith(owner.home + QLatin1Char('/')))
        return;
    const QString full = owner.home + item.processReferenceFile;
    if (!item.processReferenceFile.isEmpty() && QFileInfo(full).isFile()) item.processReferenceFile = full;
    if (!item.username.contains(QLatin1String(": "))) item.username += QStringLiteral(": ") + owner.profile;
}

QString timeText(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

}  // namespace

CaldrixSchedulerController::CaldrixSchedulerController(SchedulerHost& host) : host_(host) {}

CaldrixSchedulerController::~CaldrixSchedulerController() { stopScheduleWatching(); }

void CaldrixSchedulerController::trace(const QString& text) const {
    TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(text, true);
}

QString CaldrixSchedulerController::archivePathFor(const ScheduleOwner& owner) {
    return tablePath(QStringLiteral("SchedulerSettingsFile"), {owner.home});
}

ScheduleArchiveAccess CaldrixSchedulerController::accessFor(const ScheduleOwner& owner) const {
    ScheduleArchiveAccess a;
    a.requiredOwner = owner.uid;
    return a;
}

namespace {
// The archive calls of one owner, with the owner's identity for this thread.
template <class F>
auto asOwner(const ScheduleOwner& owner, F&& f) {
    const auto id = cx::platform::fsIdentityOf(owner.profile);
    cx::platform::ScopedThreadFsIdentity as(::geteuid() == 0 && id ? &*id : nullptr);
    return f();
}
}  // namespace

std::optional<CaldrixSchedulerController::Considered> CaldrixSchedulerController::current() const {
    std::lock_guard<std::mutex> g(mutex_);
    return considered_;
}

QString CaldrixSchedulerController::errorMsg() const {
    std::lock_guard<std::mutex> g(mutex_);
    return errorMsg_;
}
int CaldrixSchedulerController::logsUpdateType() const {
    std::lock_guard<std::mutex> g(mutex_);
    return logsUpdateType_;
}
bool CaldrixSchedulerController::shouldAddViewLogsWithDetail() const {
    std::lock_guard<std::mutex> g(mutex_);
    return shouldAddViewLogsWithDetail_;
}
bool CaldrixSchedulerController::isAnyScheduleOperationInProgress() const {
    std::lock_guard<std::mutex> g(mutex_);
    return inProgress_;
}

// ---------------------------------------------------------------- start-up and thread

void CaldrixSchedulerController::inititalizeScheduler() {
    trace(QStringLiteral("Initializing scheduler for the first time"));
    {
        std::lock_guard<std::mutex> g(mutex_);
        inProgress_ = false;
    }
    resettingOldSchedules();
    configureScheduledItems();
    checkForBatteryPower();
}

void CaldrixSchedulerController::startScheduler() {
    inititalizeScheduler();
    startScheduleWatching();
}

void CaldrixSchedulerController::startScheduleWatching() {
    std::lock_guard<std::mutex> g(threadMutex_);
    if (thread_.joinable() || stop_) return;
    thread_ = std::thread([this] { threadMain(); });
}

void CaldrixSchedulerController::stopScheduleWatching() {
    {
        std::lock_guard<std::mutex> g(threadMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(threadMutex_);
        t = std::move(thread_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

bool CaldrixSchedulerController::waitFor(qint64 ms) {
    std::unique_lock<std::mutex> g(threadMutex_);
    const qint64 scaled = std::max<qint64>(cx::platform::Clock::instance().scaledMs(ms), 1);
    wake_.wait_for(g, std::chrono::milliseconds(scaled), [this] { return stop_.load(); });
    return !stop_;
}

void CaldrixSchedulerController::threadMain() {
    // Ticks every 30 s (the first 30 s after start); the shutdown timer's check every 5 s.
    qint64 sinceTick = 0;
    while (waitFor(kShutdownCheckMs)) {
        checkTime();
        sinceTick += kShutdownCheckMs;
        if (sinceTick < kTickMs) continue;
        sinceTick = 0;
        try {
            readSchedulerSettingPlist();
        } catch (const std::exception& e) {
            trace(QStringLiteral("Exception in Reading scheduler setting plist %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

// ---------------------------------------------------------------- the tick

void CaldrixSchedulerController::readSchedulerSettingPlist() {
    if (isAnyScheduleOperationInProgress()) {
        checkCancellationFlagsForCurrentScheuleOperation();
        return;
    }
    struct Archive {
        ScheduleOwner owner;
        QList<CaldrixScheduleItem> items;
    };
    QList<Archive> archives;
    bool anyImmediate = false;
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        if (owner.home.isEmpty() || !QFileInfo(owner.home).isDir()) continue;
        const QString path = archivePathFor(owner);
        const auto r = asOwner(owner, [&] { return ScheduleArchive::read(path, accessFor(owner)); });
        if (!r.ok) {
            trace(QStringLiteral("Schedules of %1 not read: %2").arg(owner.profile, r.error));
            continue;
        }
        Archive a{owner, {}};
        for (const CaldrixScheduleItem& i : r.items) {
            // Only items of the archive's own user are acted on.
            if (i.profileName != owner.profile) continue;
            a.items.append(i);
            if (i.frequency == CaldrixScheduleItem::EOnce) anyImmediate = true;
        }
        archives.append(a);
    }
    for (const Archive& a : archives)
        for (const CaldrixScheduleItem& i : a.items)
            if (considerItem(a.owner, i, anyImmediate) == Next::EndTick) return;
}

CaldrixSchedulerController::Next CaldrixSchedulerController::considerItem(const ScheduleOwner& owner,
                                                                          const CaldrixScheduleItem& item,
                                                                          bool anyImmediate) {
    // While a once-only job waits, only once-only jobs are considered.
    if (anyImmediate && item.frequency != CaldrixScheduleItem::EOnce) return Next::Continue;
    Considered c{owner, item, item.accountName()};
    if (!cx::isSafePathComponent(c.account)) {
        trace(QStringLiteral("Skipping schedule item with unusable account name %1").arg(item.caldrixUserName));
        return Next::Continue;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        considered_ = c;
    }
    const bool missed = shouldStartMissedScheduleJob(c);
    const QDateTime t = now();
    const bool inWindow = isInDueWindow(item, t);
    bool due = false;
    if (item.status == CaldrixScheduleItem::EWaiting) {
        if (item.scheduleBackupWillRestart) due = true;
        else if (inWindow) due = true;
        else if (missed) due = item.scheduleTime.isValid() && item.scheduleTime < t;
    }
    const bool online = host_.isNetworkReachable();
    long counter = 0;
    if (due && !online && (item.backupType == 0 || item.backupType == 2)) {
        std::lock_guard<std::mutex> g(mutex_);
        if (skipSchduleCounter_ <= 0) {
            ++skipSchduleCounter_;
            trace(QStringLiteral("Skipping schedule operation as active internet not available"));
            return Next::EndTick;
        }
        skipSchduleCounter_ = 0;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        shouldAddViewLogsWithDetail_ = false;
        errorMsg_.clear();
        logsUpdateType_ = 0;
        counter = skipSchduleCounter_;
    }
    if (!due) {
        if (item.status == CaldrixScheduleItem::EWaiting && item.scheduleTime.isValid() && item.scheduleTime < t)
            resetCrossedItem(c);
        else if (item.scheduleType == 0)
            checkBackupFailurNotification(c);
        return Next::Continue;
    }
    trace(QStringLiteral("Considering Schedule operation as Schedule time occured or start missed job state set for "
                         "schedule Backup type %1 user %2 profile %3 scheduleBackupWillRestart %4 fifteenMinsDiffFlag "
                         "%5 StartMissedJobState %6 isInternetAvailable:%7 skipSchduleCounter:%8")
              .arg(item.backupTypeString(), c.account, owner.profile)
              .arg(int(item.scheduleBackupWillRestart))
              .arg(int(inWindow))
              .arg(int(missed))
              .arg(int(online))
              .arg(counter));
    if (item.scheduleType == 0) stopZebCDPBackup(c);
    if (stop_) return Next::EndTick;
    const QString marker = tablePath(QStringLiteral("RootUserFolder"), {c.account});
    if (!marker.isEmpty()) QFile::remove(marker + QStringLiteral("/NoScheduledJobs.txt"));

    // Mark as started and move to the end of the archive.
    bool marked = false;
    asOwner(owner, [&] {
        return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
            for (qsizetype i = 0; i < items.size(); ++i) {
                if (!sameJob(items[i], item) || items[i].status != CaldrixScheduleItem::EWaiting) continue;
                CaldrixScheduleItem started = items.takeAt(i);
                started.isSkippedDueToOtherScheduledTasks = false;
                started.status = CaldrixScheduleItem::EInProgress;
                started.scheduleBackupWillRestart = false;
                items.append(started);
                marked = true;
                return true;
            }
            return false;
        }, accessFor(owner));
    });
    if (!marked) {
        trace(QStringLiteral("Schedule item changed while it was considered; it is considered again at the next tick"));
        return Next::EndTick;
    }
    c.item.status = CaldrixScheduleItem::EInProgress;
    c.item.isSkippedDueToOtherScheduledTasks = false;
    c.item.scheduleBackupWillRestart = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        considered_ = c;
    }
    if (!shouldStartScheduleOperationForCurrentScheduleItem()) {
        trace(QStringLiteral("Skipping Schedule operation evrn after it was considered"));
        skipScheduleOperation(c);
        return Next::EndTick;
    }
    if (const auto reason = host_.confirmAccount(c.item, c.account, owner.profile); reason && !reason->isEmpty()) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            errorMsg_ = *reason;
            if (logsUpdateType_ == 0) logsUpdateType_ = 5;
        }
        skipScheduleOperation(c);
        return Next::EndTick;
    }
    startSceduleOperation(c);
    return Next::EndTick;
}

bool CaldrixSchedulerController::shouldStartMissedScheduleJob(const Considered& c) {
    const QVariantMap details =
        readUserDictionary(tablePath(QStringLiteral("NotificationDetailsFilePath"), {c.owner.home, c.account}),
                           c.owner.profile);
    if (c.item.backupType >= 0 && c.item.backupType <= 3) return boolValue(details.value("startMissedJobState"));
    if (details.contains(QStringLiteral("restoreStartMissedJobState")))
        return boolValue(details.value("restoreStartMissedJobState"));
    return boolValue(details.value("startMissedJobState"));
}

void CaldrixSchedulerController::stopZebCDPBackup(const Considered& c) {
    const QVariantMap details{{"profileName", c.owner.profile}, {"userName", c.account}};
    host_.stopZebCDPBackupOperationWithDetails(details);
    for (int wait = 0; wait < 41 && host_.isZebCDPBackupRunning(details); ++wait)
        if (!waitFor(3000)) return;
}

void CaldrixSchedulerController::startSceduleOperation(const Considered& c) {
    QVariantMap details{{"profileName", c.owner.profile},
                        {"userName", c.account},
                        {"operationStartType", 1},
                        {"serverType", serverTypeForKind(host_.accountKind(c.account))},
                        {"actionType", 0},
                        {"scheduledTime", c.item.scheduleTime.toString(QStringLiteral("MM-dd-yyyy HH:mm:ss"))}};
    QVariantMap data;
    if (c.item.scheduleType == 1) {
        details.insert("operationType", 2);
        details.insert("operationDetailedType", 2);
        // The restore location comes from a file the user controls: it must be a
        // folder that exists under its canonical name and that the user may write.
        const auto text =
            readUserText(tablePath(QStringLiteral("UserFolder"), {c.owner.home, c.account}) + QStringLiteral("/RestorePath"),
                         c.owner.profile);
        QString location;
        if (text && !text->isEmpty()) {
            const auto id = cx::platform::fsIdentityOf(c.owner.profile);
            cx::platform::ScopedThreadFsIdentity as(::geteuid() == 0 && id ? &*id : nullptr);
            const QFileInfo info(*text);
            const QString canonical = info.canonicalFilePath();
            if (!as.failed() && info.isAbsolute() && info.isDir() && canonical == QDir::cleanPath(*text) &&
                ::access(QFile::encodeName(canonical).constData(), W_OK | X_OK) == 0)
                location = canonical;
        }
        if (location.isEmpty()) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                errorMsg_ = QStringLiteral("Scheduled restore has been skipped because its restore location is missing, "
                                           "not a folder or not writable.");
                logsUpdateType_ = 5;
                shouldAddViewLogsWithDetail_ = true;
            }
            skipScheduleOperation(c);
            return;
        }
        data.insert("restoreLocation", location);
    } else if (const auto types = operationTypesFor(c.item.backupType)) {
        details.insert("operationType", types->first);
        details.insert("operationDetailedType", types->second);
        if (c.item.backupType == 1 || c.item.backupType == 3) {
            const auto dest = readUserText(
                tablePath(c.item.backupType == 1 ? QStringLiteral("DestinationDrivePath") : QStringLiteral("ExpressDestinationDrivePath"),
                          {c.owner.home, c.account}),
                c.owner.profile);
            if (dest) data.insert("localBackupDestination", *dest);
        }
    }
    details.insert("operationData", data);
    {
        std::lock_guard<std::mutex> g(mutex_);
        inProgress_ = true;
        cutoffJobStart_ = now();
        cutoffDone_ = false;
    }
    setBackupUserDetailPlist(c);
    if (c.item.scheduleType == 0 && (c.item.backupType == 0 || c.item.backupType == 2))
        host_.fetchAndUpdateUploadTransferRateForUserandProfile(c.account, c.owner.profile);
    host_.startScheduleOperationWithDetails(details);
}

void CaldrixSchedulerController::setBackupUserDetailPlist(const Considered& c) {
    const QString path = tablePath(QStringLiteral("LDBDetailsFilePath"), {c.account});
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantMap plist = Plist::readDictionary(path, &ok);
    if (!ok) return;
    plist.insert("BKPTimestamp", now().toString(Qt::TextDate));
    plist.insert("IsScheduleBackupRun", true);
    plist.insert("ISAutosyncEnabled", boolValue(userDefaultsEntry(c.account, c.owner).value("AutomaticSync")));
    Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0644);
}

QVariantMap CaldrixSchedulerController::userDefaultsEntry(const QString& account, const ScheduleOwner& owner) {
    return readUserDictionary(tablePath(QStringLiteral("ApplicationUserDefault"), {owner.home}), owner.profile)
        .value(account)
        .toMap();
}

// ---------------------------------------------------------------- start checks

bool CaldrixSchedulerController::shouldStartScheduleOperationForCurrentScheduleItem() {
    const auto cur = current();
    if (!cur) return false;
    const Considered& c = *cur;
    auto refuse = [this](const QString& text, std::optional<int> type = std::nullopt) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!text.isNull()) errorMsg_ = text;
        if (type) logsUpdateType_ = *type;
        if (logsUpdateType_ == 0) logsUpdateType_ = 5;
        return false;
    };
    {
        std::lock_guard<std::mutex> g(mutex_);
        shouldAddViewLogsWithDetail_ = true;
    }
    if (isSchedulesDisabled()) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            shouldAddViewLogsWithDetail_ = false;
        }
        return refuse(loadLanguageString(QStringLiteral("You have disabled all scheduled jobs.")));
    }
    if (!isAccountValidForScheduleOperation(c)) {
        if (errorMsg().isEmpty()) return refuse(CxAppLocalization::sharedInstance()->getMobileOnlyPlan());
        return refuse(QString());
    }
    if (!shouldStartScheduleDestinationBackup(c, false)) return refuse(QString());
    if (!shouldStartScheduleDestinationBackup(c, true)) return refuse(QString());
    if (lowBatteryFor(c)) return refuse(loadLanguageString(QStringLiteral("Backup has been skipped due to low battery.")));
    if (shouldSkipOperationDueToOtherHighPriorityOperationInProgress(c)) {
        return refuse(loadLanguageString(
                          c.item.scheduleType == 1
                              ? QStringLiteral("Scheduled restore has been skipped because Interactive restore is in "
                                               "progress. The scheduled restore may reinitiate at the next scheduled "
                                               "frequency.")
                              : QStringLiteral("Scheduled backup has been skipped because Interactive backup is in "
                                               "progress. The scheduled backup may reinitiate at the next scheduled "
                                               "frequency.")),
                      1);
    }
    if (shouldSkipOperationDueQuotaExceededForRsyncUsers(c))
        return refuse(QStringLiteral("Quota exceeded. For further backups, upgrade your account."));
    return true;
}

bool CaldrixSchedulerController::isSchedulesDisabled() {
    QFile f(tablePath(QStringLiteral("SchedulerStatusFilePath")));
    if (!f.open(QIODevice::ReadOnly)) return false;
    return QString::fromUtf8(f.read(64)).trimmed() == QLatin1String("0");
}

bool CaldrixSchedulerController::isAccountValidForScheduleOperation(const Considered& c) {
    // Online backups of a mobile-only plan are refused; local ones are not.
    if (c.item.scheduleType != 0 || c.item.backupType != 0) return true;
    const QVariantMap info = Plist::readDictionary(tablePath(QStringLiteral("UserInfoPath"), {c.account}));
    return info.value("plan_type").toString() != QLatin1String("MobileOnly");
}

bool CaldrixSchedulerController::shouldStartScheduleDestinationBackup(const Considered& c, bool express) {
    if (c.item.backupType != (express ? 3 : 1)) return true;
    bool ok = true;
    auto setError = [this](const QString& text) {
        std::lock_guard<std::mutex> g(mutex_);
        errorMsg_ = text;
    };
    if (QFileInfo::exists(tablePath(QStringLiteral("DatabaseReIndexingStatusPath")))) {
        setError(express ? QStringLiteral("Unable to perform scheduled express backup as database re-indexing is in progress.")
                         : CxAppLocalization::sharedInstance()->getLocalBackupReindexing());
        ok = false;
    }
    const auto dest = readUserText(
        tablePath(express ? QStringLiteral("ExpressDestinationDrivePath") : QStringLiteral("DestinationDrivePath"),
                  {c.owner.home, c.account}),
        c.owner.profile);
    bool bad = !dest || dest->isEmpty() || !dest->startsWith(QLatin1Char('/'));
    if (!bad) {
        const auto id = cx::platform::fsIdentityOf(c.owner.profile);
        cx::platform::ScopedThreadFsIdentity as(::geteuid() == 0 && id ? &*id : nullptr);
        struct stat st {}, root {};
        const QByteArray p = QFile::encodeName(*dest);
        // A destination on the root file system is the startup disk itself.
        bad = as.failed() || ::stat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
              ::access(p.constData(), W_OK | X_OK) != 0 || ::stat("/", &root) != 0 || st.st_dev == root.st_dev;
        if (!bad && st.st_dev == root.st_dev)
            trace(QStringLiteral("Backup location:%1 is matching with Current Volume Path : /").arg(*dest));
    }
    if (bad) {
        setError(express ? loadLanguageString(QStringLiteral(
                               "Unable to perform scheduled express backup as destination volume has been ejected or "
                               "lack proper permissions. Choose another volume to continue."))
                         : CxAppLocalization::sharedInstance()->getLocalBackupVolumePermission());
        ok = false;
    }
    const bool valid = isAccountValidForDestinationBackup(c, express);
    return ok && valid;
}

bool CaldrixSchedulerController::isAccountValidForDestinationBackup(const Considered& c, bool express) {
    const QString path = tablePath(QStringLiteral("UserInfoPath"), {c.account});
    if (path.isEmpty() || !QFileInfo::exists(path)) return true;
    const QString status = Plist::readDictionary(path).value("accstat").toString();
    const QString kind = express ? QStringLiteral("express") : QStringLiteral("local");
    QString text;
    if (status == QLatin1String("C")) {
        text = express ? loadLanguageString(QStringLiteral(
                             "Unable to perform the express backup operation.\nReason: Account '%@' has been canceled."))
                       : CxAppLocalization::sharedInstance()->getLocalBackupAccountCancelled();
        text.replace(QStringLiteral("%@"), c.account);
    } else if (status == QLatin1String("M")) {
        text = loadLanguageString(
            QStringLiteral("Unable to perform the %1 backup operation.\nReason: Account is under maintenance").arg(kind));
    } else if (status == QLatin1String("E")) {
        text = loadLanguageString(
            QStringLiteral("Unable to perform the %1 backup operation.\nReason: Account has been expired.").arg(kind));
    } else {
        return true;
    }
    std::lock_guard<std::mutex> g(mutex_);
    errorMsg_ = text;
    return false;
}

bool CaldrixSchedulerController::shouldSkipOperationDueToOtherHighPriorityOperationInProgress(const Considered& c) {
    if (c.item.scheduleType == 0) {
        if (!host_.doesOperationExistForUseroperationType(c.account, 0)) return false;
        const QVariantMap d = host_.getDetailsOfOngoingOperationForUseroperationType(c.account, 0);
        trace(QStringLiteral("Skipping schedule operation Due To Other High Priority Operation In Progress for current "
                             "schedule operation with details %1")
                  .arg(QString::fromUtf8(Plist::toData(d, cx::platform::PlistFormat::Xml)).simplified()));
        return true;
    }
    if (c.item.scheduleType == 1) return host_.doesOperationExistForUseroperationType(c.account, 2);
    return false;
}

bool CaldrixSchedulerController::shouldSkipOperationDueQuotaExceededForRsyncUsers(const Considered& c) {
    if (host_.accountKind(c.account) != 3) return false;
    const QVariantMap d = Plist::readDictionary(tablePath(QStringLiteral("UserDetailsPath"), {c.account}));
    if (!d.contains("TOTALQUOTASIZE") || !d.contains("USEDQUOTASIZE")) return false;
    auto number = [](const QVariant& v) -> double {
        if (v.typeId() == QMetaType::QString) return tarvexExtension::decryptedString(v.toString()).trimmed().toDouble();
        return v.toDouble();
    };
    return number(d.value("TOTALQUOTASIZE")) - number(d.value("USEDQUOTASIZE")) < 0;
}

void CaldrixSchedulerController::skipScheduleOperation(const Considered& c) {
    resetTimeAndSettingAfterScheduleOperation(std::nullopt, c.owner);
    QString error;
    bool add = false;
    int type = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        error = errorMsg_;
        add = shouldAddViewLogsWithDetail_;
        type = logsUpdateType_;
    }
    host_.writeLogsForScheduleOperationSkip(c.item, error, add, type);
}

// ---------------------------------------------------------------- archive upkeep

void CaldrixSchedulerController::resetCrossedItem(const Considered& c) {
    trace(QStringLiteral("Resetting Schedule Time As Current Time Crossed Schedule Time"));
    const QDateTime t = now();
    bool dropped = false;
    asOwner(c.owner, [&] {
        return ScheduleArchive::update(archivePathFor(c.owner), [&](QList<CaldrixScheduleItem>& items) {
            for (qsizetype i = 0; i < items.size(); ++i) {
                if (!sameJob(items[i], c.item)) continue;
                const auto next = crossedScheduleTime(items[i], t);
                if (!next) {
                    items.removeAt(i);
                    dropped = true;
                    return true;
                }
                if (*next == items[i].scheduleTime) return false;  // unknown frequency: left as it is
                items[i].scheduleTime = *next;
                return true;
            }
            return false;
        }, accessFor(c.owner));
    });
    // A once-only job dropped because its window passed is logged as skipped.
    if (dropped)
        host_.writeLogsForScheduleOperationSkip(
            c.item, QStringLiteral("Scheduled job has been skipped because its scheduled time has passed."), true, 5);
    updateLogoutStateForCrossedItem(c.item);
}

void CaldrixSchedulerController::updateLogoutStateForCrossedItem(const CaldrixScheduleItem& item) {
    const QString path = tablePath(QStringLiteral("LogoutStatePath"));
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantList list = Plist::readFile(path, &ok).toList();
    if (!ok) return;
    for (QVariant& v : list) {
        QVariantMap m = v.toMap();
        if (m.value("CaldrixUser").toString() != item.caldrixUserName || !m.contains("Session")) continue;
        m.remove("CaldrixUser");
        m.remove("Session");
        v = m;
        Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644);
    }
}

void CaldrixSchedulerController::resetTimeAndSettingAfterScheduleOperation(const std::optional<QVariantMap>& details,
                                                                           const ScheduleOwner& owner) {
    const bool restart = details && details->value("shouldRestartSchedule").toLongLong() == 1;
    const QDateTime t = now();
    QStringList lines;
    asOwner(owner, [&] {
        return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
            for (CaldrixScheduleItem& i : items) {
                normalisePaths(i, owner);
                if (i.status != CaldrixScheduleItem::EInProgress || i.profileName != owner.profile) continue;
                lines.append(QStringLiteral("Schedule Time Before Resetting %1 ").arg(timeText(i.scheduleTime)));
                if (restart) {
                    i.status = CaldrixScheduleItem::EWaiting;
                    i.scheduleBackupWillRestart = true;
                    lines.append(QStringLiteral("Reset Time And Status After Schedule Operation for Schedule Item with "
                                                "Inprogress : Restarting schedule due to cancellation of Previous "
                                                "Operation user : %1 profile %2 backupType %3")
                                     .arg(i.caldrixUserName, i.profileName, i.backupTypeString()));
                } else {
                    i.status = statusAfterRun(i);
                    i.scheduleTime = scheduleTimeAfterRun(i, t);
                    lines.append(QStringLiteral("Reset Time And Status After Schedule Operation for Schedule Item with "
                                                "Inprogress user : %1 profile %2 backupType %3 Time %4")
                                     .arg(i.caldrixUserName, i.profileName, i.backupTypeString(), timeText(i.scheduleTime)));
                }
            }
            return true;
        }, accessFor(owner));
    });
    for (const QString& l : lines) trace(l);
    removeFinishedItems(owner);
    // Progress marks of the logout state.
    const QString path = tablePath(QStringLiteral("LogoutStatePath"));
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantList list = Plist::readFile(path, &ok).toList();
    if (!ok) return;
    bool changed = false;
    for (QVariant& v : list) {
        QVariantMap m = v.toMap();
        if (!m.value("BackupProgressState").toBool()) continue;
        m.insert("BackupProgressState", false);
        v = m;
        changed = true;
    }
    if (changed) Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644);
}

void CaldrixSchedulerController::removeFinishedItems(const ScheduleOwner& owner) {
    asOwner(owner, [&] {
        return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
            const qsizetype before = items.size();
            items.removeIf([](const CaldrixScheduleItem& i) {
                return (i.status == CaldrixScheduleItem::ECancelled || i.status == CaldrixScheduleItem::ECompleted) &&
                       (i.frequency == CaldrixScheduleItem::EOnce || i.frequency == CaldrixScheduleItem::ENone);
            });
            return items.size() != before;
        }, accessFor(owner));
    });
    writeSchedulerState();
}

void CaldrixSchedulerController::writeSchedulerState() {
    const QString path = tablePath(QStringLiteral("SchedulerState"));
    if (!path.isEmpty()) cx::platform::writeFileAtomically(path, QByteArrayLiteral("0"), 0644);
}

void CaldrixSchedulerController::removeAllSchJobFromAllProfileForAUserFromPlistandProfile(const QString& user,
                                                                                         const QString& profile) {
    if (profile.isEmpty()) return;
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        if (owner.profile != profile) continue;
        asOwner(owner, [&] {
            return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
                items.removeIf([&](const CaldrixScheduleItem& i) {
                    return i.status >= 0 && i.status <= 3 && i.caldrixUserName == user && i.profileName == profile;
                });
                return true;
            }, accessFor(owner));
        });
    }
    writeSchedulerState();
    trace(QStringLiteral("Removed all scheduled jobs from daemon for user:%1, beacuse this machine is adopted by other "
                         "machine.")
              .arg(user));
}

void CaldrixSchedulerController::resettingOldSchedules() {
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        asOwner(owner, [&] {
            return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
                bool changed = false;
                for (CaldrixScheduleItem& i : items) {
                    const CaldrixScheduleItem before = i;
                    normalisePaths(i, owner);
                    if (i.frequency == CaldrixScheduleItem::EWeekly) {
                        i.frequency = CaldrixScheduleItem::EWeekdays;
                        i.selectedDaysForSchedule = {qint64(i.scheduleTime.date().dayOfWeek() % 7)};
                    } else if (i.frequency == CaldrixScheduleItem::EWeekdays && i.selectedDaysForSchedule.isEmpty()) {
                        i.selectedDaysForSchedule = {qint64(1), qint64(2), qint64(3), qint64(4), qint64(5)};
                    }
                    changed = changed || !(before == i);
                }
                return changed;
            }, accessFor(owner));
        });
    }
}

void CaldrixSchedulerController::configureScheduledItems() {
    const QDateTime t = now();
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        QStringList lines;
        asOwner(owner, [&] {
            return ScheduleArchive::update(archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
                bool changed = false;
                for (qsizetype n = 0; n < items.size();) {
                    CaldrixScheduleItem& i = items[n];
                    if (i.status == CaldrixScheduleItem::EInProgress || i.status == CaldrixScheduleItem::ECancelled) {
                        i.status = CaldrixScheduleItem::EWaiting;
                        changed = true;
                    } else if (i.scheduleTime.isValid() && i.scheduleTime < t && i.frequency == CaldrixScheduleItem::EOnce &&
                               (i.status == CaldrixScheduleItem::EWaiting || i.status == CaldrixScheduleItem::ECompleted)) {
                        items.removeAt(n);
                        changed = true;
                        continue;
                    }
                    // An item without a user belongs to the archive's owner.
                    if (i.profileName.isEmpty()) {
                        i.profileName = owner.profile;
                        lines.append(QStringLiteral("Configuring item with profile name %1").arg(owner.profile));
                        changed = true;
                    }
                    const CaldrixScheduleItem before = i;
                    normalisePaths(i, owner);
                    changed = changed || !(before == i);
                    ++n;
                }
                return changed;
            }, accessFor(owner));
        });
        for (const QString& l : lines) trace(l);
    }
}

void CaldrixSchedulerController::printSchedularData() {
    QString text;
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        const auto r = asOwner(owner, [&] { return ScheduleArchive::read(archivePathFor(owner), accessFor(owner)); });
        for (const CaldrixScheduleItem& i : r.items) {
            QStringList days;
            for (int d : i.dayNumbers()) days.append(QString::number(d));
            text += QStringLiteral("UserName:%1 profileName:%2 backupType:%3 schTime:%4 frequency:%5 selectedDays:%6 \n")
                        .arg(i.username, i.profileName, i.backupTypeString(), timeText(i.scheduleTime))
                        .arg(uint(i.frequency))
                        .arg(days.join(QLatin1Char(',')));
        }
    }
    trace(QStringLiteral("Schedular data:\n%1").arg(text));
}

// ---------------------------------------------------------------- end of a job

void CaldrixSchedulerController::resetSchedulerPlistAfterScheduleOperationWithDetails(const QVariantMap& details) {
    const auto c = current();
    if (!c) return;
    trace(QStringLiteral("Resetting Scheduler Plist After Schedule Operation With Details user : %1 profile %2")
              .arg(c->account, c->owner.profile));
    resetTimeAndSettingAfterScheduleOperation(details, c->owner);
}

void CaldrixSchedulerController::scheduleOperationCompletedWithDetails(const QVariantMap& details) {
    const auto c = current();
    if (!c) return;
    host_.invokeConnectedChannels(QVariantMap{{"BackupType", "online"},
                                              {"Profile", c->owner.profile},
                                              {"UserName", c->account},
                                              {"ChannelType", "Scheduler"}});
    const QString root = tablePath(QStringLiteral("RootUserFolder"), {c->account});
    if (!root.isEmpty() && QFileInfo(root).isDir())
        cx::platform::writeFileAtomically(root + QStringLiteral("/pause.txt"), QByteArrayLiteral("0"), 0644);
    if (details.value("shouldShutDown").toBool()) handleShutdown();
    else if (didWake_) resetScheduleWakeMembers();
}

void CaldrixSchedulerController::resetSchedulerFlagOnScheduleOperationCompletion() {
    trace(QStringLiteral("------------------------------Resetting Is Any Schedule Operation In Progress After Schedule "
                         "Operation------------------------------"));
    std::lock_guard<std::mutex> g(mutex_);
    inProgress_ = false;
}

void CaldrixSchedulerController::updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(const QVariantMap& reply) {
    const auto c = current();
    if (c) updateUserDataAndCurrentSchedularPlist(reply, c->account, c->owner);
}

bool CaldrixSchedulerController::isOnlineScheduleBackupRunningForUSerandprofile(const QString& account,
                                                                             const QString& profile) {
    std::lock_guard<std::mutex> g(mutex_);
    return inProgress_ && considered_ && considered_->item.backupType == 0 && considered_->account == account &&
           considered_->owner.profile == profile;
}

// ---------------------------------------------------------------- cut-off, battery

void CaldrixSchedulerController::checkForBatteryPower() {
    isSystemWithBatteryPower_ = host_.isBatteryPresent();
    trace(QStringLiteral("Is battery power device = %1").arg(int(isSystemWithBatteryPower_.load())));
}

void CaldrixSchedulerController::checkCancellationFlagsForCurrentScheuleOperation() {
    if (!shouldStopScheduleOperationDueToCuttOff()) shouldStopScheduleOperationDueLowBattery();
}

bool CaldrixSchedulerController::shouldStopScheduleOperationDueToCuttOff() {
    const auto c = current();
    if (!c) return false;
    static const char* const keys[4][2] = {{"EnableCutoffTimeKey", "CutoffTimeKey"},
                                           {"LocalEnableCutoffTimeKey", "LocalCutoffTimeKey"},
                                           {"NetworkDriveEnableCutoffTimeKey", "NetworkDriveCutoffTimeKey"},
                                           {"ExpressEnableCutoffTimeKey", "ExpressCutoffTimeKey"}};
    if (c->item.backupType < 0 || c->item.backupType > 3) return false;
    const QVariantMap settings =
        Plist::readDictionary(tablePath(QStringLiteral("NotificationDetailsRootFilePath"), {c->account}));
    if (!boolValue(settings.value(QLatin1String(keys[c->item.backupType][0])))) return false;
    const QVariant cut = settings.value(QLatin1String(keys[c->item.backupType][1]));
    if (cut.typeId() != QMetaType::QDateTime) return false;
    const QTime at = cut.toDateTime().toLocalTime().time();
    QDateTime start;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!inProgress_ || cutoffDone_) return false;
        start = cutoffJobStart_;
    }
    // The first cut-off instant after the job's start: a late tick still stops the job.
    QDateTime instant(start.date(), QTime(at.hour(), at.minute(), at.second()));
    if (instant <= start) instant = QDateTime(start.date().addDays(1), QTime(at.hour(), at.minute(), at.second()));
    if (now() < instant) return false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cutoffDone_ = true;
    }
    trace(QStringLiteral("Stopping Schedule due to cut-off"));
    host_.recordScheduleFailure(c->item, 2, QStringLiteral("Backup failed due to cutoff"));
    stopSceduleOperationWithCancellationType(1);
    return true;
}

bool CaldrixSchedulerController::shouldSkipScheduleDueToLowBattery() {
    const auto c = current();
    return c && lowBatteryFor(*c);
}

bool CaldrixSchedulerController::lowBatteryFor(const Considered& c) {
    if (!isSystemWithBatteryPower_) return false;
    const QVariantMap entry = userDefaultsEntry(c.account, c.owner);
    if (entry.isEmpty() || entry.value("batteryButtonStatus").toLongLong() != 1) return false;
    const QVariant percent = entry.value("batteryPercent");
    qint64 threshold = 0;
    if (percent.typeId() == QMetaType::QString) {
        bool ok = false;
        const QString text = percent.toString().trimmed();
        threshold = text.isEmpty() ? 20 : text.toLongLong(&ok);
        if (!text.isEmpty() && !ok) threshold = 0;
    } else if (percent.isValid()) {
        threshold = percent.toLongLong();
    }
    const QVariantMap battery = host_.batteryDetails();
    if (!battery.contains("Current Capacity")) return false;
    const qint64 capacity = battery.value("Current Capacity").toLongLong();
    return capacity <= threshold && !TvUtility::deviceChargingState(battery);
}

bool CaldrixSchedulerController::shouldStopScheduleOperationDueLowBattery() {
    if (!isAnyScheduleOperationInProgress() || !shouldSkipScheduleDueToLowBattery()) return false;
    stopSceduleOperationWithCancellationType(2);
    return true;
}

void CaldrixSchedulerController::stopSceduleOperationWithCancellationType(int type) {
    const auto c = current();
    if (!c) return;
    trace(QStringLiteral("Stop Schedule Operation Cancellation Type : %1").arg(type));
    QVariantMap details{{"profileName", c->owner.profile},
                        {"userName", c->account},
                        {"operationStartType", 1},
                        {"serverType", serverTypeForKind(host_.accountKind(c->account))},
                        {"operationData", QVariantMap{}}};
    if (c->item.scheduleType == 1) {
        details.insert("operationType", 2);
        details.insert("operationDetailedType", 2);
    } else if (const auto types = operationTypesFor(c->item.backupType)) {
        details.insert("operationType", types->first);
        details.insert("operationDetailedType", types->second);
    }
    host_.stopOperationForOpDetailswithCancellationType(details, type);
}

// ---------------------------------------------------------------- wake

bool CaldrixSchedulerController::shouldWakeForUserforProfile(const QString& account, const ScheduleOwner& owner) {
    return boolValue(userDefaultsEntry(account, owner).value("SleepWakeupModeKey"));
}

bool CaldrixSchedulerController::shouldPreventSystemSleepForOngoingScheduleOperation() {
    const auto c = current();
    if (!c || !isAnyScheduleOperationInProgress() || !shouldWakeForUserforProfile(c->account, c->owner)) return false;
    const bool ok = host_.wakeSystemAt(now().addSecs(40));
    didWake_ = ok;
    trace(QStringLiteral("Waking system due to ongoing schedule backup operation %1").arg(int(ok)));
    return true;
}

void CaldrixSchedulerController::wakeSystemForUpcomingScheduleOperation() {
    QDateTime bound = now().addYears(10);
    bool any = false;
    for (const ScheduleOwner& owner : host_.scheduleOwners()) {
        const auto r = asOwner(owner, [&] { return ScheduleArchive::read(archivePathFor(owner), accessFor(owner)); });
        for (const CaldrixScheduleItem& i : r.items) {
            if (i.profileName != owner.profile || !i.scheduleTime.isValid() || i.scheduleTime >= bound) continue;
            if (!shouldWakeForUserforProfile(i.accountName(), owner)) continue;
            bound = i.scheduleTime;
            any = true;
        }
    }
    if (!any) {
        didWake_ = false;
        return;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        scheduledSystemWakeDate_ = bound;
    }
    const bool ok = host_.wakeSystemAt(bound);
    didWake_ = ok;
    trace(QStringLiteral("Scheduling waking system for scheduled backup operation %1").arg(int(ok)));
}

void CaldrixSchedulerController::resetScheduledSleep() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!scheduledSystemWakeDate_ || *scheduledSystemWakeDate_ <= now()) return;
    trace(QStringLiteral("Resetting scheduled wake, system removed from sleep before schedule wake"));
    scheduledSystemWakeDate_.reset();
    didWake_ = false;
}

void CaldrixSchedulerController::resetScheduleWakeMembers() {
    std::lock_guard<std::mutex> g(mutex_);
    scheduledSystemWakeDate_.reset();
    didWake_ = false;
}

// ---------------------------------------------------------------- shutdown

void CaldrixSchedulerController::handleShutdown() {
    auto* log = TvBackupProgressLogger::progressLogger();
    host_.launchMonitor();
    if (!host_.isMonitorRunning()) {
        log->logAppInterfaceTraceflush(QStringLiteral("Launching Monitor failed force Shutdown from Daemon"), true);
        host_.haltMachine();
        return;
    }
    log->logAppInterfaceTraceflush(QStringLiteral("Sending IPC message to monitor for shutdown"), true);
    {
        std::lock_guard<std::mutex> g(mutex_);
        shutdownStartTime_ = now();
    }
    log->logAppInterfaceTraceflush(QStringLiteral("---Start Daemon Shutdown Timer---"), true);
    // An answer is accepted while the timer may still power off (70 s).
    host_.shutdownQuestionAsked(70000);
    host_.sendToMonitors(QJsonObject{{"type", "Shutdown"}}, 100);
}

void CaldrixSchedulerController::checkTime() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!shutdownStartTime_ || shutdownStartTime_->msecsTo(now()) <= kShutdownAfterMs) return;
        shutdownStartTime_.reset();
    }
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(QStringLiteral("Shutdown through daemon timer"),
                                                                        true);
    host_.haltMachine();
}

void CaldrixSchedulerController::stopShutdownTimer() {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(QStringLiteral("---stopped Daemon Shutdown Timer---"),
                                                                        true);
    std::lock_guard<std::mutex> g(mutex_);
    shutdownStartTime_.reset();
}

// ---------------------------------------------------------------- failure alert

void CaldrixSchedulerController::checkBackupFailurNotification(const Considered& c) {
    if (c.item.scheduleType != 0 || c.item.backupType != 0) return;
    const QString path = tablePath(QStringLiteral("BackupFailCountFilePath"), {c.account});
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantMap record = Plist::readDictionary(path, &ok);
    if (!ok) return;
    bool changed = false;
    if (!record.contains("PoupNotifyTime") && record.contains("BackupSuccessTime")) {
        record.insert("PoupNotifyTime", record.value("BackupSuccessTime"));
        changed = true;
    }
    if (record.contains("IsPopShown") && record.value("BackuoFailCount").toLongLong() == 0 &&
        !record.value("IsPopShown").toBool()) {
        record.insert("IsPopShown", true);
        changed = true;
    }
    if (changed) Plist::writeFile(path, record, cx::platform::PlistFormat::Xml, 0644);
}

// ---------------------------------------------------------------- host defaults

QList<ScheduleOwner> SchedulerHost::scheduleOwners() {
    QList<ScheduleOwner> out;
    for (const auto& u : cx::platform::UserDatabase::humanUsers())
        out.append(ScheduleOwner{u.name, u.home, u.uid});
    return out;
}

QString SchedulerHost::consoleUserName() { return cx::platform::ConsoleUser::current(); }

bool SchedulerHost::isBatteryPresent() { return !cx::platform::PowerSource::internalBattery().isEmpty(); }

QVariantMap SchedulerHost::batteryDetails() { return TvUtility::getBatteryStatusDetails(); }

}  // namespace cx::scheduler
