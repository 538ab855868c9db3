#include "daemon/oplogs/CaldrixScheduleLogsController.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <cmath>

#include "common/MessageTypes.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/KeyedArchive.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/ProcessLookup.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/LaunchAsUser.h"
#include "daemon/oplogs/LogText.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using cx::platform::Plist;

namespace cx::oplogs {

namespace {
constexpr int kEmailTimeoutMs = 60000;
constexpr int kMonitorStartWaitMs = 5000;
constexpr int kCancelledAccountMailLimit = 5;

void daemonTrace(const QString& t) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(t, true); }
void interactiveTrace(const QString& t) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(t, true); }
QString enc(const QString& v) { return tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }

// A number, or a number text in the stored-value cipher.
double quotaValue(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) {
        bool ok = false;
        double d = v.toString().toDouble(&ok);
        if (ok) return d;
        d = tarvexExtension::decryptedString(v.toString()).toDouble(&ok);
        return ok ? d : 0;
    }
    return v.toDouble();
}

QString fileText(const QString& path) {
    if (path.isEmpty()) return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}
}  // namespace

std::optional<NotificationKeys> notificationKeysFor(int detailedType) {
    switch (detailedType) {
    case EOnlineBackupOp: return NotificationKeys{"notifyMe", "emailEnableState", "emailIDs", "desktopNotfnState"};
    case EOnlineBackupNetworkDriveOp:
        return NotificationKeys{"notifyMeOfNetworkDrive", "emailEnableStateOfNetworkDrive", "emailIDsOfNetworkDrive",
                                "desktopNotfnState"};
    case EOnlineRestoreOp:
        return NotificationKeys{"notifyMeOfRestore", "emailEnableStateOfRestore", "emailIDsOfRestore",
                                "desktopNotfnStateOfRestore"};
    case ELocalBackupOp:
    case ELocalBackupWifiOp:
        return NotificationKeys{"notifyMeOfLocal", "emailEnableStateOfLocal", "emailIDsOfLocal", "desktopNotfnState"};
    case ELocalBackupExpressDriveOp:
        return NotificationKeys{"notifyMeOfExpressDrive", "emailEnableStateOfExpressDrive", "emailIDsOfExpressDrive",
                                "desktopNotfnState"};
    default: return std::nullopt;
    }
}

CaldrixScheduleLogsController::CaldrixScheduleLogsController(Host host) : host_(std::move(host)) {
    if (!host_.consoleUser) host_.consoleUser = [] { return cx::platform::ConsoleUser::current(); };
    if (!host_.isRunning)
        host_.isRunning = [](const QString& name, const QString& u) { return processIDsForUserName(name, u) > 0; };
    if (!host_.launch) host_.launch = &cx::oplogs::launchAsUser;
    if (!host_.wait) host_.wait = [](int ms) { QThread::msleep(ms); };
    if (!host_.toMonitor)
        host_.toMonitor = [](const QJsonObject& m, int code, const QString& p) {
            UserDS::userDsObject()->sendDatatagtoProfile(m, code, p);
        };
    if (!host_.toClients)
        host_.toClients = [](const QJsonObject& m, int code, const QString& u) {
            UserDS::userDsObject()->sendDatatagtoProfileforUser(m, code, std::nullopt, u);
        };
    if (!host_.translate) host_.translate = [](const QString& e) { return loadLanguageString(e); };
    if (!host_.now) host_.now = [] { return cx::platform::Clock::instance().now(); };
}

QString CaldrixScheduleLogsController::user() const { return userObject_ ? userObject_->userName() : QString(); }
QString CaldrixScheduleLogsController::profile() const { return logs_ ? logs_->profile : QString(); }
QString CaldrixScheduleLogsController::deviceName() const {
    const QString mpc = userObject_ ? userObject_->mpcName() : QString();
    return mpc.isEmpty() ? TvUtility::currentMachineName() : mpc;
}
int CaldrixScheduleLogsController::opType() const { return opData_ ? opData_->operationType() : 0; }
int CaldrixScheduleLogsController::detailedType() const { return opData_ ? opData_->operationDetailedType() : 0; }
int CaldrixScheduleLogsController::startType() const { return opData_ ? opData_->operationStartType() : 0; }
int CaldrixScheduleLogsController::cancellationType() const { return opData_ ? opData_->operationCancellationType() : 0; }
QString CaldrixScheduleLogsController::userFile(const QString& key) const {
    return cx::operations::tablePath(key, {user()});
}

// ------------------------------------------------------------------ settings

QVariantMap CaldrixScheduleLogsController::notificationDetailsForUser(bool* exists) const {
    if (exists) *exists = false;
    // The settings live in the home of the job's profile (the console user's when it has none).
    QString owner = profile();
    if (owner.isEmpty()) owner = host_.consoleUser();
    const QString home = cx::platform::UserDatabase::homeDirectory(owner);
    QString name = user();
    if (const qsizetype cut = name.indexOf(QLatin1String(": ")); cut >= 0) name = name.left(cut);
    if (home.isEmpty() || name.isEmpty()) return {};
    const QString path = cx::operations::tablePath(QStringLiteral("NotificationDetailsFilePath"), {home, name});
    if (path.isEmpty()) return {};
    bool ok = false;
    const QVariant v = cx::platform::readUserPlist(path, owner, &ok);
    if (!ok || v.typeId() != QMetaType::QVariantMap) return {};
    if (exists) *exists = true;
    return v.toMap();
}

bool CaldrixScheduleLogsController::isAdministratorBlocked() const {
    const QString path = userFile(QStringLiteral("NotificationDetailsRootFilePath"));
    if (path.isEmpty()) return false;
    return cx::foundation::boolValue(Plist::readDictionary(path).value("adminNotificationEnableState"));
}

// ------------------------------------------------------------------ desktop notification

bool CaldrixScheduleLogsController::shouldShowDesktopNotification() {
    if (isAdministratorBlocked()) {
        daemonTrace(fmt(QStringLiteral("Desktop notification is blocked by Administrator for user %@"), {user()}));
        return false;
    }
    const auto keys = notificationKeysFor(detailedType());
    const bool forced = logs_ && logs_->LogsUpdateType == 4;
    if (keys && !forced && !cx::foundation::boolValue(notificationDetailsForUser().value(keys->desktop))) return false;
    const QString console = host_.consoleUser();
    return !console.isEmpty() && console != u"loginwindow";
}

std::pair<double, double> CaldrixScheduleLogsController::getQuotaDetailsForUser(const QString& u) const {
    const QString path = cx::operations::tablePath(QStringLiteral("UserDetailsPath"), {u});
    const QVariantMap d = path.isEmpty() ? QVariantMap() : Plist::readDictionary(path);
    double used = quotaValue(d.value("USEDQUOTASIZE"));
    const double total = std::max(0.0, quotaValue(d.value("TOTALQUOTASIZE")));
    if (!(used > 0)) used = 0;
    return {used, total};
}

int CaldrixScheduleLogsController::isBusinessUser(const QString& u) const {
    const QString plan = fileText(cx::operations::tablePath(QStringLiteral("PlanFilePath"), {u}));
    const QString business = fileText(cx::operations::tablePath(QStringLiteral("AccountTypeFilePath"), {u}));
    if (plan == u"Business" || business == u"true") return 1;
    if (plan == u"Personal") return 2;
    return 3;
}

QString CaldrixScheduleLogsController::scheduleTimeString(const QDateTime& when, bool hours24) {
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    return us.toString(when, hours24 ? QStringLiteral("MM/dd/yyyy HH:mm") : QStringLiteral("MM/dd/yyyy hh:mm AP"));
}

QString CaldrixScheduleLogsController::nextScheduledItemText() const {
    const QString path = TvLocalizedString(QStringLiteral("SchedulerSettingsFile"));
    if (!path.startsWith(u'/')) return {};
    const auto archive = cx::platform::KeyedArchive::readFile(path, {QStringLiteral("CaldrixScheduleItem")});
    if (!archive) return {};
    const QDateTime now = host_.now();
    std::optional<qint64> best;
    QDateTime bestTime;
    for (const QVariant& v : archive->value("Schedules").toList()) {
        const QVariantMap item = v.toMap();
        if (item.value("frequency").toLongLong() == 0) continue;
        if (item.value("profileName").toString() != profile() || item.value("caldrixUserName").toString() != user()) continue;
        const QDateTime at = item.value("scheduleTime").toDateTime();
        if (!at.isValid()) continue;
        // Whole minutes, signed: a time already past counts as negative.
        const qint64 minutes = now.secsTo(at) / 60;
        if (!best || minutes < *best) {
            best = minutes;
            bestTime = at;
        }
    }
    return best ? scheduleTimeString(bestTime.toLocalTime(), TvUtility::is24HourFormatEnabledRoot()) : QString();
}

QJsonObject CaldrixScheduleLogsController::constructDetailsforDesktopNotificationWindowForUser(const QString& message,
                                                                                             bool withDetails) {
    QJsonObject d;
    const QString u = user();
    d.insert("Username", u);
    const auto [used, total] = getQuotaDetailsForUser(u);
    d.insert("UsedQuota", TvUtility::quotaUsedFormatedSizeAsString(QVariant(used * 1024 * 1024)));
    d.insert("TotalQuota", TvUtility::quotaUsedFormatedSizeAsString(QVariant(total * 1024 * 1024)));
    const long percent = total > 0 ? std::lround(used * 100 / total) : 0;
    d.insert("PercentageQuota", QString::number(percent));
    const int kind = isBusinessUser(u);
    if (kind == 1) d.insert("AccountType", "Business");
    if (kind == 2) d.insert("AccountType", "Personal");
    if (withDetails) {
        d.insert("SuccessCount", QString::number(stats_.fileCountSuccessForEngine));
        d.insert("SyncFileCount", QString::number(stats_.fileCountSyncForEngine));
        d.insert("TotalCount", QString::number(stats_.fileCountConsideredForEngine));
        if (stats_.fileCountFailureForEngine) d.insert("FailureCount", QString::number(stats_.fileCountFailureForEngine));
        if (logs_ && !logs_->pathForDetailsLogFile.isEmpty()) d.insert("SessionLogPath", logs_->pathForDetailsLogFile);
        const QString next = nextScheduledItemText();
        d.insert("NextScheduledItem", next);
        daemonTrace(fmt(QStringLiteral("Notify Time:: ScheduleTime %@"), {next}));
        QString error = logs_ ? logs_->errorStr : QString();
        if (error.startsWith(u'\n')) error.remove(0, 1);
        if (logs_ && (logs_->status == u"Canceled" || cancellationType() == 8)) error = logs_->finalStatusStr;
        if (!error.isEmpty()) d.insert("ErrorMessage", error);
        if (detailedType() == ELocalBackupExpressDriveOp)
            d.insert("isExpressBackup", true);
        else if (opType() == ELocalBackupOperation || opType() == EOnlineBackupOperation)
            d.insert("isLocalBackup", opType() == ELocalBackupOperation);
        if (opType() == EOnlineRestoreOperation) d.insert("ScheduledType", "Restore");
        d.insert("ShowDisableOption", true);
    } else {
        if (!message.isEmpty()) d.insert("ErrorMessage", message);
        if (!message.isEmpty() && !(logs_ && logs_->LogsUpdateType == 4)) d.insert("ShowDisableOption", true);
    }
    return d;
}

void CaldrixScheduleLogsController::sendTCPMessageWithDatawithTypetoProfile(const QJsonObject& message, int code,
                                                                          const QString& p) {
    const int start = startType();
    if (start == 2) return;
    if (start == 1) {
        host_.toMonitor(message, code, p);
        if (code == 37) host_.toClients(message, code, user());
        return;
    }
    if (code == 1 || code == 10) host_.toMonitor(message, code, p);
    else if (code == 37) host_.toClients(message, code, user());
}

void CaldrixScheduleLogsController::launchMonitor() {
    const QString name = TvLocalizedString(QStringLiteral("MonitorName"));
    const QString console = host_.consoleUser();
    if (host_.isRunning(name, console)) return;
    const QString path = TvLocalizedString(QStringLiteral("MonitorExecPath"));
    // By name: only the installation's program folders, never a search path a user controls.
    bool started = host_.launch(path, console);
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
        if (!started && QFileInfo(QLatin1String(dir) + name) != QFileInfo(path))
            started = host_.launch(QLatin1String(dir) + name, console);
    if (!started) daemonTrace(QStringLiteral("Monitor could not be started for the desktop notification"));
    host_.wait(kMonitorStartWaitMs);
}

// ------------------------------------------------------------------ e-mail

QString CaldrixScheduleLogsController::emailAddressList(const QString& addresses) {
    QString a = addresses;
    return a.replace(u';', u',').replace(u' ', u',');
}

QString CaldrixScheduleLogsController::getEmailSubjectString() const {
    const QString status = logs_ ? logs_->status : QString();
    QString tag;
    if (status == u"Failure") tag = tr(QStringLiteral("[Backup Failed]"));
    else if (status == u"Canceled") tag = tr(QStringLiteral("[Backup Canceled]"));
    else if (status == u"Success") tag = tr(QStringLiteral("[Successful Backup]"));
    else if (status == u"Success*") tag = tr(QStringLiteral("[Successful Backup*]"));
    else if (status == u"Skipped") tag = tr(QStringLiteral("[Backup Skipped]"));
    if (opType() == EOnlineRestoreOperation) return fmt(tr(QStringLiteral("Restore Status Report [%@]")), {user()});
    QString kind;
    if (detailedType() == ELocalBackupExpressDriveOp) kind = tr(QStringLiteral("Express Backup Status Report "));
    else if (opType() == ELocalBackupOperation) kind = tr(QStringLiteral("Local Backup Status Report "));
    else if (opType() == EOnlineBackupOperation) kind = tr(QStringLiteral("Backup Status Report "));
    const quint64 done = stats_.fileCountSuccessForEngine, considered = stats_.fileCountConsideredForEngine;
    if (done != 0 && done <= considered && stats_.fileCountSyncForEngine < considered)
        return fmt(tr(QStringLiteral("%@[%@][%@] [Backed up file(s): %lld of %lld] %@")),
                   {kind, user(), deviceName(), QString::number(done), QString::number(considered), tag});
    return fmt(tr(QStringLiteral("%@[%@][%@] %@")), {kind, user(), deviceName(), tag});
}

QString CaldrixScheduleLogsController::getContentStrForEmail() const {
    static const CaldrixLogsDataModel none;
    const CaldrixLogsDataModel& l = logs_ ? *logs_ : none;
    const QString full = TvLocalizedString(QStringLiteral("ApplicationFullName"));
    QString c = fmt(tr(QStringLiteral("Dear %@ User,\n")), {full});
    c += fmt(tr(QStringLiteral("Ref: Username - %@ \n")), {user()});
    c += fmt(tr(QStringLiteral("Computer name: %@")), {deviceName()}) + u'\n';
    QString setKind = l.operationDetailName;
    if (setKind == u"Caldrix Express backup") setKind = QStringLiteral("Express backup");
    c += fmt(tr(QStringLiteral("Backup set: %@_%@")), {tr(setKind), l.profile});
    if (startType() == 1 && !l.scheduledTime.isEmpty())
        c += fmt(tr(QStringLiteral("\nBackup scheduled time: %@")), {l.scheduledTime});
    if (!l.opLocation.isEmpty() && (l.operationDetailName == u"Local backup" || l.operationDetailName == u"Caldrix Express backup"))
        c += fmt(tr(QStringLiteral("\nBackup location: '%@' \n")), {l.opLocation});
    else
        c += u'\n';
    if (!l.startTime.isEmpty()) c += fmt(tr(QStringLiteral("%@ start time: %@ \n")), {tr(l.operationTypeName), l.startTime});
    if (!l.endTime.isEmpty()) c += fmt(tr(QStringLiteral("%@ end time: %@ \n")), {tr(l.operationTypeName), l.endTime});
    if (!l.fileCountInfoStr.isEmpty() && stats_.fileCountConsideredForEngine) c += l.fileCountInfoStr + u'\n';
    if (!l.finalStatusStr.isEmpty()) {
        QString s = tr(l.finalStatusStr);
        if (s.contains(tr(QStringLiteral("cut-off time")))) s += u' ' + tr(QStringLiteral("Backup will resume at the next scheduled time."));
        c += fmt(QStringLiteral("\n%@\n"), {s});
    }
    if (!l.errorStr.isEmpty()) c += tr(l.errorStr) + u'\n';
    if (!l.opExtraData.isEmpty()) c += tr(l.opExtraData) + u'\n';
    if (error_.errorCode() == 1001) c += fmt(tr(QStringLiteral("\nContact %@ support to re-activate your account.\n")), {full});
    const QVariantMap bundle = Plist::readDictionary(
        cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist")));
    c += tr(QStringLiteral("\nRegards,"));
    c += fmt(tr(QStringLiteral("\n%@ Support")), {full});
    c += u'\n' + fmt(tr(QStringLiteral("%@ version: %@")),
                     {TvLocalizedString(QStringLiteral("ApplicationName")), bundle.value("CFBundleVersion").toString()});
    c += u'\n' + fmt(tr(QStringLiteral("Release date: %@")), {bundle.value("ReleaseDate").toString()});
    // The full-disk-access pointer means nothing in a mail.
    c.remove(fmt(tr(QStringLiteral("To know more visit %@.")), {TvLocalizedString(QStringLiteral("FullDiskAccessHelpPage"))}));
    return c;
}

bool CaldrixScheduleLogsController::sendEmailNotification(const QString& addresses) {
    if (!DomainResponseHandler::isValidResponse()) {
        daemonTrace(QStringLiteral("Prxoy Failure: failed to send email notifcation"));
        return false;
    }
    const QString list = emailAddressList(addresses);
    QString base = TvLocalizedString(QStringLiteral("AccountWebServerAddress"));
    while (base.endsWith(u'/')) base.chop(1);
    URLRequest request;
    request.url = QUrl(base + QStringLiteral("/cgi-bin/Notify_email_caldrix"));
    request.method = "POST";
    request.timeoutMs = kEmailTimeoutMs;
    request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    // Every value form-encoded whole: the server decodes exactly the texts meant.
    request.body = (QStringLiteral("EMAIL=") + enc(list) + QStringLiteral("&SUBJECT=") + enc(getEmailSubjectString()) +
                    QStringLiteral("&CONTENT=") + enc(getContentStrForEmail()))
                       .toUtf8();
    URLConnection connection(request);
    if (auto c = storedProxyCredentials()) connection.SetUserNamePassword(c->user, c->password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const auto data = connection.sendSynchronousRequestreturningResponseerror(request, &response, &error);
    if (error) {
        daemonTrace(fmt(QStringLiteral("Error in sending email notification %@"), {error->description}));
        return false;
    }
    if (!data) {
        // A reply other than 200 is no mail either; say so rather than report it sent.
        daemonTrace(fmt(QStringLiteral("Error in sending email notification %@"),
                        {QStringLiteral("HTTP status %1").arg(response ? response->statusCode : 0)}));
        return false;
    }
    if (logs_) logs_->scheduleEmailLogString = fmt(tr(QStringLiteral("Email notification has been sent to: %@")), {list});
    daemonTrace(fmt(QStringLiteral("Email notification has been sent to: %@"), {list}));
    return true;
}

bool CaldrixScheduleLogsController::checkForEmailNotification() {
    const auto keys = notificationKeysFor(detailedType());
    if (!keys) return false;
    const QVariantMap s = notificationDetailsForUser();
    const QVariant n = s.value(keys->notifyMe);
    const qint64 when = n.isValid() ? n.toLongLong() : 0;
    const bool on = cx::foundation::boolValue(s.value(keys->emailEnable));
    const bool failed = logs_ && logs_->status == u"Failure";
    const bool due = on && (when == 0 || (when == 1 && (failed || stats_.fileCountConsideredForEngine == 0)));
    if (!due) return false;
    if (isAdministratorBlocked()) {
        if (logs_)
            logs_->scheduleEmailLogString = fmt(QStringLiteral("Email notification is blocked by Administrator for user %@"), {user()});
        return false;
    }
    if (!shouldSendEmailNotificationForCancelledAccount()) return false;
    return sendEmailNotification(s.value(keys->emailIDs).toString());
}

// ------------------------------------------------------------------ cancelled account

void CaldrixScheduleLogsController::createFilesAndDataForSchedulerNotificationWithCurrentOperationData() {
    checkForCancelledAccount();
}

void CaldrixScheduleLogsController::checkForCancelledAccount() {
    if (error_.errorCode() != 1001) return;
    const QString path = userFile(QStringLiteral("AccountCanceledFilePath"));
    if (path.isEmpty() || !cx::platform::writeFileAtomically(path, QByteArray(), 0644))
        daemonTrace(QStringLiteral("Cancelled-account marker could not be written"));
}

bool CaldrixScheduleLogsController::shouldConsiderCancelledAccount() {
    if (error_.errorCode() == 1001) return true;
    const QString info = userFile(QStringLiteral("UserInfoPath"));
    bool ok = false;
    const QVariantMap m = info.isEmpty() ? QVariantMap() : Plist::readDictionary(info, &ok);
    if (ok && m.value("accstat").toString() == u"C") {
        interactiveTrace(fmt(QStringLiteral("[%@] As cancelled error not received from clu, cancelled account considered for "
                                            "email notification by account status in userinfo plist"),
                             {opData_ ? opData_->operationNameForTrace() : QString()}));
        return true;
    }
    return false;
}

bool CaldrixScheduleLogsController::shouldSendEmailNotificationForCancelledAccount() {
    if (!shouldConsiderCancelledAccount()) return true;
    const QString path = userFile(QStringLiteral("EmailNotificationAccountCanceledFilePath"));
    if (path.isEmpty()) return true;
    if (!QFileInfo::exists(path)) {
        Plist::writeFile(path, QVariantMap{{"EmailNotificationCount", 1}}, cx::platform::PlistFormat::Xml, 0644);
        return true;
    }
    const qint64 count = Plist::readDictionary(path).value("EmailNotificationCount").toLongLong() + 1;
    if (count > kCancelledAccountMailLimit) {
        interactiveTrace(fmt(QStringLiteral("[%@] Not sending email Notification for cancelled account as limit of 5 reached"),
                             {opData_ ? opData_->operationNameForTrace() : QString()}));
        return false;
    }
    Plist::writeFile(path, QVariantMap{{"EmailNotificationCount", count}}, cx::platform::PlistFormat::Xml, 0644);
    return true;
}

// ------------------------------------------------------------------ entry

void CaldrixScheduleLogsController::showScheduleLogsWithDetailsshouldDisplayEmailNotification(const QString& message,
                                                                                            bool withDetails, bool email) {
    if (shouldShowDesktopNotification()) {
        const QJsonObject details = constructDetailsforDesktopNotificationWindowForUser(message, withDetails);
        launchMonitor();
        sendTCPMessageWithDatawithTypetoProfile(
            QJsonObject{{"type", QLatin1String(cx::msg::name::ShowDesktopNotification)}, {"data", details}},
            cx::msg::ShowDesktopNotification, profile());
    }
    if (email) checkForEmailNotification();
}

}  // namespace cx::oplogs
