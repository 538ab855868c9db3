#include "daemon/core/JobSideServices.h"

#include "common/platform/Bundle.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QSet>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/NetworkReachability.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace cx::core {

namespace {

void appInterfaceTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(text, true);
}

void dedupTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, true); }

QString text(const QVariantMap& data, const char* key) { return data.value(QLatin1String(key)).toString(); }

QString homeOf(const QString& profile) {
    return cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile) : QString();
}

// A path-table key filled with a profile's home and an account user; "" for unsafe names.
QString homeUserPath(const char* key, const QString& profile, const QString& user) {
    const QString home = homeOf(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(user)) return {};
    return cx::PathRules::fillStandardized(TvLocalizedString(QLatin1String(key)), {home, user});
}

}  // namespace

JobSideServices::JobSideServices(CaldrixDaemonController& controller, Links links)
    : controller_(controller),
      links_(std::move(links)),
      dashboard_(links_.remote ? *links_.remote : serviceOrNone<IRemoteManagementServices>(nullptr)) {
    if (!links_.remote) links_.remote = &serviceOrNone<IRemoteManagementServices>(nullptr);
    if (!links_.scheduler) links_.scheduler = &serviceOrNone<ISchedulerServices>(nullptr);
    if (!links_.database) links_.database = &serviceOrNone<IBackupSetDatabaseServices>(nullptr);
    if (!links_.enumeration) links_.enumeration = &serviceOrNone<IEnumerationServices>(nullptr);
    SizeCalculationTriggers::Host host;
    host.consoleUserName = [&controller] { return controller.getConsoleUserName(); };
    host.homeOf = [](const QString& user) { return homeOf(user); };
    host.typeOfUser = [&controller](const QString& user) { return int(controller.registry().typeOfUser(user)); };
    host.checkDedupStatusFromPlist = [this, &controller] {
        return !links_.checkDedupStatusFromPlist ||
               links_.checkDedupStatusFromPlist(controller.account().gCaldrixUserName.get(),
                                                controller.getConsoleUserName());
    };
    sizes_ = std::make_unique<SizeCalculationTriggers>(std::move(host));
    olderPath_ = std::make_unique<OlderPathJobRequests>(controller, dashboard_, links_.olderPath);
    background_.setMaxThreadCount(2);
}

JobSideServices::~JobSideServices() { shutdown(); }

void JobSideServices::shutdown() {
    shutDown_ = true;
    watcher_.reset();
    uninstaller_.reset();
    background_.waitForDone();
}

void JobSideServices::waitForBackgroundWork() { background_.waitForDone(); }

void JobSideServices::addMessageHandlers(MessageHandlerRegistry& r) {
    using M = const IPCMessage&;
    using D = const QVariantMap&;
    r.add(cx::msg::StopSizeCalculation, [this](M, D) { StopSizeCalculationOfUIDisplay(); });
    r.add(cx::msg::CalculateSize, [this](M, D data) {
        CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(text(data, "caldrixUserName"));
    });
    r.add(cx::msg::BackupRestore, [this](M, D data) { olderPath_->checkForBackup(data); });
    r.add(cx::msg::DeleteOperation, [this](M, D data) { deleteFilesDB(data); });
    r.add(cx::msg::ExcludeChanged, [this](M, D data) { excludeSettingsChanged(data); });
    r.add(cx::msg::StopSync, [this](M, D data) {
        stopSyncForUserlogginProfileName(text(data, "caldrixUserName"), text(data, "profileName"));
    });
    r.add(cx::msg::StopAllChannel, [this](M, D data) {
        const QString user = text(data, "UserName");
        // The channels stop off the main thread; the caller does not wait.
        background_.start([remote = links_.remote, user] {
            remote->stopConnectedChannelForUser(user);
            remote->stopAdminChannelForUser(user);
        });
    });
}

void JobSideServices::startupStep(int step) {
    switch (step) {
    case 30:
        for (int kind : {int(SizeKindOnline), int(SizeKindLocal), int(SizeKindExpress)})
            sizes_->moveBackupSetPlistFilesToPath(sizes_->flagPath(kind));
        break;
    case 50:
        for (int kind : {int(SizeKindOnline), int(SizeKindLocal), int(SizeKindExpress)}) sizes_->reStartSizeCalacualtion(kind);
        break;
    case 59: constructNWReachablityObject(); break;
    case 67: startUninstallerWatcher(); break;
    case 70: moveCaldrixAppUninstaller(UninstallerSettings::fromPathTable(controller_.getConsoleUserName())); break;
    default: break;
    }
}

void JobSideServices::recalculateBackupSetSize(const QString& kind) {
    if (kind == QLatin1String("Local")) sizes_->localBackupSetDidChange();
    else if (kind == QLatin1String("LocalExpress")) sizes_->localExpressBackupSetDidChange();
    else sizes_->backupSetDidChange();
}

// ---------------------------------------------------------------- enumeration restart, cache skip

void JobSideServices::startEnumeration(const QVariantMap& data) {
    if (links_.startEnumeration) links_.startEnumeration(data);
    else unavailable("startEnumeration", {data});
}

QStringList JobSideServices::profilesOfUser(const QString& user) const {
    QStringList out;
    if (!cx::isSafePathComponent(user)) return out;
    QStringList profiles = controller_.console().homeDirProfile().values();
    profiles.sort();
    for (const QString& profile : profiles) {
        const QString home = homeOf(profile);
        if (home.isEmpty()) continue;
        const QString login = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LastUserLoginDetailsFilePath")), {home});
        if (login.isEmpty()) continue;
        const QVariantMap details = cx::platform::readUserPlist(login, profile).toMap();
        if (details.value(QStringLiteral("Username")).toString() == user) out << profile;
    }
    return out;
}

void JobSideServices::reStartEnumerationForUser(const QString& user) {
    for (const QString& profile : profilesOfUser(user)) {
        startEnumeration({{"Username", user}, {"Profile", profile}, {"BackupsetType", "Online"}});
        links_.scheduler->timerCallForInitilazeCDP({{"profileName", profile}, {"userName", user}});
    }
}

void JobSideServices::updateCacheDBSkipforProfile(const QString& user, const QString& profile) {
    ISchedulerServices& cdp = *links_.scheduler;
    if (!cdp.hasCDPController() || cdp.cdpControllerOwner() != std::make_pair(user, profile)) return;
    const QStringList old = cdp.cdpBackupSetArray();
    if (old.isEmpty()) return;
    const QString setPath = homeUserPath("BackupsetPath", profile, user);
    const QVariant set = setPath.isEmpty() ? QVariant() : cx::platform::readUserPlist(setPath, profile);
    QStringList now;
    for (const QVariant& v : set.toList()) now << v.toString();
    bool skip = now != old;
    if (skip)
        for (const QString& p : now)
            if (old.contains(p)) {
                skip = false;
                break;
            }
    if (links_.setShouldSkipCacheDBCheck) links_.setShouldSkipCacheDBCheck(skip);
    daemonTrace(QStringLiteral("Cache database check for %1 on %2: %3").arg(user, profile, skip ? "skipped" : "kept"));
    if (!skip && links_.checksumCreationStatus && links_.checksumCreationStatus(profile, user, QStringLiteral("Online")) == 2) {
        if (links_.copyMainDBToCacheDB) links_.copyMainDBToCacheDB(user, profile);
        else links_.database->copyMainDBToCacheDB(user, profile);
    }
}

// ---------------------------------------------------------------- full-disk access

QString JobSideServices::probeAccess(const QString& profile, bool anyError) {
    const QString home = homeOf(profile);
    if (home.isEmpty()) return anyError ? QStringLiteral("NO") : QStringLiteral("YES");
    const int fd = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (fd >= 0) {
        ::close(fd);
        return QStringLiteral("YES");
    }
    return anyError || err == EPERM ? QStringLiteral("NO") : QStringLiteral("YES");
}

void JobSideServices::CheckFullDiskAccessPermissionOfDaemon(const QVariantMap& data) {
    const QString user = text(data, "caldrixUserName");
    const QString profile = text(data, "profileName");
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: CheckFullDiskAccessPermissionOfDaemon"));
    appInterfaceTrace(QStringLiteral("Recived FullDiskAccess message in Daemon for User:%1 Profile:%2").arg(user, profile));
    const QString result = accessProbe(profile, false);
    const QJsonObject message{{"type", "FullDiskAccessCheck"}, {"data", QJsonObject{{"IsDaemonFullDiskAccess", result}}}};
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(message, 100, profile, user);
    controller_.sendDatatagtoProfileforUser(message, 100, profile, user);
    appInterfaceTrace(QStringLiteral("Sent FullDiskAccess message Daemon to Drive:%1").arg(result));

    const QString state = controller_.pathForApplicationFile(118);
    if (state.isEmpty()) return;
    auto write = [&state](const QString& granted, const QString& restarted) {
        QDir().mkpath(QFileInfo(state).absolutePath());
        cx::platform::Plist::writeFile(state, QVariantMap{{"isFDAGrantedForDaemon", granted}, {"isDaemonRestarted", restarted}},
                                       cx::platform::PlistFormat::Xml, 0644);
    };
    if (!QFileInfo::exists(state)) {
        write(result, QStringLiteral("YES"));
        appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: FDADaemonInfo.plist doesn't exist. Daemon will not Restart."));
        return;
    }
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: FDADaemonInfo.plist exist. It will check for FDA and restart Daemon"));
    bool ok = false;
    const QVariant earlier = cx::platform::Plist::readFile(state, &ok);
    if (!ok || earlier.typeId() != QMetaType::QVariantMap)
        appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: FDADaemonInfo.plist is no dictionary; taken as empty"));
    const QVariantMap before = earlier.toMap();
    const QString previous = before.value(QStringLiteral("isFDAGrantedForDaemon")).toString();
    // A state without the key counts as restarted: only a recorded "NO" restarts.
    const QString restarted = before.value(QStringLiteral("isDaemonRestarted"), QStringLiteral("YES")).toString();
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: previousFDAState: %1").arg(previous));
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: current isFullDiskAccess: %1").arg(result));
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: isDaemonRestarted: %1").arg(restarted));
    if (result == QLatin1String("YES") && restarted == QLatin1String("NO")) {
        write(QStringLiteral("YES"), QStringLiteral("YES"));
        appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: Daemon Restarted because isFullDiskAccess == %1 && isDaemonRestarted == %2.")
                              .arg(result, restarted));
        controller_.exitAfterStoppingWork(QStringLiteral("full disk access granted"));
        return;
    }
    const QString keep = result == QLatin1String("YES") ? restarted : QStringLiteral("NO");
    write(result, keep);
    appInterfaceTrace(QStringLiteral("FDA_DEV_LOG:: Daemon did not Restart because isFullDiskAccess == %1 && isDaemonRestarted == %2.")
                          .arg(result, keep));
}

void JobSideServices::senndFDAMessageToMonitor(const QVariantMap& data) {
    appInterfaceTrace(QStringLiteral("Recived FullDiskAccess message in Daemon"));
    const QString result = accessProbe(controller_.getConsoleUserName(), true);
    const QJsonObject message{{"type", "FDAMessage"}, {"data", QJsonObject{{"IsDaemonFullDiskAccess", result}}}};
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(message, 100, text(data, "profileName"),
                                                                           text(data, "caldrixUserName"));
    controller_.sendDatatagtoProfile(message, 48, std::nullopt);
    appInterfaceTrace(QStringLiteral("Sent FullDiskAccess message Daemon to Drive Monitor"));
}

void JobSideServices::stopSyncForUserlogginProfileName(const QString& user, const QString& profile) {
    for (const QString& other : profilesOfUser(user)) {
        if (other == profile) continue;
        controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
            QJsonObject{{"type", "StopSyncOnLogout"}, {"data", QJsonObject{{"UserName", user}, {"Profile", other}}}}, 100,
            other, user);
        daemonTrace(QStringLiteral("StopSync message sent to App on machine Delete from User : %1 profile: %2").arg(user, other));
    }
}

// ---------------------------------------------------------------- adoption and stops

void JobSideServices::stopAllOperationOnMachineAdoptforUser(const QString& user, const QString& deviceId,
                                                            bool isFromEngineOperation) {
    if (!cx::isSafePathComponent(user)) {
        daemonTrace(QStringLiteral("Adoption notice without a valid account user \"%1\"").arg(user));
        return;
    }
    const QString infoPath = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("DeviceInfoPath")), {user});
    const QString stored = cx::platform::Plist::readDictionary(infoPath).value(QStringLiteral("device_id")).toString();
    if (stored != deviceId) {
        daemonTrace(QStringLiteral("Device id doesn't match.Hence, not stopping channels"));
        return;
    }
    daemonTrace(QStringLiteral("Removing all channels since the device ID:%1 adopted for user : %2 ").arg(deviceId, user));
    background_.start([remote = links_.remote, user] {
        remote->stopConnectedChannelForUser(user);
        remote->stopAdminChannelForUser(user);
    });
    const QString status = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("MachineAdoptStatus")), {user});
    if (!status.isEmpty() && !QFileInfo::exists(status)) {
        QVariantMap record{{"IsMachineAdopted", "YES"}};
        if (isFromEngineOperation) record.insert(QStringLiteral("IsFromEngineOperation"), QStringLiteral("YES"));
        QDir().mkpath(QFileInfo(status).absolutePath());
        if (cx::platform::Plist::writeFile(status, record, cx::platform::PlistFormat::Xml, 0644))
            daemonTrace(QStringLiteral("MachineAdoptStatus file created for user : %1 ").arg(user));
        else
            daemonTrace(QStringLiteral("Could not write MachineAdoptStatus for user : %1").arg(user));
    }
    TvUtility::updateTrustInfoForUserwithValue(user, 0);
    links_.database->cancelAllServerDBDownloadOperationForUserName(user);
    controller_.sendDatatagtoProfileforUser(QJsonObject{{"type", "logoutOnAdopt"}, {"data", QJsonObject{{"UserName", user}}}},
                                            100, std::nullopt, user);
    daemonTrace(QStringLiteral("logoutOnAdopt message sent to App  for user : %1 ").arg(user));
}

void JobSideServices::stopOnGoingProcessForUserWithDetails(int operationType, const QString& profile, const QString& user) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(QStringLiteral("Stop current opertion"), true);
    controller_.stopOperationForOpDetailswithCancellationType(
        {{"operationType", operationType}, {"profileName", profile}, {"userName", user}}, EOperationCancellationGiveWay);
}

void JobSideServices::stopCDPControllerForUser(const QString& user) {
    if (links_.scheduler->hasCDPController() && links_.scheduler->cdpControllerOwner().first == user)
        links_.scheduler->stopCDPController();
}

void JobSideServices::ArchiveCleanupDBRecreationComplete(const QString& profile, const QString& user, bool ok) {
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
        QJsonObject{{"type", "ArchiveCleanupDBRecreationComplete"}, {"data", QJsonObject{{"isSuccessFull", ok}}}}, 0,
        profile, user);
    daemonTrace(QStringLiteral("ArchiveCleanupDBRecreationComplete"));
}

std::optional<QString> JobSideServices::convertDateFormatToUnix(const std::optional<QString>& value) {
    if (!value) return std::nullopt;
    QDateTime t = QDateTime::fromString(*value, QStringLiteral("MM-dd-yyyy HH:mm:ss"));
    if (!t.isValid()) return QStringLiteral("0");
    return QString::number(t.toSecsSinceEpoch());
}

// ---------------------------------------------------------------- backup-set database requests

QJsonObject JobSideServices::fileCountMessage(const QString& profile, const QString& user, const QString& backupType,
                                              bool deleteAction) const {
    QJsonObject data{{"profile", profile},
                     {"UserName", user},
                     {"fileCount", 0},
                     {"fileSize", TvUtility::formatedFileSizeAsString(0)},
                     {"backuptype", backupType}};
    if (deleteAction) data.insert(QStringLiteral("deleteAction"), QStringLiteral("deleteAction"));
    return QJsonObject{{"type", "UpdateFileCount"}, {"data", data}};
}

void JobSideServices::deleteFilesDB(const QVariantMap& request) {
    const QString profile = text(request, "Profile");
    const QString user = text(request, "UserName");
    const QString kind = text(request, "BackupsetType");
    QStringList deleted;
    for (const QVariant& v : request.value(QStringLiteral("Delete")).toList()) {
        const QString p = v.toString();
        if (p.isEmpty()) continue;
        // Only absolute, plain paths name selections of a set.
        if (!QDir::isAbsolutePath(p) || p.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
            daemonTrace(QStringLiteral("DeleteOperation: ignored the path \"%1\": not absolute").arg(p));
            continue;
        }
        deleted << p;
    }
    const QString setPath = homeUserPath(kind == QLatin1String("Online") ? "BackupsetPath" : "LocalBackupsetPath", profile, user);
    QStringList current;
    if (!setPath.isEmpty()) {
        QSet<QString> seen;
        for (const QVariant& v : cx::platform::readUserPlist(setPath, profile).toList())
            if (!seen.contains(v.toString())) {
                seen.insert(v.toString());
                current << v.toString();
            }
    }
    const bool idle = links_.enumeration->hasEnumerationController(profile, user, kind) &&
                      !links_.enumeration->isEnumerationInProgressForUserprofileNamebackupsetType(user, profile, kind);
    if (idle && !current.isEmpty() && links_.deleteSelections && !shutDown_) {
        background_.start([this, profile, user, kind, current, deleted] {
            const SelectionDeletion r = links_.deleteSelections(profile, user, kind, current, deleted);
            if (r == SelectionDeletion::Failed) {
                daemonTrace(QStringLiteral("DeleteOperation: the removed selections of %1 on %2 stay in the database").arg(user, profile));
                return;
            }
            if (r == SelectionDeletion::NoIdleEnumerator) {
                // A walk began meanwhile: the restart below covers the removal.
                QMetaObject::invokeMethod(&context_, [this, profile, user, kind] {
                    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
                        fileCountMessage(profile, user, QStringLiteral("Online"), true), 100, profile, user);
                    startEnumeration({{"Profile", profile}, {"UserName", user}, {"BackupsetType", kind}});
                });
                return;
            }
            isSeletedFolderDeleted_ = true;
            isDeleteAction_ = true;
            QThread::msleep(quint64(cx::platform::Clock::instance().scaledMs(deleteUpdateDelayMs)));
            if (shutDown_) return;
            updateFileDetailsClientuserNamebackupsetTypeandIsCDP(profile, user, kind, false);
        });
        return;
    }
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
        fileCountMessage(profile, user, QStringLiteral("Online"), true), 100, profile, user);
    startEnumeration(request);
}

void JobSideServices::updateFileDetailsClientuserNamebackupsetTypeandIsCDP(const QString& profile, const QString& user,
                                                                          const QString& backupType, bool isCDP) {
    if (isCDP) return;
    if (links_.checkDedupStatusFromPlist && !links_.checkDedupStatusFromPlist(user, profile)) return;
    isSeletedFolderDeleted_ = false;
    const bool deleteAction = isDeleteAction_.exchange(false);
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
        fileCountMessage(controller_.getConsoleUserName(), user, backupType, deleteAction), 100, profile, user);
}

void JobSideServices::sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(const QString& backupType,
                                                                                     const QString& profile,
                                                                                     const QString& user,
                                                                                     bool shouldStop, bool isDBUpdate) {
    const QString state = isDBUpdate ? QStringLiteral("dbCleaning") : shouldStop ? QStringLiteral("stop") : QStringLiteral("start");
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
        QJsonObject{{"type", "scanningStatus"},
                    {"data", QJsonObject{{"profile", profile}, {"UserName", user}, {"backuptype", backupType}, {"state", state}}}},
        100, profile, user);
    dedupTrace(QStringLiteral("Send scanning status : %1 User : %2 Profile : %3").arg(state, user, profile));
}

void JobSideServices::updateUI(const QVariantMap& request) {
    const QString profile = text(request, "profileName");
    const QString user = text(request, "caldrixUserName");
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
        fileCountMessage(profile, user, text(request, "BackupsetType"), false), 100, profile, user);
}

void JobSideServices::excludeSettingsChanged(const QVariantMap& request) {
    ISchedulerServices& cdp = *links_.scheduler;
    if (cdp.hasCDPController() && cdp.cdpControllerOwner().first == text(request, "UserName") && cdp.isCDPRunning())
        cdp.excludeChanged();
}

void JobSideServices::excludeSettingsChangesObservedForDedupUserFromRemote(const QVariantMap& details) {
    const QString user = text(details, "UserName");
    const QString profile = text(details, "Profile");
    updateCacheDBSkipforProfile(user, profile);
    links_.scheduler->changeBackupSetArray();
    QMetaObject::invokeMethod(&context_, [this, user, profile] {
        controller_.stopBackupAndRestartEnumerationAndBackupWithDetails(
            {{"userName", user}, {"profileName", profile}, {"cancelType", uint(EOperationCancellationExcludeChanged)}});
    });
}

QString JobSideServices::scheduleTimeString(const QDateTime& t, bool force24Hour) {
    if (force24Hour) return QLocale(QLocale::English, QLocale::UnitedStates).toString(t, QStringLiteral("MM/dd/yyyy HH:mm"));
    return QLocale::system().toString(t, QStringLiteral("MM/dd/yyyy hh:mm AP"));
}

QString JobSideServices::scheduleTimeString(const QDateTime& t) {
    return scheduleTimeString(t, TvUtility::is24HourFormatEnabledRoot());
}

// ---------------------------------------------------------------- uninstaller watcher

void JobSideServices::startUninstallerWatcher() {
    if (uninstaller_ || shutDown_) return;
    const UninstallerSettings settings = UninstallerSettings::fromPathTable(controller_.getConsoleUserName());
    if (settings.installFolder.isEmpty()) return;
    uninstaller_ = std::make_unique<UninstallerWatcher>(settings, [this, settings] {
        // Started on the main thread, once.
        QMetaObject::invokeMethod(&context_, [this, settings] { startUninstaller(settings, uninstallerLauncher); });
    });
    if (!uninstaller_->start()) daemonTrace(QStringLiteral("The uninstaller watcher could not watch %1").arg(settings.installFolder));
}

bool JobSideServices::executeUninstallerScript(const QString& scriptName, bool cleanUninstall) {
    const QString script = cx::platform::Bundle::mainBundle().pathForResource(scriptName, QStringLiteral("sh"));
    const UninstallerSettings settings = UninstallerSettings::fromPathTable(controller_.getConsoleUserName());
    if (!cx::core::executeUninstallerScript(settings, script, cleanUninstall, uninstallScriptRunner)) return false;
    controller_.exitAfterStoppingWork(QStringLiteral("uninstall script"));
    return true;
}

// ---------------------------------------------------------------- network reachability

void JobSideServices::constructNWReachablityObject() {
    if (watcher_ || shutDown_) return;
    auto probe = links_.reachabilityProbe;
    if (!probe) {
        const QString url = cx::foundation::reachabilityPageURL();
        probe = [url](int wakeFd) { return cx::platform::NetworkReachabilityWatcher::probeHostOfUrl(url, wakeFd); };
    }
    // Posted on the main thread, as the system's callback would be; nothing once these services are gone.
    QPointer<QObject> guard(&context_);
    watcher_ = std::make_unique<cx::platform::NetworkReachabilityWatcher>(
        std::move(probe),
        [guard](bool reachable) {
            if (!guard) return;
            QMetaObject::invokeMethod(guard.data(), [reachable] {
                cx::platform::NotificationCenter::defaultCenter().postNotification(
                    QStringLiteral("NetworkReachability"), QVariantMap{{QStringLiteral("Rechability"), reachable}});
            });
        });
    watcher_->start(true);
}

}  // namespace cx::core
