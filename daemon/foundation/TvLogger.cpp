#include "daemon/foundation/TvLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"
#include "daemon/foundation/TvUtility+Formatting.h"

namespace {

using cx::foundation::logdetail::applyNameReplacements;
using cx::foundation::logdetail::targetPath;

constexpr qint64 kLineLoggerLimit = 512000;
constexpr qsizetype kTailCharacters = 13312;
const QString kTraceDate = QStringLiteral("EEE LLL d yyyy h:m:s a");
const QString kSessionNameDate = QStringLiteral("LL-d-yyyy-H-m-s");

// A date pattern as the bundle translates it (the pattern itself is the key).
QString localizedPattern(const QString& pattern) {
    const QString v = TvLocalizedString(pattern);
    return v.isEmpty() ? pattern : v;
}

QString now(const QString& pattern) {
    return cx::foundation::formatDateWithPattern(cx::platform::Clock::instance().now(), pattern);
}

// One write of a prepared line; the line gets the same renames as the buffered logger's.
void appendLine(const QString& path, const QString& line) { writeToFile(path, applyNameReplacements(line, false)); }

// Trace lines end with a line break so that entries never run together.
QString traceLine(const QString& datePattern, const QString& text) {
    return QStringLiteral("%1 : %2 \n").arg(now(datePattern), text);
}

void emptyIfLarger(const QString& path, qint64 limit) {
    struct stat st {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_size <= limit) return;
    cx::platform::writeFileAtomically(path, QByteArray(), static_cast<int>(st.st_mode & 07777));
}

QString readUtf8(const QString& path, bool* ok) {
    *ok = false;
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray bytes = f.readAll();
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = dec.decode(bytes);
    if (dec.hasError()) return QString();
    *ok = true;
    return text;
}

QString tail(const QString& path) {
    bool ok = false;
    const QString text = readUtf8(path, &ok);
    if (!ok) return QString("");
    return text.size() <= kTailCharacters ? text : text.right(kTailCharacters);
}

// Target's lines go after the CDP file's lines; the CDP file then replaces the
// target in one rename, so the target is never missing.
template <typename WriteLine>
void insertCdp(const QString& cdpFile, const QString& targetFile, WriteLine writeLine) {
    bool ok = false;
    const QString old = readUtf8(targetFile, &ok);
    if (ok) writeLine(old, cdpFile);
    if (cdpFile.isEmpty() || targetFile.isEmpty()) return;
    // A failed rename (no CDP file) leaves the target as it was.
    ::rename(QFile::encodeName(cdpFile).constData(), QFile::encodeName(targetFile).constData());
}

QString sessionFileName(int kind, const QString& pattern) {
    static const char* const kNames[] = {nullptr,      "Backup",      "Restore",        "Schedule",
                                         "Delete",     "Automatic_Sync", "Sync",         "Put_Back",
                                         "Empty_Trash", "Rename",     "Delete_Forever", "Continuous_Backup"};
    if (kind < 1 || kind > 11) return QString("");
    return QLatin1String(kNames[kind]) + now(pattern);
}

QString schedulerErrorLog() { return targetPath(QStringLiteral("ErrorLogOfSchedulerFilePath")); }

// The client logger writes plain lines only to the archive helper's log.
const QString kArchiveHelperLog = QStringLiteral("ArchiveHelperLogFilePath");

}  // namespace

// ---------------------------------------------------------------------------

void TvLogger::initialize() {}

QStringList TvLogger::levelWords() {
    return {QStringLiteral("Information"), QStringLiteral("Success"), QStringLiteral("Error"),
            QStringLiteral("Warning")};
}

void TvLogger::logMsgofTypetoFile(const QString& text, int, const QString& path) {
    if (text.isNull()) return;
    appendLine(path, text + QLatin1Char('\n'));
}

void TvLogger::logInfoToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, Information, path); }
void TvLogger::logSuccessToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, Success, path); }
void TvLogger::logErrorToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, Error, path); }
void TvLogger::logWarningToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, Warning, path); }

void TvLogger::logInteractiveTrace(const QString& text) {
    if (text.isNull()) return;
    appendLine(targetPath(QStringLiteral("InteractiveTraceFilePath")), traceLine(localizedPattern(kTraceDate), text));
}

void TvLogger::logAppInterfaceTrace(const QString& text) {
    if (text.isNull()) return;
    appendLine(targetPath(QStringLiteral("AppInterfaceTraceFilePath"), true), traceLine(kTraceDate, text));
}

void TvLogger::logDaemonTrace(const QString& text) {
    if (text.isNull()) return;
    appendLine(targetPath(QStringLiteral("DaemonTraceFilePath")), traceLine(localizedPattern(kTraceDate), text));
}

void TvLogger::logMonitorTrace(const QString& text) {
    const QString path = targetPath(QStringLiteral("MonitorTraceFilePath"));
    if (!text.isNull()) appendLine(path, traceLine(kTraceDate, text));
    clearLogs(path);
}

void TvLogger::logDaemonSession(const QString& text) {
    if (text.isNull()) return;
    logMsgofTypetoFile(text, Information, targetPath(QStringLiteral("ScheduledBackupLog")));
}

void TvLogger::logTarvexSession(const QString& text) {
    const QString path = targetPath(QStringLiteral("InteractiveSessionLog"));
    if (!text.isNull()) logMsgofTypetoFile(text, Information, path);
    clearLogs(path);
}

void TvLogger::writeSessionLogToFile(const QString& text, const QString& path) {
    logMsgofTypetoFile(text, Information, path);
}

void TvLogger::clearLogs(const QString& path) { emptyIfLarger(path, kLineLoggerLimit); }

void TvLogger::insertCDPSessionLogFiletoFile(const QString& cdpFile, const QString& targetFile) {
    insertCdp(cdpFile, targetFile, [](const QString& text, const QString& file) { writeSessionLogToFile(text, file); });
}

QString TvLogger::constructSessionFileNameforOperarion(int kind) {
    return sessionFileName(kind, localizedPattern(kSessionNameDate));
}

void TvLogger::clearErrorLogForScheduledBackup() { TvUtility::removeFile(schedulerErrorLog()); }

void TvLogger::writeErrorMessageForScheduledBackup(const QString& text) {
    logMsgofTypetoFile(text, Error, schedulerErrorLog());
}

QString TvLogger::getErrorLogContentForScheduledBackup() { return getUTT8StringFromFile(schedulerErrorLog()); }

QString TvLogger::getUTT8StringFromFile(const QString& path) { return tail(path); }

// ---------------------------------------------------------------------------

void ClientTvLogger::initialize() {}

void ClientTvLogger::logMsgofTypetoFile(const QString& text, int, const QString& path) {
    if (text.isNull() || path != kArchiveHelperLog) return;
    // The literal names the archive helper's log; its path comes from the path table.
    appendLine(targetPath(kArchiveHelperLog), text + QLatin1Char('\n'));
}

void ClientTvLogger::logInfoToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, 0, path); }
void ClientTvLogger::logSuccessToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, 1, path); }
void ClientTvLogger::logErrorToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, 2, path); }
void ClientTvLogger::logWarningToFileformat(const QString& path, const QString& text) { logMsgofTypetoFile(text, 3, path); }

void ClientTvLogger::logInteractiveTrace(const QString& text) {
    if (!text.isNull()) appendLine(targetPath(QStringLiteral("InteractiveTraceFilePath")), traceLine(kTraceDate, text));
}
void ClientTvLogger::logAppInterfaceTrace(const QString& text) {
    if (!text.isNull())
        appendLine(targetPath(QStringLiteral("AppInterfaceTraceFilePath"), true), traceLine(kTraceDate, text));
}
void ClientTvLogger::logDaemonTrace(const QString& text) {
    if (!text.isNull()) appendLine(targetPath(QStringLiteral("DaemonTraceFilePath")), traceLine(kTraceDate, text));
}
void ClientTvLogger::logMonitorTrace(const QString& text) {
    if (!text.isNull()) appendLine(targetPath(QStringLiteral("MonitorTraceFilePath")), traceLine(kTraceDate, text));
}

void ClientTvLogger::logDaemonSession(const QString& text) {
    logMsgofTypetoFile(text, 0, targetPath(QStringLiteral("ScheduledBackupLog")));
}
void ClientTvLogger::logTarvexSession(const QString& text) {
    logMsgofTypetoFile(text, 0, targetPath(QStringLiteral("InteractiveSessionLog")));
}
void ClientTvLogger::writeSessionLogToFile(const QString& text, const QString& path) { logMsgofTypetoFile(text, 0, path); }

void ClientTvLogger::insertCDPSessionLogFiletoFile(const QString& cdpFile, const QString& targetFile) {
    // The target's earlier lines are kept as the line logger keeps them; dropping
    // them here would lose the user's session log.
    TvLogger::insertCDPSessionLogFiletoFile(cdpFile, targetFile);
}

QString ClientTvLogger::constructSessionFileNameforOperarion(int kind) { return sessionFileName(kind, kSessionNameDate); }

void ClientTvLogger::clearErrorLogForScheduledBackup() { TvUtility::removeFile(schedulerErrorLog()); }
void ClientTvLogger::writeErrorMessageForScheduledBackup(const QString& text) {
    logMsgofTypetoFile(text, 2, schedulerErrorLog());
}
QString ClientTvLogger::getErrorLogContentForScheduledBackup() { return tail(schedulerErrorLog()); }
QString ClientTvLogger::getUTT8StringFromFile(const QString& path) { return tail(path); }
