#include "daemon/transfer/OlderEngineRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <sys/stat.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/transfer/OlderQuotaCheck.h"

namespace cx::transfer {

namespace {

constexpr int kShortestProgressLine = 76;

bool containsAny(const QString& text, std::initializer_list<const char*> needles,
                 Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    for (const char* n : needles)
        if (text.contains(QLatin1String(n), cs)) return true;
    return false;
}

// Account errors of the utility and what the user is told.
struct AccountError {
    const char* match;
    const char* message;
};
constexpr AccountError kAccountErrors[] = {
    {"@ERROR: account has been cancelled", "Account has been cancelled"},
    {"@ERROR: account has been expired", "Account has been expired"},
    {"@ERROR: account has been blocked", "Account has been blocked"},
    {"password mismatch", "Password mismatch"},
    {"Invalid device id", "Invalid device id"},
    {"@ERROR: failed to get the device information", "Failed to get the device information"},
    {"encryption verification failed", "[Unable to continue the backup operation. Reason : encryption verification failed]"},
    {"device is deleted/removed.", "The device is deleted or removed"},
    {"account is under maintenance", "Account is under maintenance"},
    {"unauthorized user", "Unauthorized user"},
    {"@ERROR: protocol version mismatch", "Protocol version mismatch"},
};

// The path of a per-file error line: "[path]" or rsync's "\"path\"".
QString pathOfErrorLine(const QString& line) {
    const qsizetype open = line.indexOf(u'[');
    if (open >= 0) {
        const qsizetype close = line.indexOf(QLatin1String("], "), open + 1);
        const qsizetype end = close >= 0 ? close : line.lastIndexOf(u']');
        if (end > open) return line.mid(open + 1, end - open - 1);
    }
    const qsizetype q = line.indexOf(u'"');
    if (q >= 0) {
        const qsizetype e = line.indexOf(u'"', q + 1);
        if (e > q) return line.mid(q + 1, e - q - 1);
    }
    return {};
}

bool isFileErrorLine(const QString& line) {
    return containsAny(line, {"IOERROR", "SFERROR", "mkstemp", "No such file or directory", "Path not Found",
                              "Permission denied", "operation not permitted", "file name too long",
                              "device or resource busy", "error in file write", "failed verification",
                              "Directory not empty", "skipping non-regular", "Error in transfer to device"},
                       Qt::CaseInsensitive);
}

QString modeOf(const QString& trfType) {
    const QString t = trfType.trimmed();
    if (t.compare(QLatin1String("FILE IN SYNC"), Qt::CaseInsensitive) == 0 || t == QLatin1String("Sync File"))
        return QStringLiteral("[Sync File]");
    if (t.startsWith(QLatin1String("INCREMENTAL"), Qt::CaseInsensitive) || t.startsWith(QLatin1String("Incremental")))
        return QStringLiteral("[Incremental File]");
    return QStringLiteral("[Full File]");
}

}  // namespace

std::optional<OlderProgressLine> parseOlderOutputLine(const QString& line) {
    if (line.size() < kShortestProgressLine) return std::nullopt;
    FileTransferData d;
    if (TvSYNCParser::parseLine(line, &d, 0, TvSYNCParser::Variant::Daemon) != TvSYNCParser::kParsed) return std::nullopt;
    if (d.value(FileTransferData::Fname).isNull() || d.fname() == QLatin1String("(null)") || d.fname().isEmpty())
        return std::nullopt;
    OlderProgressLine p;
    p.fname = d.fname();
    p.per = d.per().trimmed();
    p.size = d.size().trimmed();
    p.tottrfSize = d.tottrf_sz().trimmed();
    p.offset = d.offset().trimmed();
    p.trfType = d.trf_type().trimmed();
    p.rate = d.rate_trf().trimmed();
    p.fileVersion = d.file_ver().trimmed();
    p.syncFile = modeOf(p.trfType) == QLatin1String("[Sync File]");
    return p;
}

QString olderAccountErrorMessage(const QString& line) {
    for (const auto& e : kAccountErrors)
        if (line.contains(QLatin1String(e.match), Qt::CaseInsensitive)) return QString::fromLatin1(e.message);
    return {};
}

OlderErrorVerdict classifyOlderErrors(const QString& text, int exitStatus, bool rsyncAccount) {
    OlderErrorVerdict v;
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& l : lines) {
        const QString m = olderAccountErrorMessage(l);
        if (!m.isEmpty()) {
            v.kind = OlderErrorClass::Account;
            v.message = m;
            return v;
        }
    }
    if (text.contains(QLatin1String(kCannotStartPrefix))) {
        v.kind = OlderErrorClass::CannotStart;
        v.message = text.trimmed();
        return v;
    }
    // Only the part before the quota marker is classified.
    static const QLatin1String quotaMarker("cxzeb error: some files could not be transferred");
    const qsizetype q = text.indexOf(quotaMarker);
    const QString head = q >= 0 ? text.left(q) : text;
    if (text.contains(QLatin1String("quota over limit")) || text.contains(QLatin1String("[skipped-over limit]"))) {
        v.kind = OlderErrorClass::OverQuota;
        v.message = QStringLiteral("Quota Exceeded");
        return v;
    }
    for (const QString& l : lines)
        if (isFileErrorLine(l)) {
            const QString p = pathOfErrorLine(l);
            if (!p.isEmpty()) v.failedPaths << p;
        }
    if (head.trimmed().isEmpty() && exitStatus == 0) {
        v.kind = v.failedPaths.isEmpty() ? OlderErrorClass::None : OlderErrorClass::FileErrors;
        return v;
    }
    const bool retryText =
        rsyncAccount ? containsAny(head, {"rsync error:", "cxzeb error:"})
                     : containsAny(head, {"cxzeb error:", "Operation timed out", "nodename nor servname provided, or not known",
                                          "failed to connect", "Connection refused", "Network is unreachable",
                                          "io timeout after", "Network is down", "cxzeb: getaddrinfo"},
                                   Qt::CaseInsensitive);
    const bool fileMarkers = containsAny(head, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp",
                                                "received SIGINT, SIGTERM, or SIGHUP", "failed verification -- update",
                                                "Directory not empty", "skipping non-regular"}) ||
                             head.contains(QLatin1String("file name too long"), Qt::CaseInsensitive);
    // A stop by signal writes nothing: its empty text is no reason to retry.
    if ((exitStatus != 0 || retryText) && !fileMarkers && !head.trimmed().isEmpty()) {
        v.kind = OlderErrorClass::Retry;
        return v;
    }
    v.kind = v.failedPaths.isEmpty() && head.trimmed().isEmpty() ? OlderErrorClass::None : OlderErrorClass::FileErrors;
    return v;
}

int olderRetryDelaySeconds(int retryCount) { return retryCount >= 7 && retryCount <= 19 ? 120 : 10; }

// ---------------------------------------------------------------- the run

OlderEngineRun::OlderEngineRun(OlderRunSettings settings, OlderOperationDelegate* delegate)
    : s_(std::move(settings)), delegate_(delegate) {
    for (auto& e : engines_) e.runner = std::make_unique<CaldrixProcessLib>(this);
    freeQuota_ = s_.freeQuotaMiB;
}

OlderEngineRun::~OlderEngineRun() {
    stopWalk_ = true;
    if (walker_.joinable()) walker_.join();
    // A size run still going ends here, and its end reaches nothing.
    for (QProcess*& p : sizers_) {
        if (!p) continue;
        p->disconnect(this);
        p->kill();
        p->waitForFinished(5000);
        delete p;
        p = nullptr;
    }
    for (auto& e : engines_) {
        e.runner->resetController();
        e.runner->setIsCancelled(true);
        e.runner->stopProcessForDedup();
    }
}

QString OlderEngineRun::listPath(qint64 number) const {
    return cx::PathRules::fill(s_.listTemplate, {QString::number(number)});
}

bool OlderEngineRun::writeList(qint64 number, const QStringList& paths) {
    return cx::platform::writeFileAtomically(listPath(number), paths.join(u'\n').toUtf8(), 0600);
}

void OlderEngineRun::start(const QStringList& backupSet) {
    if (running_ || finished_) return;
    running_ = true;
    QDir(s_.workFolder).removeRecursively();
    if (!QDir().mkpath(s_.workFolder) || ::chmod(QFile::encodeName(s_.workFolder).constData(), 0700) != 0) {
        fatal_ = QStringLiteral("Unable to create the folder of the engines' lists");
        QTimer::singleShot(0, this, [this] { finish(); });
        return;
    }
    for (const QString& f : s_.sourceFiles) QDir().mkpath(QFileInfo(f).absolutePath());
    for (const QString& f : s_.errorFiles) QDir().mkpath(QFileInfo(f).absolutePath());
    cx::platform::writeFileAtomically(s_.cancelFile, "1", 0600);
    for (const QString& f : s_.bandwidthFiles) cx::platform::writeFileAtomically(f, s_.throttleValue.toUtf8(), 0600);
    if (delegate_) delegate_->operationDidStart();
    // Each engine takes the first list it can once the walk has written it.
    for (auto& g : engines_) g.waiting = true;
    walker_ = std::thread([this, set = backupSet] { walk(set); });
}

void OlderEngineRun::walk(QStringList set) {
    // The user's tree is read with the user's rights.
    cx::core::ScopedUserFileAccess scope(s_.profile);
    std::optional<cx::core::FsIdentityGuard> identity;
    identity.emplace();
    std::array<QStringList, 2> lists;
    qint64 n = 0, number = 0;
    QStringList skipped;
    QList<std::pair<QString, qint64>> tooLarge;
    QSet<QString> seen;
    auto post = [this](auto f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };
    auto flush = [&](int which, bool always) {
        if (lists[which].isEmpty() || (!always && lists[which].size() < s_.listSize)) return;
        const qint64 k = number++;
        // The lists are the daemon's own files: written with its own rights.
        identity.reset();
        const bool ok = writeList(k, lists[which]);
        identity.emplace();
        if (!ok)
            cx::core::daemonTrace(QStringLiteral("In writeFile -- file (%1) couldn't be written").arg(listPath(k)));
        lists[which].clear();
        post([this, k] { listWritten(k); });
    };
    auto add = [&](const QString& path, qint64 size) {
        if (path.contains(u'\r') || path.contains(u'\n')) {
            skipped << path;
            return;
        }
        if (seen.contains(path)) return;
        seen.insert(path);
        if (s_.exclusions.excludes(path)) return;
        if (s_.fatDestination && size > kFatMaxFileBytes) {
            tooLarge.append({path, size});
            return;
        }
        lists[n % 2] << path;
        ++n;
        flush(int((n - 1) % 2), false);
    };
    for (const QString& entry : set) {
        if (stopWalk_) break;
        const QFileInfo fi(entry);
        if (fi.isSymLink() || !fi.exists()) continue;
        if (!fi.isDir()) {
            if (fi.isFile()) add(fi.absoluteFilePath(), fi.size());
            continue;
        }
        QDirIterator it(entry, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext() && !stopWalk_) {
            const QString p = it.next();
            const QFileInfo f = it.fileInfo();
            if (f.isSymLink() || !f.isFile()) continue;
            add(p, f.size());
        }
    }
    flush(0, true);
    flush(1, true);
    identity.reset();
    post([this, n, skipped, tooLarge] { walkFinished(n, skipped, tooLarge); });
}

void OlderEngineRun::listWritten(qint64 number) {
    written_ = std::max(written_, number + 1);
    for (int e = 0; e < 2; ++e)
        if (engines_[e].waiting && !cancelled_ && fatal_.isEmpty()) claimNext(e);
}

void OlderEngineRun::walkFinished(qint64 listed, QStringList skipped, QList<std::pair<QString, qint64>> tooLarge) {
    walkDone_ = true;
    if (walker_.joinable()) walker_.join();
    skippedNames_ = skipped;
    considered_ = listed + skipped.size() + tooLarge.size();
    // Not stored on the drive: reported and counted as failed, never as backed up.
    for (const auto& [p, size] : tooLarge) {
        skippedTooLarge_ << p;
        failedPaths_.insert(p);
        if (delegate_)
            delegate_->operationDidReceiveErrors(
                QStringLiteral("[Skipped]: File: %1 File size: %2 Description: The destination drive is of FAT32 format and it can store files only less than 4 GB in size]")
                    .arg(p, TvUtility::formatedFileSizeAsString(size)));
    }
    for (const QString& p : skipped) {
        failedPaths_.insert(p);
        if (delegate_)
            delegate_->operationDidReceiveErrors(
                QStringLiteral("[Skipped] %1 Reason: the name holds a line break and cannot be listed").arg(p));
    }
    if (delegate_ && !cancelled_) delegate_->backupsetSizeCalculationDidFinishSuccessfully();
    if (written_ == 0 && fatal_.isEmpty() && !cancelled_)
        fatal_ = QStringLiteral("Unable to perform the Backup operation. Reason : There are no files to backup");
    for (int e = 0; e < 2; ++e)
        if (engines_[e].waiting) claimNext(e);
    maybeFinish();
}

void OlderEngineRun::claimNext(int e) {
    Engine& g = engines_[e];
    g.waiting = false;
    if (cancelled_ || !fatal_.isEmpty() || g.refused) return;
    if (lastClaimed_ + 1 < written_) {
        g.list = ++lastClaimed_;
        // The list becomes the engine's source; the list file goes.
        const QString list = listPath(g.list);
        QFile in(list);
        if (!in.open(QIODevice::ReadOnly)) {
            cx::core::daemonTrace(QStringLiteral("ProcessLoadSharingForEngine: %1 source file not exist").arg(e + 1));
            g.list = -1;
            QTimer::singleShot(0, this, [this, e] { claimNext(e); });
            return;
        }
        const QByteArray content = in.readAll();
        in.close();
        if (!cx::platform::writeFileAtomically(s_.sourceFiles[e], content, 0600)) {
            fatal_ = QStringLiteral("Unable to write the engine's source list");
            maybeFinish();
            return;
        }
        if (!cx::foundation::runnerShouldRetainFiles()) QFile::remove(list);
        if (s_.rsyncForm && s_.freeQuotaMiB >= 0) sizeThenLaunch(e);
        else launch(e);
        return;
    }
    if (!walkDone_) g.waiting = true;
}

void OlderEngineRun::sizeThenLaunch(int e) {
    Engine& g = engines_[e];
    for (const QString& f : {s_.requestLists[e], s_.incrementLists[e], s_.sizeFiles[e]})
        if (!f.isEmpty()) cx::platform::writeFileAtomically(f, QByteArray(), 0600);
    const QStringList args{QStringLiteral("-v"),
                           QStringLiteral("-t"),
                           e == 0 ? QStringLiteral("-j") : QStringLiteral("-J"),
                           QStringLiteral("--compress"),
                           QStringLiteral("--inplace"),
                           QStringLiteral("--port=") + s_.accountPort,
                           QStringLiteral("--timeout=90"),
                           QStringLiteral("--block-size=30720"),
                           QStringLiteral("--progress"),
                           QStringLiteral("--relative"),
                           QStringLiteral("--files-from=") + s_.sourceFiles[e],
                           QStringLiteral("/"),
                           s_.destination};
    cx::core::daemonTrace(QStringLiteral("Quota size run of engine %1: %2 %3").arg(e + 1).arg(s_.executable, args.join(u' ')));
    auto* p = new QProcess(this);
    p->setProgram(s_.executable);
    p->setArguments(args);
    // No shell and no secret: the size run needs no credentials.
    p->setProcessEnvironment(QProcessEnvironment());
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    g.running = true;
    sizers_[e] = p;
    auto ended = std::make_shared<bool>(false);
    auto done = [this, e, p, ended] {
        if (*ended) return;
        *ended = true;
        sizers_[e] = nullptr;
        p->deleteLater();
        engines_[e].running = false;
        if (cancelled_ || !fatal_.isEmpty()) {
            maybeFinish();
            return;
        }
        applyQuota(e);
        launch(e);
    };
    connect(p, &QProcess::finished, this, done);
    connect(p, &QProcess::errorOccurred, this, [done](QProcess::ProcessError error) {
        // Not started: no size, the list goes whole.
        if (error == QProcess::FailedToStart) done();
    });
    p->start();
}

void OlderEngineRun::applyQuota(int e) {
    const double size = olderListSizeMiB(s_.sizeFiles[e]);
    const OlderQuotaVerdict v = olderQuotaVerdict(freeQuota_, size);
    if (v.trim) {
        bool written = false;
        freeQuota_ = trimOlderListToQuota(s_.requestLists[e], s_.incrementLists[e], freeQuota_, s_.sourceFiles[e], &written);
        if (!written) cx::core::daemonTrace(QStringLiteral("The trimmed list of engine %1 could not be written").arg(e + 1));
    } else {
        freeQuota_ = v.freeAfter;
    }
    if (v.quotaReached) quotaReached_ = true;
}

void OlderEngineRun::launch(int e) {
    Engine& g = engines_[e];
    ++launches_;
    g.errorText.clear();
    g.partialLine.clear();
    QFile::remove(s_.errorFiles[e]);
    const QString out = s_.workFolder + QStringLiteral("/OutData_%1.txt").arg(launches_ + 1);
    QStringList args{s_.executable, QStringLiteral("--o=") + out, QStringLiteral("--e=") + s_.errorFiles[e]};
    if (s_.rsyncForm) {
        args << QStringLiteral("--relative") << QStringLiteral("-z") << QStringLiteral("--compress") << QStringLiteral("-v")
             << QStringLiteral("-t") << QStringLiteral("--inplace") << QStringLiteral("--bwlimit=32765")
             << QStringLiteral("--timeout=900");
        args << s_.options << QStringLiteral("--errlog-from=") + s_.errorFiles[e];
        args << QStringLiteral("--progress") << QStringLiteral("--block-size=30720");
    } else {
        args << QStringLiteral("--relative") << QStringLiteral("--add-progress") << QStringLiteral("--xml-output")
             << s_.options << QStringLiteral("--timeout=900") << QStringLiteral("--temp=") + s_.tempFolder;
        args << QStringLiteral("--bw-file=") + s_.bandwidthFiles[e];
    }
    if (!s_.passwordArgument.isEmpty()) args << s_.passwordArgument;
    if (!s_.keyArgument.isEmpty()) args << s_.keyArgument;
    args << QStringLiteral("--chk-cancel=") + s_.cancelFile << QStringLiteral("--files-from=") + s_.sourceFiles[e]
         << QStringLiteral("/") << s_.destination << s_.afterDestination;
    args.removeAll(QString());
    g.runner->setArguments(args);
    g.runner->setOutDataText(out);
    g.runner->setErrorDataText(s_.errorFiles[e]);
    g.runner->setServerName(s_.serverName);
    g.runner->setServerIP(s_.serverIP);
    g.runner->setAccountPort(s_.accountPort);
    // No secret in the environment: the runner hands it over in a 0600 file.
    g.runner->setEnvironment(QProcessEnvironment());
    g.running = true;
    cx::core::daemonTrace(QStringLiteral("FireBackupProcessForEngine : %1 backupFilePath : %2").arg(e + 1).arg(g.list));
    g.runner->startProcess();
}

int OlderEngineRun::engineOf(TransferRunner* runner) const {
    for (int e = 0; e < 2; ++e)
        if (engines_[e].runner.get() == runner) return e;
    return -1;
}

void OlderEngineRun::updateProgressOfEngine(const QString& progress, TransferRunner* runner) {
    const int e = engineOf(runner);
    if (e < 0) return;
    Engine& g = engines_[e];
    QString text = g.partialLine + progress;
    const qsizetype lastBreak = text.lastIndexOf(u'\n');
    g.partialLine = lastBreak < 0 ? text : text.mid(lastBreak + 1);
    if (lastBreak < 0) return;
    text.truncate(lastBreak);
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const auto p = parseOlderOutputLine(line);
        if (!p) continue;
        const bool done = p->per == QLatin1String("100");
        bool first = false;
        // A file reported twice (a rerun of its list) counts once.
        if (done && !completed_.contains(p->fname)) {
            first = true;
            completed_.insert(p->fname);
            failedPaths_.remove(p->fname);
            if (p->syncFile) ++inSync_;
            else {
                ++succeeded_;
                bytes_ += p->size.toULongLong();
            }
        }
        if (!delegate_) continue;
        QVariantMap r{{QStringLiteral("filename"), p->fname},
                      {QStringLiteral("totalFileCount"), QString::number(considered_ > 0 ? considered_ : completed_.size())},
                      {QStringLiteral("currentFilePercent"), p->per},
                      {QStringLiteral("fileTransferedStatus"), done ? QStringLiteral("Done") : QStringLiteral("Inprogress")},
                      {QStringLiteral("tansferMode"), modeOf(p->trfType)},
                      {QStringLiteral("filesize"), p->size},
                      {QStringLiteral("speed"), p->rate},
                      {QStringLiteral("version"), p->fileVersion}};
        QPointer<OlderEngineRun> self(this);
        if (first) {
            // The utility names files from the root without the leading "/".
            const QString path = p->fname.startsWith(u'/') ? p->fname : u'/' + p->fname;
            delegate_->engineDidCompleteFile(QVariantMap{{QStringLiteral("LDBFilePath"), path},
                                                         {QStringLiteral("LDBFileSize"), p->size},
                                                         {path, p->fileVersion}},
                                             e + 1);
            if (!self) return;
        }
        delegate_->operationDidReceiveData(r);
        if (!self) return;
    }
}

void OlderEngineRun::getErrorOfEngine(const QString& error, TransferRunner* runner) {
    const int e = engineOf(runner);
    if (e < 0) return;
    engines_[e].errorText += error;
    for (const QString& line : error.split(u'\n', Qt::SkipEmptyParts)) {
        const QString account = olderAccountErrorMessage(line);
        if (!account.isEmpty()) {
            // The first account error ends the job; the other engine is stopped.
            if (fatal_.isEmpty()) {
                fatal_ = account;
                stopEngines();
            }
            continue;
        }
        if (isFileErrorLine(line)) {
            const QString p = pathOfErrorLine(line);
            if (!p.isEmpty() && !completed_.contains(p)) failedPaths_.insert(p);
            if (delegate_) delegate_->operationDidReceiveErrors(line);
        }
    }
}

void OlderEngineRun::processFinishedOfEngine(TransferRunner* runner) {
    const int e = engineOf(runner);
    if (e < 0) return;
    Engine& g = engines_[e];
    g.running = false;
    if (delegate_) {
        QPointer<OlderEngineRun> self(this);
        delegate_->engineDidEnd(e + 1);
        if (!self) return;
    }
    if (cancelled_ || !fatal_.isEmpty()) {
        maybeFinish();
        return;
    }
    const OlderErrorVerdict v = classifyOlderErrors(g.errorText, runner->terminationStatus(), s_.rsyncForm);
    switch (v.kind) {
    case OlderErrorClass::Account:
        fatal_ = v.message;
        stopEngines();
        maybeFinish();
        return;
    case OlderErrorClass::CannotStart:
        // A utility that cannot start never will: no retries.
        fatal_ = QStringLiteral("Unexpected error: %1").arg(v.message);
        stopEngines();
        maybeFinish();
        return;
    case OlderErrorClass::OverQuota:
        overQuota_ = true;
        stopEngines();
        maybeFinish();
        return;
    case OlderErrorClass::Retry: {
        if (g.retryCount > kMaxRetries - 1) {
            g.refused = true;
            cx::core::daemonTrace(QStringLiteral("ProcessFinishedOfEngine : Engine %1 retry count exceeded").arg(e + 1));
            maybeFinish();
            return;
        }
        ++g.retryCount;
        Engine& other = engines_[1 - e];
        if (g.retryCount == 1 && other.retryCount >= 10) other.retryCount = 5;
        const int wait = olderRetryDelaySeconds(g.retryCount);
        cx::core::daemonTrace(QStringLiteral("Retrying Engine %1 with retyTime %2").arg(e + 1).arg(wait));
        g.retryPending = true;
        if (delegate_) delegate_->operationStartedRetrying();
        QPointer<OlderEngineRun> self(this);
        QTimer::singleShot(cx::platform::Clock::instance().scaledMs(qint64(wait) * 1000), this, [this, e] {
            Engine& r = engines_[e];
            r.retryPending = false;
            if (cancelled_ || !fatal_.isEmpty()) {
                maybeFinish();
                return;
            }
            launch(e);  // the same list again
        });
        return;
    }
    case OlderErrorClass::FileErrors:
    case OlderErrorClass::None:
        for (const QString& p : v.failedPaths)
            if (!completed_.contains(p)) failedPaths_.insert(p);
        break;
    }
    if (engines_[1 - e].retryCount == 0) g.retryCount = 0;
    claimNext(e);
    maybeFinish();
}

void OlderEngineRun::stopEngines() {
    stopWalk_ = true;
    cx::platform::writeFileAtomically(s_.cancelFile, "3", 0600);
    for (int e = 0; e < 2; ++e) {
        Engine& g = engines_[e];
        if (sizers_[e]) {
            // Its end comes through its finished signal.
            sizers_[e]->kill();
            continue;
        }
        if (g.running) {
            g.runner->setIsCancelled(true);
            g.runner->stopProcess();
        }
    }
}

void OlderEngineRun::stop() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    stopEngines();
    // Nothing running: the end comes from here, not from an engine.
    QPointer<OlderEngineRun> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->maybeFinish();
    });
}

void OlderEngineRun::pause(bool paused) {
    if (paused) {
        for (const QString& f : s_.bandwidthFiles) cx::platform::writeFileAtomically(f, "-1", 0600);
    } else {
        for (const QString& f : s_.bandwidthFiles) cx::platform::writeFileAtomically(f, s_.throttleValue.toUtf8(), 0600);
    }
}

void OlderEngineRun::maybeFinish() {
    if (finished_) return;
    for (const auto& g : engines_)
        if (g.running || g.retryPending) return;
    const bool stopping = cancelled_ || !fatal_.isEmpty() || overQuota_;
    if (!walkDone_) {
        if (!stopping) return;
        // The walk ends at its next entry; its lists are not taken up any more.
        stopWalk_ = true;
        if (walker_.joinable()) walker_.join();
        walkDone_ = true;
    }
    if (!stopping) {
        const bool refused = engines_[0].refused || engines_[1].refused;
        if (!refused && lastClaimed_ + 1 < written_) return;  // claimNext will run an engine
    }
    finish();
}

void OlderEngineRun::finish() {
    if (finished_) return;
    finished_ = true;
    running_ = false;
    cleanUpSection();
    if (!delegate_) return;
    if (cancelled_) {
        delegate_->operationDidCancel();
    } else if (overQuota_) {
        delegate_->operationDidFailWithOverQuota(QStringLiteral("Quota Exceeded"));
    } else if (!fatal_.isEmpty()) {
        delegate_->operationDidFailWithError(fatal_);
    } else if (engines_[0].refused || engines_[1].refused) {
        delegate_->operationDidFailWithError(
            QStringLiteral("Unable to continue backup operation. Reason: Connection to the server failed. Try later."));
    } else if (!failedPaths_.isEmpty()) {
        delegate_->operationDidFailWithError(
            QStringLiteral("%1 file(s) could not be backed up").arg(failedPaths_.size()));
    } else {
        delegate_->operationDidFinishSuccessfully();
    }
}

void OlderEngineRun::cleanUpSection() {
    if (cleaned_) return;
    cleaned_ = true;
    if (cx::foundation::runnerShouldRetainFiles()) return;
    QDir(s_.workFolder).removeRecursively();
    for (int e = 0; e < 2; ++e) {
        QFile::remove(s_.sourceFiles[e]);
        QFile::remove(s_.errorFiles[e]);
        QFile::remove(s_.bandwidthFiles[e]);
    }
    QFile::remove(s_.cancelFile);
}

int deleteOlderProcessFilesForAllAccounts() {
    const QString tmpl = TvLocalizedString(QStringLiteral("ScheduleBackupFolderPath"));
    const qsizetype at = tmpl.indexOf(QLatin1String("%@"));
    if (at <= 0 || !QFileInfo(tmpl).isAbsolute()) return 0;
    const QString parent = tmpl.left(at);
    const QString rest = tmpl.mid(at + 2);
    int removed = 0;
    for (const QFileInfo& account : QDir(parent).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (account.isSymLink()) continue;
        const QFileInfo folder(account.absoluteFilePath() + rest);
        // A link in its place is removed as a link; nothing behind it is touched.
        if (folder.isSymLink()) {
            QFile::remove(folder.absoluteFilePath());
            continue;
        }
        if (folder.isDir() && QDir(folder.absoluteFilePath()).removeRecursively()) ++removed;
        // The local jobs' folder beside it.
        const QFileInfo local(folder.absoluteFilePath() + QStringLiteral("Local"));
        if (local.isSymLink()) QFile::remove(local.absoluteFilePath());
        else if (local.isDir() && QDir(local.absoluteFilePath()).removeRecursively()) ++removed;
    }
    return removed;
}

}  // namespace cx::transfer
