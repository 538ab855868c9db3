// Start-up in its fixed order, the clean-ups it runs, the records it keeps,
// the language it sets and the small queries other parts ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "common/SafeNames.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/RunningJobsRecord.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/LocalizedBundle.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Text.h"
#include "daemon/foundation/TvUtility+Volumes.h"

using cx::core::daemonTrace;

namespace {

TvBackupProgressLogger* logger() { return TvBackupProgressLogger::progressLogger(); }
void appInterfaceTrace(const QString& t, bool flush = true) { logger()->logAppInterfaceTraceflush(t, flush); }

QString tablePath(const char* key) { return cx::PathRules::standardize(TvLocalizedString(QLatin1String(key))); }

bool writeText(const QString& path, const QString& text, int mode = 0644) {
    return !path.isEmpty() && cx::platform::writeFileAtomically(path, text.toUtf8(), mode);
}

}  // namespace

void CaldrixDaemonController::awakeFromNib() {
    mStartup.cleanupFileIndex = 0;                                        // 1
    setInitialAppLanguage();                                              // 2
    mMachine.isBatteryPresent = TvUtility::isLaptopDevice();              // 3
    fullDiskAccessProbe();                                                // 4
    writeDaemonHelperLaunchTimeIntoLog();                                 // 6
    machineIdentifierCheck();                                             // 7
    loadAppFilePath();                                                    // 8
    removeThinClientDetailsPlist();                                       // 9
    for (const QString& folder : {mPaths.applicationFilePathRoot, mPaths.applicationFilePathLogsFolder})
        if (!folder.isEmpty()) cx::core::makeFolderPath(folder);
    mScheduler->checkForApplicationSupportFolders();
    mScheduler->cleanupLogFiles();
    truncateSessionLogs();
    const QString start = QStringLiteral("------Start of awakeFromNib: Daemon start--------");  // 10
    logger()->logDaemonTraceflush(start, true);
    logger()->logRemoteTraceflush(start, true);
    logger()->logInteractiveTraceflush(start, true);
    logger()->logDedupTraceflush(start, true);
    if (!mStartup.machineIdMessage.isEmpty()) {                           // 11
        const QString& m = mStartup.machineIdMessage;
        logger()->logDaemonTraceflush(m, true);
        logger()->logRemoteTraceflush(m, true);
        logger()->logInteractiveTraceflush(m, true);
        logger()->logDedupTraceflush(m, true);
        appInterfaceTrace(m);
    }
    const QVariantMap unlock = cx::platform::Plist::readDictionary(tablePath("UnLockStatus"));  // 12
    if (unlock.value(QStringLiteral("status")).toBool()) {
        mMachine.keyChainUnlockEnabled = true;
        appInterfaceTrace(QStringLiteral("Daemon:KEY CHAIN UNLOCK Enabled"));
    }
    mMachine.isMachineAwake = true;                                       // 13
    mMachine.shouldUseWebSocketConnectionForDBReadWrite = true;
    bool probeNetwork = false;
    {                                                                     // 14
        const QDateTime last = cx::platform::Plist::readDictionary(tablePath("RemoteLoginCount"))
                                   .value(QStringLiteral("lastTimeDaemonStarted"))
                                   .toDateTime();
        const qint64 seconds = last.isValid() ? last.secsTo(cx::platform::Clock::instance().now()) : -1;
        if (seconds >= 0 && seconds < 301) mMachine.isNetworkRechable = true;
        else probeNetwork = true;
    }
    mAccount.lastUser.clear();                                            // 15
    mCoordinator->setDaemonController(this);                              // 16
    writeReatinOperationFile();
    getMacUsers();                                                        // 17
    {                                                                     // 18
        std::lock_guard<std::mutex> g(jLock);
        const QString jobs = tablePath("CurrentJobs");
        bool ok = false;
        const QVariantMap record = cx::platform::Plist::readDictionary(jobs, &ok);
        const bool any = cx::core::RunningJobsRecord::hasEntries(record);
        if (ok && any)
            logger()->logInteractiveTraceflush(
                QStringLiteral("------Daemon quit during operation in progress : %1--------")
                    .arg(QString::fromUtf8(cx::platform::Plist::toData(record))),
                true);
        if (!jobs.isEmpty()) QFile::remove(jobs);
    }
    deleteAPICallInfoFile();                                              // 19
    mStartup.mOperationTypeDict = QVariantMap{                            // 20
        {"Backup", "1"}, {"Scheduled Backup", "2"}, {"Online restore", "3"}, {"Search", "4"}, {"Online Delete", "5"},
        {"Rename", "6"}, {"Continuous Backup", "7"}, {"Archive Cleanup", "8"}, {"PutBack", "9"},
        {"Periodic Cleanup", "10"}, {"Local backup", "13"}, {"Local Scheduled Backup", "14"},
        {"Local restore", "15"}, {"Local Delete", "16"}, {"Express backup", "19"},
        {"Express Scheduled Backup", "20"}, {"Express restore", "21"}, {"Express Delete", "22"},
        {"Network and external drive backup", "23"}, {"Network and external drive scheduled backup", "24"}};
    initializeTCPServer();                                                // 21
    // The probe may wait on the network; start-up does not. It starts once the
    // listener exists, so Qt's network state is set up by this thread alone.
    if (probeNetwork) runTask([this] { mMachine.isNetworkRechable = TvUtility::isActiveInternetAvailable(); });
    // 23: published for callbacks that have no object of their own.
    publishSharedObj();
    CxUserUtility::updateUserProfileVulnerableKeys(QString());            // 26
    mStartup.kSizeCalculation = 9999999999999ULL;                         // 27
    mScheduler->killPreviousTarvexSchRsyncExcutables();                   // 28
    daemonTrace(QStringLiteral("cleanupLogFiles1"));
    mStartup.lastLoginDetailsPath = pathForApplicationFile(34);           // 29
    mAccount.lastLoginDetails = cx::platform::Plist::readDictionary(mStartup.lastLoginDetailsPath);
    if (onStartupStep) onStartupStep(30);
    mConsole.setMConsoleUserName(getConsoleUserName());                   // 31
    mScheduler->startScheduler();                                         // 32
    mSchedule.mIsShuttingDown = false;                                    // 33
    setMIsRunning(false);
    mSchedule.mISCDPBackupRunning = false;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        mSchedule.mSchedulerState = QStringLiteral("0");
    }
    monitorVolumes();                                                     // 34
    const QString consoleHome = cx::platform::UserDatabase::homeDirectory(getConsoleUserName());
    if (!consoleHome.isEmpty()) writeUserHomePath(consoleHome);           // 35
    writeText(mPaths.applicationFilePathSchedulerState, QStringLiteral("0"));  // 36
    startTimerThreads();                                                  // 37, 39, 44, 45
    mScheduler->cleanExecutables();                                       // 43
    if (onStartupStep) onStartupStep(50);
    mHandlers->deleteProcessFilesForAllAccounts();                        // 51
    ConsoleUserDetector();                                                // 52
    deleteTempFolders();                                                  // 53
    writeText(tablePath("LocalBackupUsedSpace"),                          // 55
              cx::platform::Clock::instance().now().toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")));
    mStartup.mFileExtensions = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",  // 56
                                "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
    handlePermissionIssue();                                              // 57
    StartEnumerationForDedupAccounts();
    if (onStartupStep) onStartupStep(59);
    if (const QString admin = tablePath("AdminConsoleLog"); !admin.isEmpty()) QFile::remove(admin);  // 62
    mCoreFlags.isBackupSetModified = false;                               // 64
    if (const QString old = pathForApplicationFile(29); !old.isEmpty()) QFile::remove(old);
    mStartup.tempPeriodicCleanupFilePath.clear();
    mStartup.filePendingForDelete = 0;
    mCoreFlags.backupWillRestart = false;
    mScheduler->checkForApplicationSupportFolders();                      // 65
    updateSchedularPauseState();
    {                                                                     // 66
        QString profile = getConsoleUserName();
        daemonTrace(QStringLiteral("Initialize CDP for userName:%1 profile:%2").arg(mAccount.gCaldrixUserName.get(), profile));
        if (mAccount.gCaldrixUserName.get().isEmpty()) {
            const QString name = mAccount.lastLoginDetails.value(QStringLiteral("Username")).toString();
            if (!name.isEmpty()) {
                mAccount.gCaldrixUserName.set(name);
                daemonTrace(QStringLiteral("Last User Name Not found hence re-assigning : userName:%1").arg(name));
            } else {
                daemonTrace(QStringLiteral("Last Logged In UserName not found for the CDP initialization"));
            }
        }
        if (mAccount.gCaldrixUserName.get().isEmpty() || profile.isEmpty()) {
            profile = getLastLoggedInProfileName();
            const QString name =
                cx::platform::readUserPlist(fillHome(QStringLiteral("LastUserLoginDetailsFilePath"), profile), profile)
                    .toMap()
                    .value(QStringLiteral("Username"))
                    .toString();
            if (!name.isEmpty()) {
                mAccount.gCaldrixUserName.set(name);
                daemonTrace(QStringLiteral("Last User Name Not found hence re-assigning from lastLoggedInProfileName.txt "
                                           "file userName:%1 with ProfileName:%2")
                                .arg(name, profile));
            } else {
                daemonTrace(QStringLiteral("Last Logged In UserName not found for the CDP initialization with the Text File"));
            }
        }
        mScheduler->initializeCDPControllerForUserforProfile(mAccount.gCaldrixUserName.get(), profile);
        daemonTrace(QStringLiteral("initializeCDPControllerForUser from awakefromnib"));
    }
    if (onStartupStep) onStartupStep(67);
    if (onStartupStep) onStartupStep(70);  // before the end trace: nothing waits between it and 72
    daemonTrace(QStringLiteral("End of awakeFromNib : Daemon"));          // 68
    receivedDaemonTerminationNotification();                              // 72
}

void CaldrixDaemonController::loadAppFilePath() {
    mPaths.applicationFilePathSchedulerProgress = pathForApplicationFile(63);
    mPaths.applicationFilePathDaemonPreference = pathForApplicationFile(4);
    mPaths.applicationFilePathLogoutState = pathForApplicationFile(88);
    mPaths.applicationFilePathRoot = pathForApplicationFile(2);
    mPaths.applicationFilePathLogsFolder = pathForApplicationFile(40);
    mPaths.applicationFilePathSchedulerState = pathForApplicationFile(77);
    mPaths.applicationFilePathUninstall = pathForApplicationFile(64);
    mPaths.applicationFilePathSchedulerSettings = pathForApplicationFile(76);
    mPaths.applicationFilePathStatus = pathForApplicationFile(20);
    mPaths.applicationFilePathLDBFolder = pathForApplicationFile(78);
    mPaths.applicationFilePathLDBBGFile = pathForApplicationFile(82);
    mPaths.applicationFilePathMultiplePCState = pathForApplicationFile(21);
}

void CaldrixDaemonController::getMacUsers() {
    QHash<QString, QString> map;
    for (const auto& u : cx::platform::UserDatabase::humanUsers()) {
        if (u.name.startsWith(QLatin1Char('_')) || u.name == QLatin1String("nobody") || u.name == QLatin1String("root") ||
            u.name == QLatin1String("daemon") || u.home.isEmpty())
            continue;
        map.insert(u.home, u.name);
    }
    mConsole.setHomeDirProfile(std::move(map));
}

QString CaldrixDaemonController::getLastLoggedInProfileName() const {
    const QString path = tablePath("LastLoggedInProfileName");
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        appInterfaceTrace(QStringLiteral("LastLoggedInProfileName.TXT not found"));
        return {};
    }
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')).last();
}

void CaldrixDaemonController::writeDaemonHelperLaunchTimeIntoLog() {
    // No helper job with a calendar start on this system.
    appInterfaceTrace(QStringLiteral("Helper tool start time: %1:%2").arg(0).arg(0), false);
}

void CaldrixDaemonController::fullDiskAccessProbe() {
    const QString state = pathForApplicationFile(118);
    if (state.isEmpty() || QFileInfo::exists(state)) return;
    // No privacy database here: listing the console user's home answers.
    QString answer = QStringLiteral("YES");
    const QString home = cx::platform::UserDatabase::homeDirectory(getConsoleUserName());
    if (!home.isEmpty()) {
        const int fd = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EPERM) answer = QStringLiteral("NO");
        if (fd >= 0) ::close(fd);
    }
    cx::core::makeFolderPath(QFileInfo(state).absolutePath());
    cx::platform::Plist::writeFile(state, QVariantMap{{"isFDAGrantedForDaemon", answer}, {"isDaemonRestarted", answer}},
                                   cx::platform::PlistFormat::Xml, 0644);
}

void CaldrixDaemonController::machineIdentifierCheck() {
    if (!TvUtility::machineIDForNullCheck().contains(QLatin1String("null"))) return;
    daemonTrace(QStringLiteral("MacSerial number issue found"));
    const QString path = tablePath("RootMachineInfoPath");
    const QString stored = cx::platform::Plist::readDictionary(path).value(QStringLiteral("machineId")).toString();
    if (!stored.isEmpty()) {
        mStartup.machineIdMessage = QStringLiteral("Read: %1 handling mac serial number issue").arg(stored);
        return;
    }
    const QString made = TvUtility::randomStringOfLength(32);
    cx::core::makeFolderPath(QFileInfo(path).absolutePath());
    cx::platform::Plist::writeFile(path, QVariantMap{{"machineId", made}}, cx::platform::PlistFormat::Xml, 0644);
    mStartup.machineIdMessage = QStringLiteral("Write: %1 handling mac serial number issue").arg(made);
}

void CaldrixDaemonController::writeReatinOperationFile() {
    const QString path = tablePath("RetainDetailsFile");
    if (path.isEmpty() || QFileInfo::exists(path)) return;
    cx::core::makeFolderPath(QFileInfo(path).absolutePath());
    cx::platform::Plist::writeFile(path, QVariantMap{{"ShouldRetainLogs", "0"}, {"ShouldRetainCoreOperationFiles", "0"}},
                                   cx::platform::PlistFormat::Xml, 0644);
}

// ---- clean-ups ----

void CaldrixDaemonController::removeThinClientDetailsPlist() {
    if (const QString p = pathForApplicationFile(35); !p.isEmpty()) QFile::remove(p);
}

void CaldrixDaemonController::truncateSessionLogs() {
    if (TvUtility::shouldRetainLogs()) return;
    for (const char* key : {"InteractiveSessionLog", "OperationTraceFilePath", "SyncInteractiveSessionLogFilePath",
                            "DaemonTraceFilePath", "DeduplicationTraceFilePath", "InteractiveTraceFilePath",
                            "AppInterfaceTraceFilePath", "ScheduledBackupLog", "MonitorTraceFilePath",
                            "ScheduleTraceFilePath"}) {
        const QString path = TvLocalizedString(QLatin1String(key));
        QFile f(path);
        if (path.isEmpty() || !f.exists() || f.size() <= 512000) continue;
        if (!f.open(QIODevice::ReadWrite)) continue;
        f.seek(f.size() - 51200);
        const QByteArray tail = f.read(51200);
        f.seek(0);
        f.write(tail);
        f.resize(tail.size());
    }
}

void CaldrixDaemonController::deleteAPICallInfoFile() {
    const auto profiles = mConsole.homeDirProfile();
    for (auto it = profiles.cbegin(); it != profiles.cend(); ++it) {
        const QString user = cx::platform::readUserPlist(
                                 cx::PathRules::fillStandardized(TvLocalizedString("LastUserLoginDetailsFilePath"), {it.key()}), it.value())
                                 .toMap()
                                 .value(QStringLiteral("Username"))
                                 .toString();
        if (!cx::isSafePathComponent(user)) continue;
        const QString info = cx::PathRules::fillStandardized(TvLocalizedString("UserGroupCallInfo"), {it.key(), user});
        if (QFileInfo(info).isFile() || QFileInfo(info).isSymLink()) QFile::remove(info);
    }
}

void CaldrixDaemonController::deleteTempFolders() {
    const QString user = mAccount.lastLoginDetails.value(QStringLiteral("Username")).toString();
    if (!cx::isSafePathComponent(user)) return;
    const QString folder = cx::PathRules::fillStandardized(TvLocalizedString("ThumbFolderPath"), {user});
    if (folder.isEmpty()) return;
    // The folder may belong to the user: everything is removed relative to its
    // descriptor, without following a link and without leaving it.
    const int fd = cx::platform::openFolderNoFollow(folder);
    if (fd < 0) return;
    for (const QByteArray& name : cx::platform::entryNamesAt(fd)) {
        if (!name.contains("Thumbs_")) continue;
        if (!cx::platform::removeTreeAt(fd, name).ok)
            daemonTrace(QStringLiteral("Could not remove all of %1/%2").arg(folder, QFile::decodeName(name)));
    }
    ::close(fd);
}

void CaldrixDaemonController::handlePermissionIssue() {
    const QString relative = TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"));
    const auto profiles = mConsole.homeDirProfile();
    for (auto it = profiles.cbegin(); it != profiles.cend(); ++it) {
        const QString folder = cx::PathRules::joinToHome(it.key(), relative);
        // One descriptor from the check to the last change: the folder sits in
        // the user's home, where a link could be swapped in after a check by path.
        const int fd = folder.isEmpty() ? -1 : cx::platform::openFolderNoFollow(folder);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (!folder.isEmpty() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                daemonTrace(QStringLiteral("Error:stat check failed for path %1").arg(folder));
            if (fd >= 0) ::close(fd);
            continue;
        }
        if (st.st_uid != 0) {
            daemonTrace(QStringLiteral("Success:Current owner is not System %1").arg(folder));
            ::close(fd);
            continue;
        }
        const auto rec = cx::platform::UserDatabase::byName(it.value());
        if (!rec) {
            ::close(fd);
            continue;
        }
        daemonTrace((::fchmod(fd, 0755) == 0 ? QStringLiteral("Success:Permission handled for path %1")
                                             : QStringLiteral("Error:Permission handled for path %1"))
                        .arg(folder));
        // The user's own group in place of "staff".
        const bool ok = ::fchown(fd, rec->uid, rec->gid) == 0 && cx::platform::chownTreeAt(fd, rec->uid, rec->gid).ok;
        ::close(fd);
        daemonTrace((ok ? QStringLiteral("Success:Owner Permission handled for path %1")
                        : QStringLiteral("Error:Owner Permission handled for path %1"))
                        .arg(folder));
    }
}

void CaldrixDaemonController::StartEnumerationForDedupAccounts() {
    const QString relative = TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"));
    const QString loginName = QFileInfo(TvLocalizedString(QStringLiteral("LastUserLoginDetailsFilePath"))).fileName();
    const auto profiles = mConsole.homeDirProfile();
    for (auto it = profiles.cbegin(); it != profiles.cend(); ++it) {
        const QString login = cx::PathRules::joinToHome(it.key(), relative) + QLatin1Char('/') + loginName;
        if (!QFileInfo::exists(login)) continue;
        const QVariantMap d = cx::platform::readUserPlist(login, it.value()).toMap();
        const QString user = d.value(QStringLiteral("Username")).toString();
        if (!d.value(QStringLiteral("isZeb")).toBool() || user.isEmpty() || !mUserDS->isDedupServerForUserName(user)) continue;
        mHandlers->startEnumeration(QVariantMap{{"Username", user}, {"Profile", it.value()}, {"BackupsetType", "Online"}});
    }
}

// ---- records ----

void CaldrixDaemonController::writeUserHomePath(const QString& home) {
    if (mPaths.applicationFilePathRoot.isEmpty()) return;
    writeText(mPaths.applicationFilePathRoot + QStringLiteral("/userhomePath.txt"), home, 0644);
}

QString CaldrixDaemonController::userHomeDirectory() const {
    QFile f(mPaths.applicationFilePathRoot + QStringLiteral("/userhomePath.txt"));
    if (mPaths.applicationFilePathRoot.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// ---- language ----

void CaldrixDaemonController::setInitialAppLanguage() {
    QString home = cx::platform::UserDatabase::homeDirectory(getConsoleUserName());
    if (home.isEmpty()) home = QDir::homePath();
    auto* manager = LanguageManager::sharedManager();
    QString code;
    const QVariant prefs =
        cx::platform::readUserPlist(cx::PathRules::fillStandardized(TvLocalizedString("ApplicationPrefLangFilePath"), {home}),
                                    getConsoleUserName());
    const QVariant list = prefs.toMap().value(QStringLiteral("AppleLanguages"));
    if (prefs.typeId() == QMetaType::QVariantMap && list.typeId() == QMetaType::QVariantList && !list.toList().isEmpty()) {
        const QString base = manager->baseCodeFromIdentifier(list.toList().first().toString());
        if (!base.isEmpty() && manager->isLanguageSupported(base)) code = base;
    }
    if (code.isEmpty()) {
        const QString support = cx::PathRules::joinToHome(home, TvLocalizedString("ApplicationSupportFolderPath"));
        const QString system = LocalizedBundle::getSystemPrimaryLanguageCode();
        code = (!QFileInfo::exists(support) && manager->isLanguageSupported(system)) ? manager->baseCodeFromIdentifier(system)
                                                                                  : QStringLiteral("en");
    }
    LocalizedBundle::forceLanguage(code);
}

QString CaldrixDaemonController::loadLanguageString(const QString& key) const { return ::loadLanguageString(key); }

// ---- queries ----

QString CaldrixDaemonController::getConsoleUserName() const { return TvUtility::getConsoleUserName(); }

QString CaldrixDaemonController::profileNameForConsole() const {
    const QString now = cx::platform::ConsoleUser::current();
    return now.isEmpty() ? TvUtility::lastConsoleUserName() : now;
}

QString CaldrixDaemonController::consoleUserNameformultipleprofileName() const {
    // A logged-in session of the console user is what the login records show.
    const QString present = mConsole.mConsoleUserName();
    return !present.isEmpty() && present == cx::platform::ConsoleUser::current() ? present : QString();
}

bool CaldrixDaemonController::validateUser(const QVariantMap& d) {
    if (d.contains(QStringLiteral("ParentAccount"))) return true;
    const QString plan = d.value(QStringLiteral("Plan")).toString();
    if (plan == QLatin1String("Unpaid")) return !d.value(QStringLiteral("planspecial")).toString().isEmpty();
    return plan != QLatin1String("Personal");
}

bool CaldrixDaemonController::isSupportedFileType(const QString& path) const {
    const QString ext = QFileInfo(path).suffix().toLower();
    return !ext.isEmpty() && mStartup.mFileExtensions.contains(ext);
}
