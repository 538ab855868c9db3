#include "daemon/oplogs/CaldrixOperationLogsController.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>

#include "common/MessageTypes.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/CaldrixScheduleLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/LogText.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "daemon/operations/CaldrixOperationLanguage.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using cx::activitylog::Record;
using cx::platform::Clock;
using cx::platform::Plist;

namespace cx::oplogs {

namespace {

constexpr int kBufferLimit = 51199;
const QString kSessionTimeFormat = QStringLiteral("MM-dd-yyyy HH:mm:ss");

QString nowText(const QString& pattern) { return Clock::instance().now().toString(pattern); }

// RFC 3875 set and everything a URL cannot hold, as %XX.
QString percentEncoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArray(), QByteArray("~,!'\"();:@&=+$/?%#[]{}<>^ ")));
}

quint64 u64(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toULongLong(); }

cx::activitylog::WriteOptions privateFiles() {
    cx::activitylog::WriteOptions o;
    o.fileMode = 0600;
    o.folderMode = 0700;
    return o;
}

}  // namespace

qint64 operationCodeFor(int detailed, int type, int start) {
    if (detailed == 1 && start == 0) return 23;
    if (detailed == 1 && start == 1) return 24;
    if (type == 0 && (start == 0 || start == 3)) return 1;
    if (type == 0 && start == 1) return 2;
    if (type == 2 && start == 0) return 3;
    if (detailed == 10 && start == 0) return 19;
    if (detailed == 10 && start == 1) return 20;
    if (type == 1 && start == 0) return 13;
    if ((detailed == 13 || detailed == 14) && start == 0) return 21;
    if (type == 3 && start == 0) return 15;
    if (type == 2 && start == 1) return 11;
    if (type == 1 && start == 1) return 14;
    if (start == 2) return 7;
    return 12;
}

QString getOpName(qint64 code) {
    static const char* const kNames[] = {nullptr,
                                         "Online backup",
                                         "Online scheduled backup",
                                         "Online restore",
                                         "Search",
                                         "Online delete",
                                         "Rename",
                                         "Continuous backup",
                                         "Archive cleanup",
                                         "PutBack",
                                         "Periodic cleanup",
                                         "Schedule restore",
                                         "Sync",
                                         "Local backup",
                                         "Local scheduled backup",
                                         "Local restore",
                                         "Local delete",
                                         nullptr,
                                         nullptr,
                                         "Express backup",
                                         "Express scheduled backup",
                                         "Express restore",
                                         "Express delete",
                                         "Network and external drive backup",
                                         "Network and external drive scheduled Backup"};
    if (code < 0 || code >= qint64(std::size(kNames)) || !kNames[code]) return QString();
    return QString::fromLatin1(kNames[code]);
}

CaldrixOperationLogsController::CaldrixOperationLogsController()
    : tr_([](const QString& e) { return cx::operations::operationLanguageString(e); }),
      online_(std::make_unique<ClientOnlineLogController>()),
      schLogs_(std::make_unique<CaldrixScheduleLogsController>()) {}

CaldrixOperationLogsController::~CaldrixOperationLogsController() = default;

void CaldrixOperationLogsController::setOperationContext(const CaldrixOperationLogsContext& context) { ctx_ = context; }

template <typename F>
auto CaldrixOperationLogsController::asProfileUser(F&& f) const {
    // Files in the profile's home are written with the profile user's identity.
    cx::core::ScopedUserFileAccess scope(data_.profile);
    cx::core::FsIdentityGuard identity;
    return f();
}

bool CaldrixOperationLogsController::isCDP() const { return startType() == 2; }
int CaldrixOperationLogsController::opType() const { return ctx_.opData ? ctx_.opData->operationType() : 0; }
int CaldrixOperationLogsController::startType() const { return ctx_.opData ? ctx_.opData->operationStartType() : 0; }

QString CaldrixOperationLogsController::home() const { return cx::platform::UserDatabase::homeDirectory(data_.profile); }

QString CaldrixOperationLogsController::userPath(const QString& key) const {
    const QString h = home();
    return h.isEmpty() ? QString() : cx::operations::tablePath(key, {h, user_});
}

QVariant CaldrixOperationLogsController::readUserPlistAt(const QString& path) const {
    if (path.isEmpty()) return {};
    bool ok = false;
    const QVariant v = cx::platform::readUserPlist(path, data_.profile, &ok);
    return ok ? v : QVariant();
}

QString CaldrixOperationLogsController::sessionLogsFolder() const {
    if (!sessionLogsFolder_.isEmpty()) return sessionLogsFolder_;
    const QString h = home();
    return h.isEmpty() ? QString() : cx::operations::tablePath(QStringLiteral("SessionLogsNewFolderPath"), {h});
}

void CaldrixOperationLogsController::writeTrace(const QString& text) {
    {
        std::lock_guard g(stateMutex_);
        trace_ << text;
    }
    const QString name = ctx_.opData ? ctx_.opData->operationNameForTrace() : QString();
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(QStringLiteral("[%1] %2 ").arg(name, text), false);
}

QStringList CaldrixOperationLogsController::traceLines() const {
    std::lock_guard g(stateMutex_);
    return trace_;
}

QVariantMap CaldrixOperationLogsController::tmpDict() const {
    std::lock_guard g(stateMutex_);
    return tmpDict_;
}

// ---------------------------------------------------------------- set-up

void CaldrixOperationLogsController::initializeLogsInfoWithUserDataprofileandOpdata(const QString& user,
                                                                                     const QString& profile,
                                                                                     const QVariantMap& opData) {
    dataSet_.clear();
    const QVariantMap restoreSet = opData.value("restoreSetDictionary").toMap();
    if (!restoreSet.isEmpty()) dataSet_ = restoreSet.keys();
    user_ = ctx_.user && !ctx_.user->userName().isEmpty() ? ctx_.user->userName() : user;
    data_.profile = profile;
    data_.startTime = nowText(kSessionTimeFormat).toUpper();
    if (opData.contains("scheduledTime") && opData.value("scheduledTime").isValid())
        data_.scheduledTime = opData.value("scheduledTime").toString();
    data_.status = QStringLiteral("In Progress");
    setOperationDetails();
    if (opType() == 0 || opType() == 2) initializeDesktopBackupReport();
}

void CaldrixOperationLogsController::setOperationDetails() {
    const CaldrixOperationDataModel* d = ctx_.opData.get();
    const int type = opType(), detailed = d ? d->operationDetailedType() : 0, start = startType();
    // Location.
    data_.opLocation.clear();
    data_.locationType.clear();
    if (type == 2 || type == 3) {
        data_.opLocation = d ? d->restoreDestinationPath() : QString();
        data_.locationType = QStringLiteral("restore location");
    } else if (type == 1) {
        QString folder = d ? d->localBackupDrivePath() : QString();
        const QString ldb = cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {folder, user_});
        if (!ldb.isEmpty()) folder = QFileInfo(ldb).path();
        const QString last = ctx_.user ? (ctx_.user->serverRoot().isEmpty() ? ctx_.user->mpcName() : ctx_.user->serverRoot())
                                       : QString();
        data_.opLocation = folder.isEmpty() ? QString() : folder + u'/' + last;
        data_.locationType = QStringLiteral("device");
    } else if (type == 0) {
        data_.opLocation = ctx_.user ? ctx_.user->mpcName() : QString();
        data_.locationType = QStringLiteral("account");
    }
    // Type name and verb.
    if (type == 0 || type == 1) {
        data_.operationTypeName = QStringLiteral("Backup");
        data_.opName = QStringLiteral("backed up");
    } else if (type == 2 || type == 3) {
        data_.operationTypeName = QStringLiteral("Restore");
        data_.opName = QStringLiteral("Restored");
    } else {
        data_.operationTypeName.clear();
        data_.opName.clear();
    }
    data_.opCode = operationCodeFor(detailed, type, start);
    // Detail name and set content.
    QStringList set;
    auto arrayAt = [&](const char* key) {
        QStringList out;
        for (const QVariant& v : readUserPlistAt(userPath(QLatin1String(key))).toList()) out << v.toString();
        return out;
    };
    auto keysAt = [&](const char* key) { return readUserPlistAt(userPath(QLatin1String(key))).toMap().keys(); };
    if (detailed == 0) {
        data_.operationDetailName = QStringLiteral("Online backup");
        set = arrayAt("BackupsetPath");
    } else if (detailed == 8 || detailed == 9) {
        data_.operationDetailName = QStringLiteral("Local backup");
        set = arrayAt("LocalBackupsetPath");
    } else if (detailed == 10) {
        data_.operationDetailName = QStringLiteral("Caldrix Express backup");
        set = arrayAt("LocalExpressBackupsetPath");
    } else if (detailed == 1) {
        data_.operationDetailName = QStringLiteral("Network and external drive backup");
        set = arrayAt("NetworkBackupsetPath");
    } else if (type == 2) {
        data_.operationDetailName = QStringLiteral("Online restore");
        if (detailed == 3 && (ctx_.user && ctx_.user->serverType() != 0 || (d && d->trashRestoreType() == 1)))
            set = keysAt("RestoresetPathTS");
        else if (detailed == 5)
            set = keysAt("RestoresetPathSnapShot");
        else
            set = !dataSet_.isEmpty() ? dataSet_ : keysAt("RestoresetPath");
    } else if (type == 3) {
        const bool express = detailed == 13 || detailed == 14;
        data_.operationDetailName = express ? QStringLiteral("Caldrix Express restore") : QStringLiteral("Local restore");
        if (!dataSet_.isEmpty()) {
            set = dataSet_;
        } else {
            const QString drive = d ? QFileInfo(d->localBackupDrivePath()).fileName() : QString();
            set = readUserPlistAt(userPath(express ? QStringLiteral("ExpressRestoresetPath") : QStringLiteral("LocalRestoresetPath")))
                      .toMap()
                      .value(drive)
                      .toMap()
                      .keys();
        }
    } else {
        data_.operationDetailName = tr(QStringLiteral("Online backup"));
    }
    for (QString& p : set)
        if (!p.startsWith(u'/')) p.prepend(u'/');
    data_.dataSetcontent = set.join(u'\n');
    // Start-type texts.
    auto startText = [&](bool translated) {
        const auto t = [&](const QString& e) { return translated ? tr(e) : e; };
        if (type == 0 || type == 1) {
            QString name = t(data_.operationDetailName);
            if (detailed != 10) name = name.toLower();
            if (start == 0) return fmt(t(QStringLiteral("Interactive %@")), {name});
            if (start == 1) return fmt(t(QStringLiteral("Scheduled %@")), {name});
            if (start == 2 || start == 3) return t(QStringLiteral("Continuous data protection"));
        }
        return t(data_.operationDetailName);
    };
    data_.isIntOrSchForBackupStr = startText(true);
    data_.isIntOrSchForBackupStrEnglish = startText(false);
    writeTrace(QStringLiteral("Initial setting for logs with Operation detail name is : %1 and type is: %2")
                   .arg(data_.operationDetailName, data_.operationTypeName));
}

// ---------------------------------------------------------------- start

void CaldrixOperationLogsController::updateTaskStartStatusInLogFiles(int) { updateTaskStartStatus(false); }

void CaldrixOperationLogsController::updateTaskStartStatus(bool skipped) {
    createDetailsFileForLogs();
    desktopReportOpeningLines();
    // The dashboard log and its preparing-list pushes belong to the remote channels (no-ops here).
    if (!skipped) showProgressInViewLogs();
}

void CaldrixOperationLogsController::createDetailsFileForLogs() {
    const QString appName = TvLocalizedString(QStringLiteral("ApplicationName"));
    const QString info = cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist"));
    const QVariantMap bundle = Plist::readDictionary(info);
    const QString build = bundle.value("CFBundleVersion").toString();
    const QString release = bundle.value("ReleaseDate").toString();
    const QString mpc = ctx_.user ? ctx_.user->mpcName() : QString();
    version_ = fmt(tr(QStringLiteral("%@ version: %@")), {appName, build});
    releaseDate_ = fmt(tr(QStringLiteral("Release date: %@")), {release});
    computerName_ = fmt(tr(QStringLiteral("Computer name: %@")), {mpc});
    versionEnglish_ = fmt(QStringLiteral("%@ version: %@"), {appName, build});
    releaseDateEnglish_ = fmt(QStringLiteral("Release date: %@"), {release});
    computerNameEnglish_ = fmt(QStringLiteral("Computer name: %@"), {mpc});

    data_.pathForDetailsLogFile.clear();
    const QString logs = sessionLogsFolder();
    if (logs.isEmpty()) return;
    const int type = opType();
    const QString folder = logs + (type == 0 || type == 1 ? QStringLiteral("/Backup") : QStringLiteral("/Restore"));
    isWriteLogsInMid_ = false;
    QString name;
    if (isCDP()) {
        name = u' ' + nowText(QStringLiteral("MM-dd-yyyy")) + QStringLiteral("-00-00-00");
        const auto existing = asProfileUser([&] { return cx::activitylog::readFile(folder + u'/' + name); });
        if (existing && !existing->isEmpty()) {
            offSetNumber_ = 0;
            isWriteLogsInMid_ = true;
        }
    } else {
        name = nowText(QStringLiteral("MM-dd-yyyy-HH-mm-ss"));
    }
    data_.pathForDetailsLogFile = folder + u'/' + name;

    const bool backup = type == 0 || type == 1;
    QString header = fmt(QStringLiteral("%@ (%@)"), {version_, releaseDate_}) +
                     fmt(tr(QStringLiteral("\nUsername: %@")), {user_});
    const QString cdpText = tr(QStringLiteral("Continuous data protection"));
    const bool rto = ctx_.opData && ctx_.opData->isRTOEnabled();
    if (backup && data_.isIntOrSchForBackupStr != cdpText) {
        header += fmt(tr(QStringLiteral("\n\nBackup set: %@_%@")), {tr(kindName()), data_.profile});
        header += fmt(tr(QStringLiteral("\nOperation type: %@")), {data_.isIntOrSchForBackupStr});
    } else {
        header += fmt(tr(QStringLiteral("\n\nOperation type: %@")),
                      {rto ? tr(QStringLiteral("Restore to Original Location")) : data_.isIntOrSchForBackupStr});
    }
    header += fmt(QStringLiteral("\n%@"), {computerName_});
    if (type == 3)
        header += fmt(tr(QStringLiteral("\nRestore from: %@")), {ctx_.opData ? ctx_.opData->localBackupDrivePath() : QString()});
    if (type == 1)
        header += fmt(tr(QStringLiteral("\n%@ location: '%@' \n \n")), {data_.operationDetailName, data_.opLocation});
    else
        header += QStringLiteral("\n\n");
    header += fmt(tr(QStringLiteral("%@ set content:\n")), {tr(data_.operationDetailName)}) + data_.dataSetcontent;
    header += fmt(tr(QStringLiteral("\n\nStart time: %@")), {data_.startTime}) + u'\n';
    std::lock_guard g(queue_);
    writeDataAtTheOffSet(data_.pathForDetailsLogFile, header);
}

QString CaldrixOperationLogsController::kindName() const {
    const QString& d = data_.operationDetailName;
    if (d == u"Online backup" || d == u"Local backup" || d == u"Network and external drive backup") return d;
    if (d == u"Caldrix Express backup") return QStringLiteral("Express backup");
    return data_.isIntOrSchForBackupStrEnglish;
}

void CaldrixOperationLogsController::writeDataAtTheOffSet(const QString& path, const QString& text) {
    if (path.isEmpty() || text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    asProfileUser([&] {
        QString why;
        if (isWriteLogsInMid_ && path == data_.pathForDetailsLogFile) {
            // This run's text goes ahead of the day's earlier runs.
            QByteArray all = cx::activitylog::readFile(path).value_or(QByteArray());
            const qsizetype at = qsizetype(std::min<quint64>(offSetNumber_, quint64(all.size())));
            all.insert(at, bytes);
            if (cx::activitylog::replaceFile(path, all, privateFiles(), &why)) offSetNumber_ = quint64(at + bytes.size());
        } else {
            cx::activitylog::appendToFile(path, bytes, privateFiles(), &why);
        }
        if (!why.isEmpty()) writeTrace(QStringLiteral("Session log not written: %1").arg(why));
        return 0;
    });
}

// ---------------------------------------------------------------- progress lines

void CaldrixOperationLogsController::updateProgressInLogsFileWithMsgisErrorisFlush(const QString& text, bool isError,
                                                                                   bool flush) {
    // The pipeline hands error texts with isError; they go to the "_info" file.
    // Errors and the gathered skip notes still reach the interactive trace; the
    // per-file lines are in the session log (tracing each doubled the cost of a line).
    if (isError || (flush && !text.isEmpty()))
        ::CaldrixOperationLogsController::updateProgressInLogsFileWithMsgisErrorisFlush(text, isError, false);
    const std::optional<QString> message = isError ? std::nullopt : std::optional<QString>(text);
    const std::optional<QString> error = isError ? std::optional<QString>(text) : std::nullopt;
    std::lock_guard g(queue_);
    const QString path = data_.pathForDetailsLogFile;
    if (message) {
        if (!message->isEmpty()) online_->AppendOperationMessage(*message);
        logDetailsSuccessFileStr_ += *message + u'\n';
        bool written = false;
        if (logDetailsSuccessFileStr_.size() > kBufferLimit || flush) {
            writeDataAtTheOffSet(path, logDetailsSuccessFileStr_);
            logDetailsSuccessFileStr_.clear();
            written = true;
        }
        if ((flush && !updateRetainEntries_.isEmpty()) || (!flush && written && updateRetainEntries_.size() >= 10))
            removeRetainedLinesLocked();
    }
    if (error || (flush && !logErrorStr_.isEmpty())) {
        logErrorStr_ += error ? *error + u'\n' : QStringLiteral("\n");
        if ((logErrorStr_.size() > kBufferLimit && logErrorStr_ != u"\n") || !message || flush) {
            if (!path.isEmpty()) {
                // The "_info" file is always appended, so the day log's insertion point never moves.
                const bool mid = std::exchange(isWriteLogsInMid_, false);
                writeDataAtTheOffSet(path + QStringLiteral("_info"), logErrorStr_);
                isWriteLogsInMid_ = mid;
            }
            logErrorStr_.clear();
        }
    }
}

void CaldrixOperationLogsController::removeSuccessFileEntries(const QStringList& paths) {
    std::lock_guard g(queue_);
    online_->removeSuccessFileEntries(paths);
    updateRetainEntries_ += paths;
}

void CaldrixOperationLogsController::removeRetainedLinesLocked() {
    const QString path = data_.pathForDetailsLogFile;
    const QSet<QString> retained(updateRetainEntries_.cbegin(), updateRetainEntries_.cend());
    updateRetainEntries_.clear();
    if (path.isEmpty() || retained.isEmpty()) return;
    asProfileUser([&] {
        const auto bytes = cx::activitylog::readFile(path);
        if (!bytes) return 0;
        const QByteArray out = removeLinesOfPaths(*bytes, retained);
        if (out.size() != bytes->size()) cx::activitylog::replaceFile(path, out, privateFiles());
        return 0;
    });
}

// ---------------------------------------------------------------- completion

CompletionInputs CaldrixOperationLogsController::completionInputs(int completionCode) const {
    CompletionInputs in;
    const CaldrixOperationDataModel* d = ctx_.opData.get();
    in.completionCode = completionCode;
    in.operationType = opType();
    in.startType = startType();
    if (d) {
        in.detailedType = d->operationDetailedType();
        in.serverType = d->serverType();
        in.currentState = d->operationCurrentState();
        in.cancellationType = d->operationCancellationType();
        in.rtoEnabled = d->isRTOEnabled();
        in.extraData = d->operationExtraData();
    }
    in.stats = stats_;
    const CaldrixOperationErrorDataModel e = errorDataModel_;
    in.hasError = !e.errorDescription().isEmpty() || e.errorCode() != 0;
    in.errorDescription = e.errorDescription();
    in.errorCode = e.errorCode();
    in.failureType = e.FailureType();
    if (e.FailureType() == CaldrixOperationErrorDataModel::EFailureAbort) in.abortDescription = e.getErrorDescriptionforAbortError();
    in.notifySpecialFailureState = notifySpecialFailureState_;
    in.shouldIgnoreFilePermission = shouldIgnoreFilePermission_;
    const QVariantMap defaults = readUserPlistAt(userPath(QStringLiteral("ApplicationUserDefault"))).toMap().value(user_).toMap();
    if (defaults.contains("NotifyFaiulreValue")) in.failureThreshold = defaults.value("NotifyFaiulreValue").toInt();
    if (defaults.contains("NotifySpecialFailureValue")) in.specialThreshold = defaults.value("NotifySpecialFailureValue").toInt();
    in.detailName = data_.operationDetailName;
    in.typeName = data_.operationTypeName;
    in.verb = data_.opName;
    in.locationKind = data_.locationType;
    in.cutOffTime = getCutOfTime();
    in.applicationExecName = TvLocalizedString(QStringLiteral("ApplicationExecName"));
    in.daemonExecName = TvLocalizedString(QStringLiteral("DaemonExecName"));
    in.helpPageAddress = TvLocalizedString(QStringLiteral("FullDiskAccessHelpPage"));
    in.applicationName = TvLocalizedString(QStringLiteral("ApplicationName"));
    return in;
}

void CaldrixOperationLogsController::updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(
    int completionCode, const QVariantMap& message, bool notify) {
    data_.endTime = nowText(kSessionTimeFormat);
    const QVariantMap op = message.value("operationData").toMap();
    if (op.contains("statsData")) {
        const QVariantMap s = op.value("statsData").toMap();
        stats_.fileCountConsideredForEngine = u64(s, "fileCountConsideredForEngine");
        stats_.fileCountSuccessForEngine = u64(s, "fileCountSuccessForEngine");
        stats_.fileCountSyncForEngine = u64(s, "fileCountSyncForEngine");
        stats_.fileCountFailureForEngine = u64(s, "fileCountFailureForEngine");
        stats_.totalBackedUpFileSizeForEngine = u64(s, "totalBackedUpFileSizeForEngine");
        stats_.fileCountSpecialErrorForEngine = u64(s, "fileCountSpecialErrorForEngine");
        stats_.didFailureCountMismatchOccur = s.value("didFailureCountMismatchOccur").toBool();
        stats_.permissionDeniedCount = u64(s, "permissionDeniedCount");
        hasStats_ = true;
    }
    // Device replaced: the record of code 1007 gets the user's text.
    if (errorDataModel_.errorCode() == 1007) {
        CaldrixOperationErrorDataModel e = errorDataModel_;
        e.setErrorDescription(tr(QStringLiteral("This computer has been deleted or replaced by another computer.")));
        errorDataModel_ = e;
        writeTrace(QStringLiteral("Invalid device id content msg has been modified"));
    } else if (!op.contains("errorData") && errorDataModel_.errorDescription().isEmpty()) {
        errorDataModel_ = CaldrixOperationErrorDataModel();
    }

    const CompletionOutcome outcome = decideCompletion(completionInputs(completionCode), tr_);
    for (const QString& line : outcome.trace) writeTrace(line);
    data_.status = outcome.status;
    data_.statusCode = outcome.statusCode;
    data_.finalStatusStr = outcome.finalStatusStr;
    data_.fileCountInfoStr = outcome.fileCountInfoStr;
    data_.fileCountInfoEnglish = outcome.fileCountInfoEnglish;
    data_.opExtraData = outcome.opExtraData;
    data_.errorStr = outcome.errorStr;
    stats_.fileCountFailureForEngine = outcome.failedCount;

    createSummaryFileForLogs();
    createViewLogsXmlFile();
    showProgressInViewLogs();

    const int type = opType(), start = startType();
    const int cancel = ctx_.opData ? ctx_.opData->operationCancellationType() : 0;
    if (type == 0 && (start == 0 || start == 1) && (data_.status == u"Success" || data_.status == u"Success*"))
        updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
    if (type == 0 && start == 1 && data_.status == u"Failure" && cancel != 8) {
        QString msg = data_.errorStr;
        msg.replace(QStringLiteral(".\n"), QStringLiteral(". "));
        msg.remove(u'\n');
        updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatusfailureMessagescheduleTime(
            2, msg, currentScheduleTime_ ? currentScheduleTime_() : data_.scheduledTime);
    }
    // The dashboard's status belongs to the remote channels; the schedule notice to its own controller.
    if (start == 1 && data_.LogsUpdateType != 1 && cancel != 3 && cancel != 4 && cancel != 5 && cancel != 9 && notify) {
        if (stats_.didFailureCountMismatchOccur)
            setDataAndShowSchLogsWithDetailsshouldDisplayEmailNotification(tr(type == 2 || type == 3
                                   ? QStringLiteral("Some files / folders could not be restored due to an unexpected error.")
                                   : QStringLiteral("Some files / folders could not be backed up due to an unexpected error.")),
                            false, true);
        else
            setDataAndShowSchLogsWithDetailsshouldDisplayEmailNotification(QString(), true, true);
    }
    if (type == 0 || type == 2) updateTaskCompleteStatusInDesktopBackupReport();
    updateTaskCompleteStatusInDetailsLogsFile();
    updateClientWithCompleteStatus(message);
}

void CaldrixOperationLogsController::setDataAndShowSchLogsWithDetailsshouldDisplayEmailNotification(const QString& message,
                                                                                                 bool details, bool email) {
    if (scheduleNotice_) {
        scheduleNotice_(message, details, email);
        return;
    }
    CaldrixScheduleLogsController& s = *schLogs_;
    s.setUserObject(ctx_.user);
    s.setOperationStatsModel(stats_);
    s.setOpDataModel(ctx_.opData);
    s.setErrorDataModel(errorDataModel_);
    s.setLogsDataModel(&data_);
    s.createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
    s.showScheduleLogsWithDetailsshouldDisplayEmailNotification(message, details, email);
}

void CaldrixOperationLogsController::createSummaryFileForLogs() {
    QString text;
    const int type = opType();
    const int cancel = ctx_.opData ? ctx_.opData->operationCancellationType() : 0;
    if (data_.status != u"Skipped") {
        text += fmt(tr(QStringLiteral("Start Time: %@\n")), {data_.startTime});
        text += fmt(tr(QStringLiteral("End Time: %@\n")), {data_.endTime});
        text += data_.fileCountInfoStr;
    }
    if (cancel == 1 && data_.status == u"Canceled") {
        text += fmt(tr(QStringLiteral("\n\nBackup operation stopped %@\n\n")),
                    {fmt(tr(QStringLiteral("due to scheduled backup cut-off time (%@) set in scheduler options. Edit cut-off time.")),
                         {getCutOfTime()})});
    } else if (cancel == 0 && (type == 0 || type == 1) && data_.status == u"Canceled") {
        text += fmt(tr(QStringLiteral("\n\nUnable to continue the backup operation. \nReason: %@ operation is canceled by the user.\n\n")),
                    {tr(data_.operationDetailName)});
    } else if ((cancel == 0 || cancel == 6) && (type == 2 || type == 3) && data_.status == u"Canceled") {
        text += fmt(tr(QStringLiteral("\n\nUnable to continue the restore operation. \nReason: %@ operation is canceled by the user.\n\n\n\n")),
                    {tr(data_.operationDetailName)});
    } else {
        text += data_.finalStatusStr.isEmpty() ? QStringLiteral("\n\n") : fmt(QStringLiteral("\n\n%@\n\n"), {tr(data_.finalStatusStr)});
    }
    if (!data_.errorStr.isEmpty()) text += data_.errorStr + u'\n';
    if (isCDP()) online_->setCdpcompllog(text);
    text += data_.opExtraData.isEmpty() ? QStringLiteral("\n") : fmt(QStringLiteral("\n%@\n"), {data_.opExtraData});
    if (data_.pathForDetailsLogFile.isEmpty()) return;
    asProfileUser([&] {
        return cx::activitylog::replaceFile(data_.pathForDetailsLogFile + QStringLiteral(".summary"), text.toUtf8(), privateFiles());
    });
    writeTrace(text);
}

void CaldrixOperationLogsController::updateTaskCompleteStatusInDetailsLogsFile() {
    QString text = fmt(tr(QStringLiteral("\nEnd time: %@")), {data_.endTime});
    text += data_.finalStatusStr.isEmpty() ? QStringLiteral("\n") : fmt(QStringLiteral("\n\n%@\n\n"), {tr(data_.finalStatusStr)});
    const QVariantMap extra = ctx_.opData ? ctx_.opData->operationExtraData() : QVariantMap();
    const bool notesWanted =
        stats_.didFailureCountMismatchOccur ||
        ((extra.contains("EDPermissionDeniedBackupsetFiles") || extra.contains("EDPermissionDeniedBackupsetFolders")) &&
         (data_.opExtraData.contains(tr(QStringLiteral("Full Disk Access"))) ||
          data_.opExtraData.contains(QStringLiteral("Some files/folders were not backed up as permission was denied or the "
                                                    "backup set contains files restricted by the OS."))));
    if (notesWanted) text += data_.opExtraData.isEmpty() ? QStringLiteral("\n") : fmt(QStringLiteral("\n%@\n\n"), {data_.opExtraData});
    if (!data_.errorStr.isEmpty() && !data_.errorStr.contains(QLatin1String("unexpected error"), Qt::CaseInsensitive))
        text += fmt(QStringLiteral("\n\n%@\n"), {data_.errorStr});
    if (opType() == 0) text += fmt(tr(QStringLiteral("Bandwidth throttle value: %@")), {getBandwidthThrottleVale()});
    if (isCDP()) text += fmt(QStringLiteral("\n%@"), {data_.fileCountInfoStr});
    if (startType() == 1 && !data_.scheduleEmailLogString.isEmpty()) {
        const QString mail = fmt(QStringLiteral("\n\n%@"), {data_.scheduleEmailLogString});
        text += mail;
        if (!data_.pathForDetailsLogFile.isEmpty())
            asProfileUser([&] {
                const QByteArray path = QFile::encodeName(data_.pathForDetailsLogFile + QStringLiteral(".summary"));
                const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) return false;
                const QByteArray bytes = mail.toUtf8();
                const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
                ::close(fd);
                return ok;
            });
    }
    text += QStringLiteral("\n --------------------------------------------------\n");
    {
        std::lock_guard g(queue_);
        logDetailsSuccessFileStr_ += text;
    }
    updateProgressInLogsFileWithMsgisErrorisFlush(QString(), false, true);
    // The last flush always writes the error buffer: every operation leaves its "_info" file.
    std::lock_guard g(queue_);
    if (data_.pathForDetailsLogFile.isEmpty()) return;
    logErrorStr_ += u'\n';
    const bool mid = std::exchange(isWriteLogsInMid_, false);
    writeDataAtTheOffSet(data_.pathForDetailsLogFile + QStringLiteral("_info"), logErrorStr_);
    isWriteLogsInMid_ = mid;
    logErrorStr_.clear();
}

QVariantMap CaldrixOperationLogsController::completionMessageFor(const QVariantMap& message) const {
    // "errorData" stays: the clients of the pipeline read the error record from it.
    QVariantMap op = message.value("operationData").toMap();
    const int type = opType();
    const CaldrixOperationDataModel* d = ctx_.opData.get();
    const int cancel = d ? d->operationCancellationType() : 0;
    // The pipeline's counters stay (numbers, zeros included: clients read them as the
    // progress messages carry them); the logs' own values go on top.
    QVariantMap stats = op.value("statsData").toMap();
    stats.insert("fileCountConsideredForEngine", qlonglong(stats_.fileCountConsideredForEngine));
    stats.insert("fileCountSuccessForEngine", qlonglong(stats_.fileCountSuccessForEngine));
    stats.insert("totalBackedUpFileSizeForEngine", qlonglong(stats_.totalBackedUpFileSizeForEngine));
    stats.insert("fileCountFailureForEngine", qlonglong(stats_.fileCountFailureForEngine));
    stats.insert("fileCountSyncForEngine", qlonglong(stats_.fileCountSyncForEngine));
    stats.insert("startTime", data_.startTime);
    stats.insert("endTime", data_.endTime);
    stats.insert("DidFailureCountMismatchOccur", stats_.didFailureCountMismatchOccur);
    if (d && d->isRTOEnabled()) stats.insert("RTO_ENABLED", true);
    stats.insert("operationStatus", data_.status);
    QString error;
    const bool backup = type == 0 || type == 1;
    if (cancel == 6 && backup && data_.status == u"Canceled")
        error = tr(QStringLiteral("Unable to continue the operation. \nReason: Backup operation canceled by the user."));
    else if ((cancel == 0 || cancel == 6) && data_.status == u"Canceled")
        error = fmt(tr(backup ? QStringLiteral("Unable to continue the backup operation. \nReason: %@ operation is canceled by the user.")
                              : QStringLiteral("Unable to continue the restore operation. \nReason: %@ operation is canceled by the user.")),
                    {tr(data_.operationDetailName)});
    if (cancel == 8)
        error = tr(fmt(QStringLiteral("Unable to continue the operation. \nReason: %@."),
                       {QStringLiteral("Device deleted or removed from account")}));
    if (!data_.errorStr.isEmpty()) error = data_.errorStr;
    if (!error.isEmpty()) stats.insert("errorString", error);
    op.insert("statsData", stats);
    const bool remote = d && d->isOpStartedFromRemote();
    op.insert("shouldShowDisplaySummary",
              !remote && startType() == 0 && cancel != 3 && cancel != 4 && cancel != 5 && cancel != 9 ? QStringLiteral("1")
                                                                                                       : QStringLiteral("0"));
    QVariantMap out = message;
    out.insert("operationData", op);
    return out;
}

void CaldrixOperationLogsController::updateClientWithCompleteStatus(const QVariantMap& message) {
    writeTrace(QStringLiteral("Sending client message of operation completion with isCallFormSkipLogs = %1 operationStartType %2")
                   .arg(isCallFormSkipLogs_ ? 1 : 0)
                   .arg(startType()));
    if (isCallFormSkipLogs_ || isCDP()) return;
    // What the job wrote to the interactive trace is on disk before its completion
    // reaches the clients: they read it when the job ends.
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(QStringLiteral("Operation completed"), true);
    if (finalMessageSink_) finalMessageSink_(completionMessageFor(message));
}

// ---------------------------------------------------------------- activity records

QString CaldrixOperationLogsController::logXmlFilePathNew(const QString& startTime) const {
    const QString logs = sessionLogsFolder();
    if (logs.isEmpty()) return {};
    QString date = startTime.isEmpty() ? nowText(QStringLiteral("MM-dd-yyyy")) : startTime.section(u' ', 0, 0);
    if (isCDP()) return logs + QStringLiteral("/LOGXML/") + nowText(QStringLiteral("MM-dd-yyyy")) + QStringLiteral("_cdp.xml");
    return logs + QStringLiteral("/LOGXML/") + date + QStringLiteral(".xml");
}

QString CaldrixOperationLogsController::contentText() const {
    const QVariant rto = ctx_.opData ? ctx_.opData->isRTOEnabled() : false;
    const int type = opType();
    const bool cdpBackup = (type == 0 || type == 1) && data_.isIntOrSchForBackupStr == tr(QStringLiteral("Continuous data protection"));
    const QString U = percentEncoded(user_);
    const QString V = fmt(QStringLiteral("%@ (%@)"), {versionEnglish_, releaseDateEnglish_});
    const QString C = ctx_.user && ctx_.user->serverType() == 3 ? computerName_ : percentEncoded(computerNameEnglish_);
    const QString L = fmt(QStringLiteral("%@ location: %@"), {data_.operationDetailName, data_.opLocation});
    const QString B = fmt(QStringLiteral("Backup set: %@_%@"), {kindName(), data_.profile});
    const QString O = fmt(QStringLiteral("Operation type: %@_%@"),
                          {rto.toBool() ? QStringLiteral("Restore to Original Location") : data_.isIntOrSchForBackupStrEnglish,
                           data_.profile});
    const QString F = percentEncoded(data_.finalStatusStr);
    const QString E = data_.errorStr;
    QStringList items;
    if (rto.toBool()) items = {U, V, C, L, O, F, E};
    else if (type == 0 || cdpBackup) items = {U, V, C, B, O, F, E};
    else if (type == 1) items = {U, V, C, L, B, O, F, E};
    else items = {U, V, C, L, O, F, E};
    QString text = QStringLiteral("Ref : Username - ");
    for (const QString& i : items) text += i + QStringLiteral("!!!");
    text += fmt(QStringLiteral("Start time: %@!!!End time: %@!!!"), {data_.startTime, data_.endTime});
    QString counts = data_.fileCountInfoEnglish;
    counts.replace(u'\n', QStringLiteral("!!!"));
    return text + counts;
}

Record CaldrixOperationLogsController::completedRecord() const {
    Record r;
    r.append("uname", user_);
    r.append("status", data_.status);
    r.append("duration", TvUtility::getSessionDurationWithStartDateandEndDate(data_.startTime, data_.endTime));
    r.append("content", contentText(), true);
    const QString sessionFile = online_->OperationSessionFile();
    r.append("lpath", sessionFile.isEmpty() ? QStringLiteral("No File") : QFileInfo(sessionFile).fileName(), true);
    r.append("datetime", nowText(kSessionTimeFormat));
    r.append("files", QString::number(stats_.fileCountConsideredForEngine));
    r.append("filesinsync", QString::number(stats_.fileCountSyncForEngine));
    r.append("optype", QString::number(data_.opCode));
    r.append("logfile", data_.pathForDetailsLogFile);
    r.append("logname", QFileInfo(logXmlFilePathNew(data_.startTime)).completeBaseName());
    r.append("size", QString::number(stats_.totalBackedUpFileSizeForEngine));
    r.append("alert", data_.errorStr);
    const QString mpc = ctx_.user ? ctx_.user->mpcName() : QString();
    if (!mpc.isEmpty()) r.append("mpc", mpc);
    r.append("backedupfiles", QString::number(stats_.fileCountSuccessForEngine + stats_.fileCountSyncForEngine));
    return r;
}

Record CaldrixOperationLogsController::inProgressRecord(const QVariantMap& d) const {
    Record r;
    r.append("uname", d.value("username").toString());
    r.append("status", QStringLiteral("In Progress"));
    r.append("duration", d.value("duration").toString());
    r.append("lpath", QFileInfo(data_.pathForDetailsLogFile).completeBaseName() + QStringLiteral(".txt"));
    r.append("datetime", nowText(kSessionTimeFormat));
    r.append("files", d.value("TotalFileCount").toString());
    r.append("filesinsync", d.value("SyncFileCount").toString());
    r.append("optype", d.value("OperationCode").toString());
    r.append("logfile", d.value("logFilePath").toString());
    r.append("logname", d.value("logfile").toString());
    r.append("size", QStringLiteral("0"));
    r.append("alert", QString());
    const QString mpc = ctx_.user ? ctx_.user->mpcName() : QString();
    if (!mpc.isEmpty()) r.append("mpc", mpc);
    r.append("backedupfiles", QStringLiteral("0"));
    return r;
}

bool CaldrixOperationLogsController::addRecord(const Record& record) {
    const QString path = logXmlFilePathNew(data_.startTime);
    if (path.isEmpty()) return false;
    cx::activitylog::WriteOptions o = privateFiles();
    o.startFresh = isCDP();  // one record: the day's latest run
    const auto result = asProfileUser([&] { return cx::activitylog::appendRecord(path, record, o); });
    if (!result.movedAsideTo.isEmpty())
        writeTrace(QStringLiteral("Activity log %1 was not XML; kept as %2").arg(path, result.movedAsideTo));
    if (!result.ok) writeTrace(QStringLiteral("Activity log not written: %1").arg(result.error));
    return result.ok;
}

bool CaldrixOperationLogsController::createViewLogsXmlFile() { return addRecord(completedRecord()); }

bool CaldrixOperationLogsController::deleteInProgressLogsXmlNodes() {
    const QString path = logXmlFilePathNew(data_.startTime);
    const QString code = tmpDict().value("data").toMap().value("OperationCode").toString();
    if (path.isEmpty() || code.isEmpty()) return false;
    cx::activitylog::WriteOptions o = privateFiles();
    o.createIfMissing = false;
    o.createFolder = false;
    const auto result = asProfileUser([&] {
        return cx::activitylog::updateDayFile(
            path,
            [&](QList<Record>& records) {
                const qsizetype before = records.size();
                records.removeIf([&](const Record& r) {
                    return r.has("status") && r.has("optype") && r.value("status") == u"In Progress" && r.value("optype") == code;
                });
                return records.size() != before;
            },
            o);
    });
    return result.ok;
}

void CaldrixOperationLogsController::showProgressInViewLogs() {
    if (data_.LogsUpdateType == 1 || data_.LogsUpdateType == 5) return;
    QVariantMap d;
    d.insert("OperationCode", QString::number(data_.opCode));
    d.insert("opType", data_.operationDetailName);
    d.insert("Status", data_.status);
    d.insert("TotalFileCount", QString::number(stats_.fileCountConsideredForEngine));
    d.insert("SyncFileCount", QStringLiteral("0"));
    d.insert("logfile", QFileInfo(logXmlFilePathNew(data_.startTime)).completeBaseName());
    d.insert("StartTime", data_.startTime);
    if (!data_.startTime.isEmpty())
        d.insert("duration", TvUtility::getSessionDurationWithStartDateandEndDate(
                                 data_.startTime, data_.endTime.isEmpty() ? nowText(kSessionTimeFormat) : data_.endTime));
    if (!user_.isEmpty()) d.insert("username", user_);
    d.insert("logFilePath", data_.pathForDetailsLogFile);
    {
        std::lock_guard g(stateMutex_);
        tmpDict_ = QVariantMap{{"type", QString::fromLatin1(cx::msg::name::InProgressLog)}, {"data", d}};
    }
    if (!isCDP()) {
        if (data_.status == u"In Progress") addRecord(inProgressRecord(d));
        else deleteInProgressLogsXmlNodes();
    }
    sendInProgressMessage(QJsonObject::fromVariantMap(tmpDict()));
}

void CaldrixOperationLogsController::sendInProgressMessage(const QJsonObject& message) {
    if (isCDP() || !ctx_.sender) return;
    ctx_.sender->sendToMonitors(message, user_);
    ctx_.sender->sendToApplications(message, user_);
}

// ---------------------------------------------------------------- settings read at completion

QString CaldrixOperationLogsController::getCutOfTime() const {
    const CaldrixOperationDataModel* d = ctx_.opData.get();
    const int detailed = d ? d->operationDetailedType() : -1;
    QString key;
    if (detailed == 0) key = QStringLiteral("CutoffTimeKey");
    else if (detailed == 10) key = QStringLiteral("ExpressCutoffTimeKey");
    else if (opType() == 1) key = QStringLiteral("LocalCutoffTimeKey");
    else if (detailed == 1) key = QStringLiteral("NetworkDriveCutoffTimeKey");
    if (key.isEmpty()) return {};
    const QString path = cx::operations::tablePath(QStringLiteral("NotificationDetailsRootFilePath"), {user_});
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    const QDateTime when = Plist::readDictionary(path).value(key).toDateTime();
    if (!when.isValid()) return {};
    // The 24-hour machine setting is not kept on Linux: the locale's own form.
    return QLocale().toString(when.time(), QStringLiteral("hh:mm AP"));
}

QString CaldrixOperationLogsController::getBandwidthThrottleVale() const {
    const QString path = cx::operations::tablePath(QStringLiteral("DeamonPreferencePath"));
    QVariantMap prefs = path.isEmpty() ? QVariantMap() : Plist::readDictionary(path);
    if (prefs.value(user_).typeId() == QMetaType::QVariantMap) prefs = prefs.value(user_).toMap();
    QVariant value;
    if (prefs.value("EnableBandwidthThrottleKey").toBool()) {
        const QString idle = cx::operations::tablePath(QStringLiteral("SystemIdleStateFilePath"));
        value = prefs.value(!idle.isEmpty() && QFileInfo::exists(idle) ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey");
    } else {
        value = prefs.value("BandwidthThrottleKey");
    }
    return value.isValid() ? value.toString() : QStringLiteral("100");
}

void CaldrixOperationLogsController::updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification() {
    const QString path = cx::operations::tablePath(QStringLiteral("BackupFailCountFilePath"), {user_});
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantMap m = Plist::readDictionary(path, &ok);
    if (!ok) return;
    m.insert("BackupSuccessTime", Clock::instance().now());
    Plist::writeFile(path, m);
}

void CaldrixOperationLogsController::updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatusfailureMessagescheduleTime(
    int, const QString& message, const QString& scheduleTime) {
    const QString path = cx::operations::tablePath(QStringLiteral("BackupFailCountFilePath"), {user_});
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    bool ok = false;
    QVariantMap m = Plist::readDictionary(path, &ok);
    if (!ok) return;
    const QDateTime now = Clock::instance().now();
    if (m.contains("ScheduleTime")) {
        const QDateTime at = m.value("ScheduleTime").toDateTime();
        const qint64 days = at.isValid() ? at.daysTo(now) : 0;
        if (days <= 0 || m.value("BackupFailUser").toString() != user_) return;
        m.insert("BackuoFailCount", m.value("BackuoFailCount").toLongLong() + 1);
        m.insert("BackupFailUser", user_);
        m.insert("BackupFailureMsg", message);
        m.insert("IsPopShown", false);
        if (!m.contains("BackupFailTime")) m.insert("BackupFailTime", now);
    } else {
        m.insert("BackuoFailCount", 1);
        m.insert("BackupFailUser", user_);
        m.insert("BackupFailureMsg", message);
        const QDateTime when = QDateTime::fromString(scheduleTime, kSessionTimeFormat);
        m.insert("ScheduleTime", when.isValid() ? when : now);
        m.insert("BackupFailTime", now);
        m.insert("IsPopShown", false);
    }
    Plist::writeFile(path, m);
}

void installOperationLogs() {
    ClientOnlineLogController::setDefaultUploader(transferUtilityUpload);
    setProxyArgumentProvider([] { return ProxyController::fromStoredSettings().proxyArgument(); });
    ::CaldrixOperationLogsController::setControllerFactory(
        []() -> std::unique_ptr<::CaldrixOperationLogsController> { return std::make_unique<CaldrixOperationLogsController>(); });
}

}  // namespace cx::oplogs
