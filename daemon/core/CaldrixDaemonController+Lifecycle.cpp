// Termination, the console-user detector, the timer threads, volumes, the
// profile switch and the running-jobs record.
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QEventLoop>
#include <climits>
#include <QTimer>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/RunningJobsRecord.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::daemonTrace;

namespace {

int gTermPipe[2] = {-1, -1};

void onSigterm(int) {
    const int saved = errno;
    const char b = 1;
    (void)!::write(gTermPipe[1], &b, 1);
    errno = saved;
}

void appInterfaceTrace(const QString& t) { TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(t, true); }

QString tablePath(const char* key) { return cx::PathRules::standardize(TvLocalizedString(QLatin1String(key))); }

// Starts a thread whose loop runs a repeating timer calling `tick`.
QThread* startTimerThread(QObject* owner, qint64 firstDelayMs, qint64 intervalMs, std::function<void()> tick) {
    auto* thread = new QThread();
    thread->setObjectName(owner->objectName());
    // Moved before the thread runs: its start then takes the timer over
    // (thread creation orders it), instead of racing the move.
    auto* timer = new QTimer();
    timer->setInterval(int(intervalMs));
    timer->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, timer, &QObject::deleteLater);
    QObject::connect(timer, &QTimer::timeout, timer, [tick] {
        if (tick) tick();
    });
    thread->start();
    QMetaObject::invokeMethod(timer, [timer, firstDelayMs] { QTimer::singleShot(int(firstDelayMs), timer, [timer] { timer->start(); }); },
                              Qt::QueuedConnection);
    return thread;
}

}  // namespace

// ---- termination ----

void CaldrixDaemonController::receivedDaemonTerminationNotification() {
    mUninstallMarkerPath = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("uninstallationCheck")),
                                                           {TvLocalizedString(QStringLiteral("ApplicationFolderName"))});
    // A marker from an earlier installation does not count.
    if (!mUninstallMarkerPath.isEmpty() && QFileInfo::exists(mUninstallMarkerPath)) QFile::remove(mUninstallMarkerPath);
    if (mTermNotifier) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gTermPipe) != 0) {
        daemonTrace(QStringLiteral("Could not install the SIGTERM handling"));
        return;
    }
    struct sigaction sa{};
    sa.sa_handler = onSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    mTermNotifier = new QSocketNotifier(gTermPipe[0], QSocketNotifier::Read, this);
    connect(mTermNotifier, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        while (::read(gTermPipe[0], buf, sizeof buf) > 0) {
        }
        handleTermination();
        // SIGTERM ends the daemon through the same ordered shutdown as a self-exit.
        exitAfterStoppingWork(QStringLiteral("SIGTERM"));
    });
}

void CaldrixDaemonController::handleTermination() {
    if (!mUninstallMarkerPath.isEmpty() && QFileInfo::exists(mUninstallMarkerPath)) {
        QFile::remove(mUninstallMarkerPath);
        const QString console = cx::platform::ConsoleUser::current();
        const QString login = fillHome(QStringLiteral("LastUserLoginDetailsFilePath"), console);
        if (login.isEmpty() || !QFileInfo::exists(login)) return;
        const QVariantMap details = cx::platform::readUserPlist(login, console).toMap();
        appInterfaceTrace(QStringLiteral("ongoing  operation canceled on overinstallation/uninstallation"));
        stopAllOperationsForUserprofilewith(details.value(QStringLiteral("Username")).toString(), console,
                                            EOperationCancellationForUninstallation);
        return;
    }
    appInterfaceTrace(QStringLiteral("uninstallationCheck File Does not exist"));
    for (const auto& op : mCoordinator->getAllOperationController())
        if (op) op->deleteInProgressLogsXmlNodes();
}

void CaldrixDaemonController::stopAllOperationsForUserprofilewith(const QString& user, const QString& profile,
                                                                  int cancelType) {
    const QString online = QStringLiteral("Online");
    if (mUserDS->isDedupServerForUserName(user) && mEnumeration->hasEnumerationController(profile, user, online))
        mEnumeration->stopEnumerationAndRemoveController(profile, user, online);
    const auto owner = mScheduler->cdpControllerOwner();
    if (!owner.first.isEmpty() && owner.first == user && owner.second == profile) mScheduler->stopCDPController();
    if (cancelType != EOperationCancellationForUninstallation) {
        appInterfaceTrace(QStringLiteral("Dev Test Log: operation cancellation type is not "
                                         "EOperationCancellationForUninstallation."));
        mScheduler->removeAllSchJobFromAllProfileForAUserFromPlistandProfile(user, profile);
    }
    stopAllCoreOperationsForUserforProfilewith(user, profile, cancelType);
}

void CaldrixDaemonController::shutDownSystem() {
    TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(
        QStringLiteral("You have selected full power shutdown option, now Mac is shutting down."), true);
    if (haltMachine) {
        haltMachine();
        return;
    }
    QProcess::startDetached(QStringLiteral("/usr/bin/systemctl"), {QStringLiteral("poweroff")});
}

void CaldrixDaemonController::exitAfterStoppingWork(const QString& reason) {
    daemonTrace(QStringLiteral("Ending the daemon (%1): stopping running operations first").arg(reason));
    giveWayAllOperations();
    // The run loop ends; the owner then waits for the work, the children and the threads.
    exitProcess(0);
}

namespace {

// Children of this process by /proc: pid -> state letter.
QHash<int, QChar> childrenOf(pid_t parent) {
    const QString self = QString::number(parent);
    const QString procDir = qEnvironmentVariableIsEmpty("CALDRIX_PROC_DIR") ? QStringLiteral("/proc")
                                                                            : qEnvironmentVariable("CALDRIX_PROC_DIR");
    QHash<int, QChar> out;
    for (const QString& pid : QDir(procDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int n = pid.toInt(&ok);
        if (!ok) continue;
        QFile stat(procDir + QLatin1Char('/') + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(stat.readAll());
        const QStringList after = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (after.size() > 1 && after.at(1) == self) out.insert(n, after.at(0).isEmpty() ? QChar() : after.at(0).at(0));
    }
    return out;
}

// Lets the main loop run (process callbacks, finished operations) for a moment.
void runLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

QList<int> CaldrixDaemonController::ownChildProcesses() {
    QList<int> out;
    const auto children = childrenOf(::getpid());
    for (auto it = children.begin(); it != children.end(); ++it)
        if (it.value() != QLatin1Char('Z')) out << it.key();  // a zombie has ended already
    return out;
}

void CaldrixDaemonController::giveWayAllOperations() {
    // A cancellation that gives way keeps every schedule.
    for (const auto& op : mCoordinator->getAllOperationController()) {
        if (!op) continue;
        const auto m = op->opModelData();
        stopOperationForOpDetailswithCancellationType(QVariantMap{{cx::core::opkey::operationType, m.operationType},
                                                                  {cx::core::opkey::profileName, m.profileName},
                                                                  {cx::core::opkey::userName, m.userName}},
                                                      EOperationCancellationGiveWay);
    }
}

bool CaldrixDaemonController::stopOperations(QDeadlineTimer deadline) {
    giveWayAllOperations();
    while (!mCoordinator->getAllOperationController().empty() && !deadline.hasExpired()) runLoopFor(20);
    const bool operationsEnded = mCoordinator->getAllOperationController().empty();
    if (!operationsEnded) daemonTrace(QStringLiteral("Shutdown: operations still running at the deadline"));
    // Own children only: they are not reaped yet, so their ids cannot be reused.
    QList<int> left = ownChildProcesses();
    if (!left.isEmpty()) {
        for (int pid : left) ::kill(pid, SIGTERM);
        QDeadlineTimer grace(std::min<qint64>(2000, std::max<qint64>(0, deadline.remainingTime())));
        while (!(left = ownChildProcesses()).isEmpty() && !grace.hasExpired()) runLoopFor(20);
        for (int pid : left) ::kill(pid, SIGKILL);
        // SIGKILL cannot be refused; the wait is for the kernel to end them.
        QDeadlineTimer killed(2000);
        while (!(left = ownChildProcesses()).isEmpty() && !killed.hasExpired()) runLoopFor(20);
        if (!left.isEmpty()) daemonTrace(QStringLiteral("Shutdown: %1 child processes did not end").arg(left.size()));
    }
    return operationsEnded && left.isEmpty();
}

void CaldrixDaemonController::joinThreads(QDeadlineTimer deadline) {
    if (mVolumeTimer) mVolumeTimer->stop();
    for (QThread** slot : {&mDetectorThread, &mStopTransferThread, &mPeriodicCleanupThread, &mUpdateCheckThread}) {
        QThread* t = *slot;
        if (!t) continue;
        t->quit();
        // A tick in progress finishes; its thread is then joined.
        if (!t->wait(deadline)) {
            daemonTrace(QStringLiteral("Shutdown: a timer thread is still busy; waiting for it"));
            t->wait();
        }
        delete t;
        *slot = nullptr;
    }
    if (!mTasks.waitForDone(int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)))) {
        daemonTrace(QStringLiteral("Shutdown: background tasks still running; waiting for them"));
        mTasks.waitForDone(-1);
    }
}

void CaldrixDaemonController::runTask(std::function<void()> work) {
    mTasks.start(std::move(work));
}

// ---- console user ----

void CaldrixDaemonController::ConsoleUserDetector() {
    if (mDetectorThread) return;
    // The first value raises no change.
    mConsole.setMConsoleUserName(cx::platform::ConsoleUser::current());
    mDetectorThread = new QThread();
    auto* timer = new QTimer();
    timer->setInterval(500);
    timer->moveToThread(mDetectorThread);  // before the start, as in startTimerThread
    connect(mDetectorThread, &QThread::finished, timer, &QObject::deleteLater);
    connect(timer, &QTimer::timeout, timer, [this] { consoleUserCheck(); });
    mDetectorThread->start();
    QMetaObject::invokeMethod(timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

void CaldrixDaemonController::consoleUserCheck() {
    const QString now = cx::platform::ConsoleUser::current();
    if (now.isEmpty()) return;
    const QString present = mConsole.mConsoleUserName();
    if ((present.isEmpty() || present != now) && now != QLatin1String("loginwindow")) {
        setPresentConsoleUserName(now);
        didConsoleUserChanged(now);
        QMetaObject::invokeMethod(this, [this] { profileSwitchHandler(); }, Qt::QueuedConnection);
    }
}

void CaldrixDaemonController::didConsoleUserChanged(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(" ") || name == QLatin1String("loginwindow")) return;
    const QString home = cx::platform::UserDatabase::homeDirectory(name);
    if (!home.isEmpty()) mConsole.addProfileIfMissing(home, name);
    // The listener stays: the new user's clients connect through the same port.
    daemonTrace(QStringLiteral("Console user changed to %1").arg(name));
    if (mIsRunning() && !mSchedule.mISCDPBackupRunning) sendScheduledJobStateToMonitors();
    const QString consoleHome = cx::platform::UserDatabase::homeDirectory(getConsoleUserName());
    if (!consoleHome.isEmpty()) writeUserHomePath(consoleHome);
}

void CaldrixDaemonController::setMIsRunning(bool running) {
    if (running) mSchedule.mIsRunning.fetch_or(1);
    else mSchedule.mIsRunning.fetch_and(0);
}

// ---- timers ----

void CaldrixDaemonController::startTimerThreads() {
    auto& clock = cx::platform::Clock::instance();
    if (!mStopTransferThread)
        mStopTransferThread = startTimerThread(this, clock.scaledMs(5000), clock.scaledMs(5000), [this] {
            if (onStopTransferTick) onStopTransferTick();
        });
    if (!mPeriodicCleanupThread)
        mPeriodicCleanupThread = startTimerThread(this, clock.scaledMs(86400000LL), clock.scaledMs(86400000LL), [this] {
            if (onPeriodicCleanup) onPeriodicCleanup();
        });
    QTimer::singleShot(clock.scaledMs(60000), this, [this] {
        if (onPeriodicCleanup) runTask([this] { onPeriodicCleanup(); });
    });
    if (!mUpdateCheckThread)
        mUpdateCheckThread = startTimerThread(this, clock.scaledMs(120000 + 30000), clock.scaledMs(30000), [this] {
            if (onCheckForUpdate) onCheckForUpdate();
        });
}

// ---- volumes ----

namespace {
QStringList mountPoints() {
    const QString path = qEnvironmentVariableIsEmpty("CALDRIX_MOUNTINFO_FILE") ? QStringLiteral("/proc/self/mountinfo")
                                                                               : qEnvironmentVariable("CALDRIX_MOUNTINFO_FILE");
    QFile f(path);
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4) out << QString::fromUtf8(fields.at(4)).replace(QStringLiteral("\\040"), QStringLiteral(" "));
    }
    out.sort();
    return out;
}
}  // namespace

void CaldrixDaemonController::monitorVolumes() {
    if (mVolumeTimer) return;
    mLastVolumes = mountPoints().join(QLatin1Char('\n'));
    mVolumeTimer = new QTimer(this);
    mVolumeTimer->setInterval(2000);
    connect(mVolumeTimer, &QTimer::timeout, this, [this] {
        const QStringList now = mountPoints();
        const QStringList before = mLastVolumes.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        mLastVolumes = now.join(QLatin1Char('\n'));
        for (const QString& m : now)
            if (!before.contains(m)) volumesChangedMountedNotification(m);
        for (const QString& m : before)
            if (!now.contains(m)) volumesChangedUnMountedNotification(m);
    });
    mVolumeTimer->start();
}

void CaldrixDaemonController::volumesChangedMountedNotification(const QString& devicePath) {
    mEnumeration->volumeMounted(devicePath);
}

void CaldrixDaemonController::volumesChangedUnMountedNotification(const QString& devicePath) {
    mEnumeration->volumeUnmounted(devicePath);
    for (const auto& op : mCoordinator->getAllOperationController())
        if (op) op->volumeUnmountNotificationForVolumeName(devicePath);
}

void CaldrixDaemonController::volumeUnmountedDuringBackup(const QString& volumePath) {
    std::lock_guard<std::mutex> g(mSchedule.lock);
    for (const QString& p : mSchedule.mSelectedFilePaths) {
        if (!p.startsWith(volumePath)) continue;
        daemonTrace(QStringLiteral("Volume UnMounted observed during schedule backup: %1").arg(volumePath));
        mSchedule.ejectedVolumeSetForScheduleBackup.insert(volumePath);
        return;
    }
}

// ---- profile switch ----

namespace {
QVariantMap newLogoutEntry(const QString& user) {
    return QVariantMap{{"UserName", user}, {"LoginState", false}, {"LogoutState", false}, {"BackupProgressState", false}};
}
}  // namespace

void CaldrixDaemonController::createUserLogoutStatePlist() {
    const QString path = mPaths.applicationFilePathLogoutState;
    const QString user = mConsole.mConsoleUserName();
    if (path.isEmpty()) return;
    if (!QFileInfo::exists(path)) {
        cx::platform::Plist::writeFile(path, QVariantList{newLogoutEntry(user)}, cx::platform::PlistFormat::Xml, 0644);
        return;
    }
    bool ok = false;
    const QVariant v = cx::platform::Plist::readFile(path, &ok);
    if (!ok || v.typeId() != QMetaType::QVariantList) return;
    QVariantList list = v.toList();
    for (const QVariant& e : list)
        if (e.toMap().value("UserName").toString() == user) return;
    list << newLogoutEntry(user);
    cx::platform::Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644);
}

void CaldrixDaemonController::checkIfApplicationIsRunningForProfile(const QString& user) {
    const QString path = mPaths.applicationFilePathLogoutState;
    const QString current = mConsole.mConsoleUserName();
    QVariantList list = cx::platform::Plist::readFile(path).toList();
    int index = -1;
    for (int i = 0; i < list.size(); ++i)
        if (list[i].toMap().value("UserName").toString() == current) index = i;
    // The login witness here: the user holds the console session.
    const bool running = !user.isEmpty() && cx::platform::ConsoleUser::current() == user;
    if (running) {
        if (index < 0) return;
        QVariantMap e = list[index].toMap();
        if (e.value("LogoutState").toBool() && !e.value("LoginState").toBool()) {
            e.insert("LogoutState", false);
            e.insert("LoginState", true);
            list[index] = e;
            daemonTrace(QStringLiteral("Application running for profileName: %1 and updated logout - login states: %2")
                            .arg(user, QString::fromUtf8(cx::platform::Plist::toData(e))));
            cx::platform::Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644);
        }
        return;
    }
    daemonTrace(QStringLiteral("Application not running for profileName: %1|mConsoleUserName: %2").arg(user, current));
    if (index >= 0) {
        QVariantMap e = list[index].toMap();
        if (!e.value("LoginState").toBool() && !e.value("LogoutState").toBool()) {
            e.insert("LogoutState", true);
            e.insert("LoginState", false);
            list[index] = e;
        }
    }
    if (!path.isEmpty()) cx::platform::Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644);
}

void CaldrixDaemonController::profileSwitchHandler() {
    daemonTrace(QStringLiteral("Profile switch found"));
    createUserLogoutStatePlist();
    const QString console = profileNameForConsole();
    checkIfApplicationIsRunningForProfile(console == mConsole.mConsoleUserName() ? console
                                                                                : consoleUserNameformultipleprofileName());
    const QString path = mPaths.applicationFilePathLogoutState;
    const QString current = mConsole.mConsoleUserName();
    QVariantList list = cx::platform::Plist::readFile(path).toList();
    int index = -1;
    for (int i = 0; i < list.size() && index < 0; ++i)
        if (list[i].toMap().value("UserName").toString() == current) index = i;
    QVariantMap e = index >= 0 ? list[index].toMap() : QVariantMap{};
    const bool login = e.value("LoginState").toBool(), logout = e.value("LogoutState").toBool(),
               backup = e.value("BackupProgressState").toBool();
    if (!logout && login) {
        e.insert("LogoutState", false);
        e.insert("LoginState", false);
        if (backup) {
            std::lock_guard<std::mutex> g(mSchedule.lock);
            e.insert("Session", mSchedule.mSessionFilePath);
            e.insert("CaldrixUser", mAccount.gCaldrixUserName.get());
        }
        daemonTrace(QStringLiteral("theuserLogoffDictEditted YES: %1").arg(QString::fromUtf8(cx::platform::Plist::toData(e))));
        list[index] = e;
        if (cx::platform::Plist::writeFile(path, list, cx::platform::PlistFormat::Xml, 0644)) {
            daemonTrace(QStringLiteral("[LMode]: Statement 9: %1").arg(QString::fromUtf8(cx::platform::Plist::toData(list))));
            exitAfterStoppingWork(QStringLiteral("profile switch"));
        }
    } else if (logout && !login && backup) {
        daemonTrace(QStringLiteral("checkForShowProgress: Backup in progress and user logged out"));
        daemonTrace(QStringLiteral("[LMode]: Statement 8: %1").arg(QString::fromUtf8(cx::platform::Plist::toData(e))));
        updateSchedularPauseState();
    }
}

void CaldrixDaemonController::updateSchedularPauseState() {
    QString user;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        user = mSchedule.CurrentSchedulerUser;
    }
    if (!cx::isSafePathComponent(user)) return;
    const QString folder = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RootUserFolder")), {user});
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
    cx::platform::writeFileAtomically(folder + QStringLiteral("/pause.txt"), QByteArrayLiteral("0"), 0644);
}

// ---- running jobs ----

void CaldrixDaemonController::writeDaemonJobforUserofTypeofprofile(const QString& user, const QString& type,
                                                                   const QString& profile) {
    std::lock_guard<std::mutex> g(jLock);
    cx::core::RunningJobsRecord::setDaemonJob(tablePath("CurrentJobs"), user, type, profile);
}

void CaldrixDaemonController::OperationFinishedForUserofTypeatProfile(const QString& user, const QString& type,
                                                                      const QString& profile) {
    {
        std::lock_guard<std::mutex> g(jLock);
        cx::core::RunningJobsRecord::removeDaemonJob(tablePath("CurrentJobs"), user, type);
    }
    (void)profile;
}
