#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <unistd.h>

#include "common/MessageTypes.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/RunningJobsRecord.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using cx::operations::intValue;
using cx::platform::Plist;

namespace {
void releaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Operations are destroyed here, never on one of their own threads (whoever
// drops the last reference).
cx::platform::SerialQueue& reaperQueue() {
    static auto* q = new cx::platform::SerialQueue(QStringLiteral("operationReaper"));
    return *q;
}
std::atomic<int> liveOperations{0};
// A start that finds the slot taken waits here for the running one, not on the main loop.
cx::platform::SerialQueue& startWaitQueue() {
    static auto* q = new cx::platform::SerialQueue(QStringLiteral("operationStartWait"));
    return *q;
}
bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, true); }
QString describe(const QVariantMap& d) {
    // Requests may carry paths and names but never secrets; keep the trace short.
    QVariantMap shown = d;
    shown.remove("operationData");
    return QString::fromUtf8(QJsonDocument::fromVariant(shown).toJson(QJsonDocument::Compact));
}
}  // namespace

CaldrixCoreOperationsCoordinator* CaldrixCoreOperationsCoordinator::sharedCoordinator() {
    static CaldrixCoreOperationsCoordinator* c = new CaldrixCoreOperationsCoordinator();
    return c;
}

CaldrixCoreOperationsCoordinator::CaldrixCoreOperationsCoordinator() : sender_(defaultOperationMessageSender()) {
    accountKind_ = [](const QString& user) {
        const auto t = UserDS::userDsObject()->storedUserType(user);
        return t ? int(*t) : 0;
    };
}

CaldrixCoreOperationsCoordinator::~CaldrixCoreOperationsCoordinator() {
    QList<ControllerPtr> all;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        for (auto& slotTable : userOperationControllers_)
            for (auto& c : slotTable) all << c;
        userOperationControllers_.clear();
    }
    for (auto& c : all)
        if (c->operationManager()) c->operationManager()->cancelOperation();
    all.clear();
    startWaitQueue().sync([] {});  // no start still waits on this coordinator
    *alive_ = false;               // nor one posted to the main thread starts on it
    drainReleasedOperations();
}

void CaldrixCoreOperationsCoordinator::setControllerFactory(ControllerFactory f) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    controllerFactory_ = std::move(f);
}
CaldrixCoreOperationsCoordinator::ControllerFactory CaldrixCoreOperationsCoordinator::controllerFactory() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return controllerFactory_;
}
void CaldrixCoreOperationsCoordinator::setFilesCreatorFactory(FilesCreatorFactory f) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    filesCreatorFactory_ = std::move(f);
}
std::unique_ptr<CaldrixOperationProcessesFilesCreator> CaldrixCoreOperationsCoordinator::makeFilesCreator(
    const QVariantMap& details) const {
    FilesCreatorFactory f;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        f = filesCreatorFactory_;
    }
    return f ? f(details) : nullptr;
}
void CaldrixCoreOperationsCoordinator::setMessageSender(std::shared_ptr<CaldrixOperationMessageSender> s) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    sender_ = std::move(s);
}
std::shared_ptr<CaldrixOperationMessageSender> CaldrixCoreOperationsCoordinator::messageSender() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return sender_;
}
void CaldrixCoreOperationsCoordinator::setCredentialProvider(CaldrixCredentialProvider p) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    credentials_ = std::move(p);
}
void CaldrixCoreOperationsCoordinator::setAccountKindProvider(CaldrixAccountKindProvider p) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    accountKind_ = std::move(p);
}
void CaldrixCoreOperationsCoordinator::setWakeScheduler(CaldrixWakeScheduler w) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    wake_ = std::move(w);
}

QString CaldrixCoreOperationsCoordinator::getOpStringForOpType(int t) {
    return t == EOnlineRestoreOperation || t == ELocalRestoreOperation ? QStringLiteral("Restore") : QStringLiteral("Backup");
}

// ---------------------------------------------------------------- starting

void CaldrixCoreOperationsCoordinator::startCoreOperationWithDetailsOperationStartType(const QVariantMap& details,
                                                                                      int startType) {
    static const char* names[] = {"InteractiveStartType", "ScheduleStartType", "Zeb CDPStartType", "CDPDedupStartType"};
    if (startType < 0 || startType > 3) return;
    trace(QStringLiteral("Start Core Operation with type: %1").arg(QString::fromLatin1(names[startType])));
    if (startType == ECDPDedupStartType) startCDPInteractiveOperationWithOperationDetails(details);
    else startInteractiveOperationWithOperationDetails(details);
}

void CaldrixCoreOperationsCoordinator::refuse(const QVariantMap& details, const QString& reason) {
    // The client is told why, not left waiting for a start that never comes.
    QVariantMap m;
    m.insert("type", QString::fromLatin1(cx::msg::name::operationProgress));
    m.insert("operationType", intValue(details.value("operationType")));
    m.insert("operationDetailedType", intValue(details.value("operationDetailedType")));
    m.insert("operationStartType", intValue(details.value("operationStartType")));
    m.insert("userName", details.value("userName").toString());
    m.insert("profileName", details.value("profileName").toString());
    m.insert("progressType", int(EProgressComplete));
    QVariantMap err;
    err.insert("errorDescription", reason);
    QVariantMap data;
    data.insert("completionStatus", int(EOperationCompletionFailure));
    data.insert("errorData", err);
    m.insert("operationData", data);
    const QString user = details.value("userName").toString();
    auto sender = messageSender();
    if (!sender || user.isEmpty() || intValue(details.value("operationStartType")) == EZebCDPStartType) return;
    const QJsonObject json = QJsonObject::fromVariantMap(m);
    sender->sendToApplications(json, user);
    const int type = static_cast<int>(intValue(details.value("operationType")));
    const int start = static_cast<int>(intValue(details.value("operationStartType")));
    if (cx::operations::isBackupType(type) && (start == EInteractiveStartType || start == EScheduleStartType))
        sender->sendToMonitors(json, user);
}

CaldrixCoreOperationsCoordinator::ControllerPtr CaldrixCoreOperationsCoordinator::makeController(const QVariantMap& d) {
    ControllerFactory f;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        f = controllerFactory_;
    }
    ControllerPtr made = f ? f(d) : nullptr;
    if (!made) made = std::make_shared<CaldrixCoreOperationMainController>();
    ++liveOperations;
    ControllerPtr c(made.get(), [made](CaldrixCoreOperationMainController*) mutable {
        reaperQueue().async([keep = std::move(made)]() mutable {
            keep.reset();
            --liveOperations;
            // A job's lists, lines and records are freed by now; hand the
            // pages back instead of letting the allocator keep them per job.
            releaseFreedMemory();
        });
    });
    c->setCoordinator(this);
    std::lock_guard<std::recursive_mutex> g(mutex_);
    c->setMessageSender(sender_);
    c->setCredentialProvider(credentials_);
    c->setAccountKindProvider(accountKind_);
    return c;
}

void CaldrixCoreOperationsCoordinator::startInteractiveOperationWithOperationDetails(const QVariantMap& details) {
    QString why;
    if (!cx::operations::isValidRequest(details, &why)) {
        trace(QStringLiteral("Cannot start operation with details : %1 , %2").arg(describe(details), why));
        refuse(details, QStringLiteral("Reason: The request is not valid (%1).").arg(why));
        return;
    }
    const QString user = details.value("userName").toString();
    const int type = static_cast<int>(intValue(details.value("operationType")));
    // Restores wait too: a job sends its completion a moment before its slot is let
    // go, and a restore asked for in between must not be refused as "in progress".
    if (doesOperationExistForUseroperationType(user, type)) {
        if (onMainThread()) {
            // The running one gets its few seconds to end while the main loop goes on
            // serving; a refusal is sent from the waiting thread, a start goes back to
            // the main thread.
            startWaitQueue().async([this, details, user, type, alive = alive_] {
                if (!waitForOperationToCompleteForUseroperationType(user, type)) {
                    startOnMainQueue([this, details, alive] {
                        if (*alive) startInteractiveOperationAfterWait(details);
                    });
                    return;
                }
                refuseTakenSlot(details);
            });
            return;
        }
        waitForOperationToCompleteForUseroperationType(user, type);
    }
    startInteractiveOperationAfterWait(details);
}

void CaldrixCoreOperationsCoordinator::refuseTakenSlot(const QVariantMap& details) {
    const int type = static_cast<int>(intValue(details.value("operationType")));
    trace(QStringLiteral("Cannot start operation with details : %1 , as already an operation exist").arg(describe(details)));
    refuse(details, QStringLiteral("Reason: Another %1 of this account is in progress.").arg(getOpStringForOpType(type).toLower()));
}

void CaldrixCoreOperationsCoordinator::startInteractiveOperationAfterWait(const QVariantMap& details) {
    const QString user = details.value("userName").toString();
    const int type = static_cast<int>(intValue(details.value("operationType")));
    ControllerPtr c;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (doesOperationExistForUseroperationType(user, type)) {
            refuseTakenSlot(details);
            return;
        }
        c = makeController(details);
        // The slot is taken before the start, so a fast completion finds it.
        userOperationControllers_[user][getOpStringForOpType(type)] = c;
    }
    updateCurrentJobsFileWithDetailsshouldAdd(details, true);
    trace(QStringLiteral("------------------Starting Operation With type %1-----------------------")
              .arg(cx::operations::traceNameForDetailedType(static_cast<int>(intValue(details.value("operationDetailedType"))))));
    c->beginOperationWithDetails(details);
}

void CaldrixCoreOperationsCoordinator::startCDPInteractiveOperationWithOperationDetails(const QVariantMap& details) {
    QString why;
    if (!cx::operations::isValidRequest(details, &why)) {
        trace(QStringLiteral("Cannot start dedup cdp operation: %1").arg(why));
        return;
    }
    const QString user = details.value("userName").toString();
    const int type = static_cast<int>(intValue(details.value("operationType")));
    const QString slot = getOpStringForOpType(type);
    ControllerPtr c;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (doesOperationExistForUseroperationType(user, type)) {
            trace(QStringLiteral("Cannot start dedup cdp operation as already an operation for same user going"));
            if (pendingOperations_.value(user).contains(slot)) {
                trace(QStringLiteral("Not adding dedup cdp operation in pending operation as already an operation exist "
                                     "with same user operation details %1 ")
                          .arg(describe(details)));
                return;
            }
            pendingOperations_[user] = {{slot, details}};
            trace(QStringLiteral("Added dedup cdp operation in pending operation"));
            return;
        }
        if (!currentOperationDetailsForUseroperationTypeprofileName(user, EOnlineBackupOperation,
                                                                    details.value("profileName").toString())
                 .isEmpty()) {
            trace(QStringLiteral("Skipping CDP Timer backup as backup is running already"));
            return;
        }
        c = makeController(details);
        userOperationControllers_[user][QStringLiteral("Backup")] = c;
    }
    updateCurrentJobsFileWithDetailsshouldAdd(details, true);
    trace(QStringLiteral("--------------------Initate CDP Timer backup for user: %1---------------------------").arg(user));
    c->beginOperationWithDetails(details);
}

void CaldrixCoreOperationsCoordinator::startOperationOncePreviousCancelledOperationCompletesWithDetails(
    const QVariantMap& details) {
    const QString user = details.value("userName").toString();
    const int type = static_cast<int>(intValue(details.value("operationType")));
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (doesOperationExistForUseroperationType(user, type)) {
            trace(QStringLiteral("Cannot restart Intercative backup operation as previous backup still not complemeted So "
                                 "adding into pending operation with data %1")
                      .arg(describe(details)));
            pendingOperations_[user] = {{getOpStringForOpType(type), details}};
            return;
        }
    }
    trace(QStringLiteral("Restarting Intercative backup operation as previous one cancelled with data %1").arg(describe(details)));
    startInteractiveOperationWithOperationDetails(details);
}

// ---------------------------------------------------------------- completion

void CaldrixCoreOperationsCoordinator::operationCompletedWithOperationTypeforUser(int type, const QString& user) {
    trace(QStringLiteral("---------operationCompletedWithOperationType for user: %1---------- OperationType:%2").arg(user).arg(type));
    ControllerPtr c = getOperationControllerForUseroperationType(user, type);
    if (!c) return;
    const bool scheduled = c->opModelData()->operationStartType() == EScheduleStartType;
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {user});
    const QString marker = root.isEmpty() ? QString() : root + QStringLiteral("/tempSoftLink.plist");
    if (!marker.isEmpty() && QFileInfo::exists(marker) &&
        intValue(Plist::readDictionary(marker).value("isSoftLinkPresent")) != 0) {
        if (c->logsManager() && c->logsManager()->errorDataModel().errorDescription() ==
                                    QStringLiteral("Connection Failed. Unable to connect to the server. Try later"))
            trace(QStringLiteral("---------Received Network retry for user: %1----------").arg(user));
        QFile::remove(marker);
    }
    removeJobFromCurrentJobWithOperationTypeforUser(type, user);
    removeOperationControllerForUserForOperationString(user, getOpStringForOpType(type));
    if (scheduled)
        if (auto hooks = scheduleHooks()) hooks->resetSchedulerFlagOnScheduleOperationCompletion();
    checkForAnyPendingOperationForUserwithOperationType(user, type);
}

void CaldrixCoreOperationsCoordinator::removeOperationControllerForUserForOperationString(const QString& user,
                                                                                        const QString& slot) {
    ControllerPtr c;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        auto it = userOperationControllers_.find(user);
        if (it == userOperationControllers_.end()) return;
        c = it->take(slot);
        if (it->isEmpty()) userOperationControllers_.erase(it);
    }
    trace(QStringLiteral("---------Operation: %1 Completed and removed from controller for user: %2----------").arg(slot, user));
    // The last reference releases it on the reaper (see makeController).
    c.reset();
}

void CaldrixCoreOperationsCoordinator::checkForAnyPendingOperationForUserwithOperationType(const QString& user, int type) {
    const QString slot = getOpStringForOpType(type);
    QVariantMap pending;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        auto it = pendingOperations_.find(user);
        if (it == pendingOperations_.end() || !it->contains(slot)) return;
        pending = it->take(slot);
        if (it->isEmpty()) pendingOperations_.erase(it);
    }
    trace(QStringLiteral("check For Any Pending Operation Fo rUser : Starting Intercative Backup as previous Intercative "
                         "backup stopped  for detail : %1")
              .arg(describe(pending)));
    // Posted work may run after this coordinator is gone (shutdown): it checks first.
    startOnMainQueue([this, pending, alive = alive_] {
        if (!*alive) return;
        if (intValue(pending.value("operationStartType")) == ECDPDedupStartType) startCDPInteractiveOperationWithOperationDetails(pending);
        else startInteractiveOperationWithOperationDetails(pending);
    });
}

void CaldrixCoreOperationsCoordinator::startOnMainQueue(std::function<void()> block) {
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
        return;
    }
    std::thread(std::move(block)).detach();
}

void CaldrixCoreOperationsCoordinator::drainReleasedOperations() {
    for (int i = 0; i < 6000; ++i) {
        reaperQueue().sync([] {});
        {
            std::lock_guard<std::recursive_mutex> g(mutex_);
            if (userOperationControllers_.isEmpty() && liveOperations.load() == 0) return;
        }
        // Pending operations start on the main queue; let them when called from there.
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            QThread::msleep(10);
    }
}

// ---------------------------------------------------------------- stop, pause, resume

void CaldrixCoreOperationsCoordinator::stopCoreOperationWithDetails(const QVariantMap& details) {
    ControllerPtr c = getOperationControllerForUseroperationType(details.value("userName").toString(),
                                                                 static_cast<int>(intValue(details.value("operationType"))));
    if (!c) return;
    c->writePauseStateInFile(0);
    c->cancelOperationWithDetails(details);
}

void CaldrixCoreOperationsCoordinator::pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(
    bool pause, const QVariantMap& details, int) {
    ControllerPtr c = getOperationControllerForUseroperationType(details.value("userName").toString(),
                                                                 static_cast<int>(intValue(details.value("operationType"))));
    if (c) c->pauseResumeOperationWithPauseStatewithDetails(pause, details);
}

// ---------------------------------------------------------------- queries

CaldrixCoreOperationsCoordinator::ControllerPtr CaldrixCoreOperationsCoordinator::getOperationControllerForUseroperationType(
    const QString& user, int type) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return userOperationControllers_.value(user).value(getOpStringForOpType(type));
}

bool CaldrixCoreOperationsCoordinator::doesOperationExistForUseroperationType(const QString& user, int type) const {
    return getOperationControllerForUseroperationType(user, type) != nullptr;
}

bool CaldrixCoreOperationsCoordinator::doesOperationExistForUseroperationTypeprofileName(const QString& user, int type,
                                                                                        const QString& profile) const {
    auto c = getOperationControllerForUseroperationType(user, type);
    return c && c->profileName() == profile;
}

bool CaldrixCoreOperationsCoordinator::isOperationRunningwithOperationType(const QString& user, int type) const {
    auto c = getOperationControllerForUseroperationType(user, type);
    return c && c->OperationType() == type;
}

QVariantMap CaldrixCoreOperationsCoordinator::currentOperationDetailsForUseroperationTypeprofileName(
    const QString& user, int type, const QString& profile) const {
    auto c = getOperationControllerForUseroperationType(user, type);
    if (!c || c->profileName() != profile) return {};
    return {{"operationDetailedType", uint(c->OperationDetailedType())},
            {"operationStartType", uint(c->opModelData()->operationStartType())}};
}

QVariantMap CaldrixCoreOperationsCoordinator::getDetailsOfOngoingOperationForUseroperationType(const QString& user,
                                                                                            int type) const {
    auto c = getOperationControllerForUseroperationType(user, type);
    if (!c) return {};
    return {{"profile", c->profileName()},
            {"startType", c->opModelData()->operationStartType()},
            {"detailedType", c->opModelData()->operationDetailedType()}};
}

CaldrixCoreOperationsCoordinator::ControllerPtr CaldrixCoreOperationsCoordinator::getBackupOpControllerForUserforProfile(
    const QString& user, const QString& profile) const {
    auto c = getOperationControllerForUseroperationType(user, EOnlineBackupOperation);
    return c && c->profileName() == profile ? c : nullptr;
}

QList<CaldrixCoreOperationsCoordinator::ControllerPtr> CaldrixCoreOperationsCoordinator::getAllBackupOperationController() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    QList<ControllerPtr> out;
    for (const auto& slotTable : userOperationControllers_)
        if (auto c = slotTable.value(QStringLiteral("Backup"))) out << c;
    return out;
}

QList<CaldrixCoreOperationsCoordinator::ControllerPtr> CaldrixCoreOperationsCoordinator::getAllOperationController() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    QList<ControllerPtr> out;
    for (const auto& slotTable : userOperationControllers_) {
        if (auto c = slotTable.value(QStringLiteral("Backup"))) out << c;
        if (auto c = slotTable.value(QStringLiteral("Restore"))) out << c;
    }
    return out;
}

bool CaldrixCoreOperationsCoordinator::checkIfAnyBackupOperationIsPending(const QString& user) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return pendingOperations_.value(user).contains(QStringLiteral("Backup"));
}

bool CaldrixCoreOperationsCoordinator::waitForOperationToCompleteForUseroperationType(const QString& user, int type) {
    for (int i = 0; i < 3 && doesOperationExistForUseroperationType(user, type); ++i)
        QThread::msleep(static_cast<unsigned long>(cx::platform::Clock::instance().scaledMs(1000)));
    return doesOperationExistForUseroperationType(user, type);
}

void CaldrixCoreOperationsCoordinator::updateCurrentJobsFileWithDetailsshouldAdd(const QVariantMap& details, bool add) {
    trace(QStringLiteral("---------updateCurrentJobsFileWithDetails : %1---------- shouldAdd:%2").arg(describe(details)).arg(add));
    const QString path = cx::operations::tablePath(QStringLiteral("CurrentJobs"));
    if (path.isEmpty()) return;
    std::lock_guard<std::mutex> g(jobsFileMutex_);
    namespace jobs = cx::core::RunningJobsRecord;
    // The pipeline's own section of the record: the older path keeps its section,
    // and start-up reports both.
    const QString user = details.value("userName").toString();
    if (add) {
        jobs::updateCoreOperationJob(path, user,
                                     QVariantMap{{"profileName", details.value("profileName").toString()},
                                                 {"operationDetailedType", intValue(details.value("operationDetailedType"))},
                                                 {"operationStartType", intValue(details.value("operationStartType"))},
                                                 {"operationType", intValue(details.value("operationType"))}},
                                     true);
        return;
    }
    const qint64 wanted = intValue(details.value("operationDetailedType"));
    const QVariantList list = jobs::read(path).value(jobs::kCoreOperationsSection).toMap().value(user).toList();
    for (const QVariant& job : list) {
        trace(QStringLiteral("---------updateCurrentJobsFileWithDetails Inside else condition job:%1  ----------")
                  .arg(QString::fromUtf8(QJsonDocument::fromVariant(job).toJson(QJsonDocument::Compact))));
        const qint64 t = intValue(job.toMap().value("operationDetailedType"));
        if (t == wanted || (wanted == ELocalBackupWifiOp && t == ELocalBackupOp)) {
            jobs::updateCoreOperationJob(path, user, job.toMap(), false);
            break;
        }
    }
}

void CaldrixCoreOperationsCoordinator::removeJobFromCurrentJobWithOperationTypeforUser(int type, const QString& user) {
    auto c = getOperationControllerForUseroperationType(user, type);
    if (!c) return;
    updateCurrentJobsFileWithDetailsshouldAdd({{"userName", user},
                                               {"operationDetailedType", c->opModelData()->operationDetailedType()}},
                                              false);
}

// ---------------------------------------------------------------- sleep

bool CaldrixCoreOperationsCoordinator::shouldPreventSleepForOngoingInteractiveOperation() {
    for (const ControllerPtr& c : getAllBackupOperationController()) {
        const QString home = cx::platform::UserDatabase::homeDirectory(c->profileName());
        const QString path = home.isEmpty() ? QString() : cx::operations::tablePath(QStringLiteral("ApplicationUserDefault"), {home});
        if (path.isEmpty()) continue;
        const QVariantMap mine = Plist::readDictionary(path).value(c->userName()).toMap();
        if (cx::operations::boolValue(mine.value("SleepWakeupModeKey"))) {
            const bool accepted = didWakeSystemOnDate(cx::platform::Clock::instance().now().addSecs(40));
            trace(QStringLiteral("Waking system due to ongoing interactive backup operation %1").arg(accepted ? 1 : 0));
            return true;
        }
    }
    return false;
}

void CaldrixCoreOperationsCoordinator::setScheduleHooks(std::weak_ptr<CaldrixScheduleOperationHooks> hooks) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    scheduleHooks_ = std::move(hooks);
}

std::shared_ptr<CaldrixScheduleOperationHooks> CaldrixCoreOperationsCoordinator::scheduleHooks() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return scheduleHooks_.lock();
}

void CaldrixCoreOperationsCoordinator::manageSystemSleepForCoreOperationsForNotification(bool willSleep) {
    const auto hooks = scheduleHooks();
    if (!willSleep) {
        if (hooks) hooks->resetScheduledSleep();
        return;
    }
    if (hooks && hooks->shouldPreventSystemSleepForOngoingScheduleOperation()) return;
    if (shouldPreventSleepForOngoingInteractiveOperation()) return;
    if (hooks) hooks->wakeSystemForUpcomingScheduleOperation();
}

bool CaldrixCoreOperationsCoordinator::didWakeSystemOnDate(const QDateTime& when) {
    CaldrixWakeScheduler w;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        w = wake_;
    }
    return w ? w(when) : false;
}
