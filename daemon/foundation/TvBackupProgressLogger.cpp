#include "daemon/foundation/TvBackupProgressLogger.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/SerialQueue.h"
#include "daemon/foundation/TvLocalizedString.h"

// ---------------------------------------------------------------------------
// File functions

void writeToFile(const QString& path, const QString& text) {
    if (path.isEmpty() || text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW: nobody gets a root append through a link planted at a log path.
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) cx::platform::writeFileAtomically(path, bytes, 0644);
        return;
    }
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= n;
    }
    ::close(fd);
}

int flushFileData(const QString& path) {
    if (path.isEmpty()) return 0;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    return ::close(fd);
}

int readFile(const QString& path) {
    if (path.isEmpty()) return 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 1 ? static_cast<int>(c) : EOF;
}

namespace cx::foundation {

// ---------------------------------------------------------------------------
// Credential masking

bool isCredentialFieldName(const QString& name) {
    static const char* const kParts[] = {"pass", "pwd", "secret", "token", "key",
                                         "auth", "cookie", "credential"};
    const QString lower = name.toLower();
    for (const char* part : kParts)
        if (lower.contains(QLatin1String(part))) return true;
    return false;
}

namespace {

// Rewrites every match of `re` whose group `keyGroup` names a credential field:
// the span of group `valueGroup` becomes the mask.
QString maskMatches(const QString& text, const QRegularExpression& re, int keyGroup, int valueGroup) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (!isCredentialFieldName(m.captured(keyGroup))) continue;
        const qsizetype start = m.capturedStart(valueGroup);
        if (start < last) continue;
        out += QStringView(text).mid(last, start - last);
        out += QLatin1String(logdetail::kMaskedValue);
        last = m.capturedEnd(valueGroup);
    }
    out += QStringView(text).mid(last);
    return out;
}

QString maskedUrl(const QUrl& url) {
    QUrl copy = url;
    if (!copy.password().isEmpty()) copy.setPassword(QLatin1String(logdetail::kMaskedValue));
    if (copy.hasQuery()) {
        QUrlQuery query(copy);
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto& item : items)
            if (isCredentialFieldName(QUrl::fromPercentEncoding(item.first.toUtf8())))
                item.second = QLatin1String(logdetail::kMaskedValue);
        query.setQueryItems(items);
        copy.setQuery(query);
    }
    return copy.toString(QUrl::FullyEncoded);
}

QString quotedIfNeeded(const QString& s) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]+$"));
    if (plain.match(s).hasMatch()) return s;
    QString escaped = s;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString headerDescription(const QVariantMap& headers) {
    QString s = QStringLiteral("{\n");
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        const QString value = isCredentialFieldName(it.key()) ? QLatin1String(logdetail::kMaskedValue)
                                                              : it.value().toString();
        s += QStringLiteral("    %1 = %2;\n").arg(quotedIfNeeded(it.key()), quotedIfNeeded(value));
    }
    s += QLatin1Char('}');
    return s;
}

}  // namespace

QString maskCredentialsInText(const QString& text) {
    // JSON members: "name": "value" or "name": 123
    static const QRegularExpression jsonString(
        QStringLiteral(R"re("((?:[^"\\]|\\.)*)"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression jsonBare(
        QStringLiteral(R"re("((?:[^"\\]|\\.)*)"\s*:\s*([^"\s,}\]\[{][^,}\]\s]*))re"));
    // Form and query fields: name=value
    static const QRegularExpression form(QStringLiteral(R"re((?:^|[&?;\s])([^&=?;\s"]+)=([^&;\s"]*))re"));
    // XML elements: <name>value</name>
    static const QRegularExpression xml(QStringLiteral(R"re(<([A-Za-z_][\w.\-]*)>([^<]*)</\1>)re"));
    QString out = maskMatches(text, jsonString, 1, 2);
    out = maskMatches(out, jsonBare, 1, 2);
    out = maskMatches(out, form, 1, 2);
    out = maskMatches(out, xml, 1, 2);
    return out;
}

QString describeRequestForTrace(const LoggedHttpRequest& request) {
    QString s = QStringLiteral("\n-----Test Log: API REQUEST -----\n");
    if (!request.url.isEmpty()) s += QStringLiteral("URL: %1\n").arg(maskedUrl(request.url));
    if (!request.method.isNull()) s += QStringLiteral("Method: %1\n").arg(request.method);
    if (!request.headers.isEmpty()) s += QStringLiteral("Headers:\n%1\n").arg(headerDescription(request.headers));
    if (!request.body.isNull()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString body = decoder(request.body);
        if (!decoder.hasError()) s += QStringLiteral("Body:\n%1\n").arg(maskCredentialsInText(body));
    }
    s += QStringLiteral("-----------------------");
    return s;
}

// ---------------------------------------------------------------------------
// Line preparation and writing

namespace logdetail {

QString timeStamp() {
    // ICU formatters are not thread-safe: one shared instance behind a lock.
    static std::mutex mutex;
    static std::unique_ptr<icu::SimpleDateFormat> formatter;
    const double when = static_cast<double>(cx::platform::Clock::instance().now().toMSecsSinceEpoch());
    std::lock_guard lock(mutex);
    if (!formatter) {
        UErrorCode status = U_ZERO_ERROR;
        formatter = std::make_unique<icu::SimpleDateFormat>(
            icu::UnicodeString::fromUTF8("EEE LLL d yyyy hh:mm:ss a"), icu::Locale::getDefault(), status);
        if (U_FAILURE(status)) formatter.reset();
    }
    if (!formatter) return QString();
    icu::UnicodeString out;
    formatter->format(when, out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QString traceLine(const QString& text) { return QStringLiteral("%1 : %2 \n").arg(timeStamp(), text); }

QString sessionLine(const QString& text) {
    return QStringLiteral("Information : %1 : %2 \n").arg(timeStamp(), text);
}

QString plainLine(const QString& text) { return text + QLatin1Char('\n'); }

QString applyNameReplacements(const QString& line, bool syncSession) {
    const QString appName = TvLocalizedString(QStringLiteral("ApplicationName"));
    const QString lowerApp = appName.toLower();
    QString out = line;
    out.replace(QStringLiteral("::tarvex"), QStringLiteral("::") + lowerApp, Qt::CaseInsensitive);
    if (syncSession) {
        out.replace(QStringLiteral("in tarvex"), QStringLiteral("in ") + lowerApp, Qt::CaseInsensitive);
        if (appName == QLatin1String("Tarvex"))
            out.replace(QStringLiteral("caldrix"), QStringLiteral("tarvex"), Qt::CaseInsensitive);
    }
    return out;
}

bool shouldRetainLogs() {
    const QString path = TvLocalizedString(QStringLiteral("RetainDetailsFile"));
    if (!QDir::isAbsolutePath(path)) return false;
    const QVariant v = cx::platform::Plist::readDictionary(path).value(QStringLiteral("ShouldRetainLogs"));
    return v.typeId() == QMetaType::QString && v.toString() == QLatin1String("1");
}

void applySizeLimit(const QString& path) {
    if (path.isEmpty()) return;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_size <= kSizeLimitBytes) return;
    if (shouldRetainLogs()) return;
    cx::platform::writeFileAtomically(path, QByteArray(), 0644);
}

namespace {
// Creates the missing folders of a log path, 0755 (root-owned: the daemon runs as root).
void ensureFolder(const QString& folder) {
    if (folder.isEmpty() || QFileInfo::exists(folder)) return;
    ensureFolder(QFileInfo(folder).absolutePath());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0755) == 0) ::chmod(name.constData(), 0755);
}
}  // namespace

void writeBufferToTarget(const QString& path, const QString& buffer) {
    if (buffer.isEmpty() || !QDir::isAbsolutePath(path)) return;
    ensureFolder(QFileInfo(path).absolutePath());
    writeToFile(path, buffer);
}

QString targetPath(const QString& key, bool standardize) {
    QString value = TvLocalizedString(key);
    if (standardize) {
        if (value == QLatin1String("~") || value.startsWith(QLatin1String("~/")))
            value = QDir::homePath() + value.mid(1);
        value = QDir::cleanPath(value);
    }
    return QDir::isAbsolutePath(value) ? value : QString();
}

}  // namespace logdetail
}  // namespace cx::foundation

// ---------------------------------------------------------------------------
// The shared logger

namespace {

using namespace cx::foundation::logdetail;

// One serial queue and the pending lines of every target file written on it;
// the lines are only touched on the queue.
struct Channel {
    explicit Channel(const char* label) : queue(QString::fromLatin1(label)) {}
    cx::platform::SerialQueue queue;
    QHash<QString, QString> buffers;  // target path -> pending lines
};

void writeAndEmpty(const QString& path, QString& buffer) {
    writeBufferToTarget(path, buffer);
    buffer.clear();
}

}  // namespace

struct TvBackupProgressLogger::Impl {
    Channel remote{"remote_trace_queue"};
    Channel daemon{"daemon_trace_queue"};
    Channel interactive{"interactive_trace_queue"};
    Channel operations{"interactive_trace_queue"};
    Channel dedup{"dedupTrace"};
    Channel session{"daemon_session"};
    Channel schedule{"scheduleTrace"};
    // Files given to writeSessionLog... (session queue only).
    QHash<QString, QString> givenFiles;
    QHash<QString, QString> givenFilesCleanup;

    // The common trace kinds: a non-empty text adds a line; a present text writes
    // on flush or past the threshold.
    void trace(Channel& ch, const char* key, const QString& text, bool flush, bool sizeLimit) {
        ch.queue.sync([&] {
            const QString path = targetPath(QString::fromLatin1(key));
            QString& b = ch.buffers[path];
            if (!text.isEmpty()) b += applyNameReplacements(traceLine(text), false);
            if (!text.isNull() && (b.size() > kWriteThreshold || flush)) writeAndEmpty(path, b);
            if (sizeLimit) applySizeLimit(path);
        });
    }

    // Named session logs. `appendNull`: a missing text still adds a (blank) line.
    void session_(const char* key, const QString& text, bool flush, bool appendNull, bool sync,
                  bool limitOnlyWithText) {
        session.queue.sync([&] {
            const QString path = targetPath(QString::fromLatin1(key), sync);
            QString& b = session.buffers[path];
            if (!text.isNull() || appendNull)
                b += applyNameReplacements(sessionLine(text.isNull() ? QString("") : text), sync);
            if (b.size() > kWriteThreshold || flush) writeAndEmpty(path, b);
            if (!limitOnlyWithText || !text.isNull()) applySizeLimit(path);
        });
    }

    void givenFile(QHash<QString, QString>& buffers, const QString& text, const QString& path, bool flush) {
        session.queue.sync([&] {
            QString& b = buffers[path];
            if (!text.isNull()) b += applyNameReplacements(plainLine(text), false);
            if (text.isNull() || flush || b.size() > kWriteThreshold) writeAndEmpty(path, b);
        });
    }

    QString pending(Channel& ch, const char* key) {
        QString out;
        ch.queue.sync([&] { out = ch.buffers.value(targetPath(QString::fromLatin1(key))); });
        return out;
    }
    void setPending(Channel& ch, const char* key, const QString& value) {
        ch.queue.sync([&] { ch.buffers[targetPath(QString::fromLatin1(key))] = value; });
    }
};

TvBackupProgressLogger* TvBackupProgressLogger::progressLogger() {
    static TvBackupProgressLogger* shared = new TvBackupProgressLogger();  // lives until exit
    return shared;
}

TvBackupProgressLogger::TvBackupProgressLogger() : d(std::make_unique<Impl>()) {}
TvBackupProgressLogger::~TvBackupProgressLogger() = default;

void TvBackupProgressLogger::logDaemonTraceflush(const QString& text, bool flush) {
    d->trace(d->daemon, "DaemonTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::logInteractiveTraceflush(const QString& text, bool flush) {
    d->trace(d->interactive, "InteractiveTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::logOperationTraceflush(const QString& text, bool flush) {
    d->trace(d->operations, "OperationTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::logAppInterfaceTraceflush(const QString& text, bool flush) {
    d->trace(d->interactive, "AppInterfaceTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::logDedupTraceflush(const QString& text, bool flush) {
    d->trace(d->dedup, "DeduplicationTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::logScheduleTraceflush(const QString& text, bool flush) {
    d->trace(d->schedule, "ScheduleTraceFilePath", text, flush, true);
}
void TvBackupProgressLogger::postRequestTraceflush(const QString& text, bool flush) {
    d->trace(d->daemon, "PostRequestTraceFilePath", text, flush, false);
}

void TvBackupProgressLogger::logRemoteTraceflush(const QString& text, bool flush) {
    d->remote.queue.sync([&] {
        const QString path = targetPath(QStringLiteral("RemoteTraceFile"));
        QString& b = d->remote.buffers[path];
        if (!text.isEmpty()) b += traceLine(text);  // remote lines are used as formatted
        if (!b.isEmpty() && ((!text.isNull() && b.size() > kWriteThreshold) || flush)) writeAndEmpty(path, b);
        applySizeLimit(path);
    });
}

void TvBackupProgressLogger::logScriptRequest(const cx::foundation::LoggedHttpRequest& request) {
    logDaemonTraceflush(cx::foundation::describeRequestForTrace(request), true);
}

void TvBackupProgressLogger::logDaemonSessionflush(const QString& text, bool flush) {
    d->session_("ScheduledBackupLog", text, flush, false, false, true);
}
void TvBackupProgressLogger::logTarvexSessionflush(const QString& text, bool flush) {
    if (text.isNull()) return;
    d->session_("InteractiveSessionLog", text, flush, false, false, false);
}
void TvBackupProgressLogger::logSyncInteractiveSessionflush(const QString& text, bool flush) {
    d->session_("SyncInteractiveSessionLogFilePath", text, flush, true, true, false);
}
void TvBackupProgressLogger::writeSessionLogToFileflush(const QString& text, const QString& path, bool flush) {
    d->givenFile(d->givenFiles, text, path, flush);
}

void TvBackupProgressLogger::logDaemonSessionforTvCleanupflushforUser(const QString& text, bool flush,
                                                                      const QString&) {
    d->session_("ScheduledBackupLog", text, flush, true, false, false);
}
void TvBackupProgressLogger::logTarvexSessionforTvCleanupflushforuser(const QString& text, bool flush,
                                                                      const QString&) {
    d->session_("InteractiveSessionLog", text, flush, true, false, false);
}
void TvBackupProgressLogger::writeSessionLogforTvCleanupToFileflushforUser(const QString& text,
                                                                           const QString& path, bool flush,
                                                                           const QString&) {
    d->givenFile(d->givenFilesCleanup, text, path, flush);
}

void TvBackupProgressLogger::clearLogs(const QString& path) { applySizeLimit(path); }

void TvBackupProgressLogger::refreshSessionLogBuffer() {
    d->session.queue.sync([&] { d->givenFiles.clear(); });
}

void TvBackupProgressLogger::writeUsingMainThread() {
    d->daemon.queue.sync([&] {
        const QString path = targetPath(QStringLiteral("DaemonTraceFilePath"));
        const QString b = d->daemon.buffers.value(path);
        if (!b.isEmpty()) writeBufferToTarget(path, b);
    });
}

QString TvBackupProgressLogger::mDedupTraceMsgs() const { return d->pending(d->dedup, "DeduplicationTraceFilePath"); }
void TvBackupProgressLogger::setMDedupTraceMsgs(const QString& value) {
    d->setPending(d->dedup, "DeduplicationTraceFilePath", value);
}
QString TvBackupProgressLogger::mDaemonTraceMsgs() const { return d->pending(d->daemon, "DaemonTraceFilePath"); }
void TvBackupProgressLogger::setMDaemonTraceMsgs(const QString& value) {
    d->setPending(d->daemon, "DaemonTraceFilePath", value);
}
QString TvBackupProgressLogger::mScheduleTraceMsgs() const {
    return d->pending(d->schedule, "ScheduleTraceFilePath");
}
void TvBackupProgressLogger::setMScheduleTraceMsgs(const QString& value) {
    d->setPending(d->schedule, "ScheduleTraceFilePath", value);
}
