#include "daemon/transfer/CxCommandExcecuter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"

using cx::platform::Clock;
namespace ct = cx::transfer;

namespace {

QString decodeAll(const QByteArray& bytes) {
    ct::Utf8LineDecoder d;
    QString s = d.feed(bytes);
    return s + d.takeRest();
}

QByteArray readWholeFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool needsRetry(const QString& err, bool* dns) {
    *dns = ct::isDNSError(err);
    return *dns || ct::handleNetworkErrors(err);
}

}  // namespace

CxCommandExcecuter::CxCommandExcecuter() = default;

CxCommandExcecuter::~CxCommandExcecuter() { dropAsyncTask(true); }

void CxCommandExcecuter::dropAsyncTask(bool kill) {
    asyncWatch_.reset();
    if (!asyncTask_) return;
    if (kill && asyncTask_->isRunning()) {
        asyncTask_->kill();
        // A killed child ends at once; one that does not is reaped by the registry later.
        if (!asyncTask_->waitForFinished(1000)) asyncTask_->release();
    }
    asyncTask_.reset();
}

bool CxCommandExcecuter::retryArguments(bool dns, QStringList& args, bool utf8) const {
    qsizetype port = utf8 ? args.size() - 3 : -1;
    if (port < 0 || !args.value(port).startsWith(QLatin1StringView(ct::kPortPrefix))) {
        port = -1;
        for (qsizetype i = args.size() - 1; i >= 0; --i)
            if (args[i].startsWith(QLatin1StringView(ct::kPortPrefix))) {
                port = i;
                break;
            }
    }
    if (dns) {
        // A name-resolution failure needs both addresses; the port alone would not help.
        if (zebServerIP_.isEmpty() || serverIP_.isEmpty()) return false;
        const qsizetype remote = ct::indexOfHost(args, zebServerIP_ + QStringLiteral("::")) >= 0
                                     ? ct::indexOfHost(args, zebServerIP_ + QStringLiteral("::"))
                                     : ct::indexOfHost(args, zebServerIP_);
        if (remote < 0) return false;
        args[remote].replace(zebServerIP_, serverIP_);
        if (port >= 0) args[port] = QLatin1StringView(ct::kAlternatePortArgument);
        return true;
    }
    if (port < 0) return false;
    args[port] = QLatin1StringView(ct::kAlternatePortArgument);
    return true;
}

CxCommandExcecuter::RunResult CxCommandExcecuter::runOnce(const QString& program, const QStringList& argv,
                                                          qint32* processId) {
    RunResult r;
    QString why;
    lastTerminationStatus_ = -1;
    if (program.isEmpty() || !ct::isTrustedExecutable(program, &why)) {
        r.err = (QLatin1StringView(ct::kCannotStartPrefix) + (program.isEmpty() ? QStringLiteral("no executable") : why) +
                 u'\n').toUtf8();
        return r;
    }
    cx::transfer::ChildSpec childSpec;
    childSpec.program = program;
    childSpec.arguments = argv;
    QProcessEnvironment env = environment_.value_or(QProcessEnvironment::systemEnvironment());
    if (!password_.isEmpty()) env.insert(QStringLiteral("RSYNC_PASSWORD"), password_);
    childSpec.environment = env;
    childSpec.output = childSpec.error = ct::ChildSpec::Stream::Pipe;
    ct::ChildProcess p;
    QString startError;
    if (!p.start(childSpec, &startError)) {
        r.err = (QLatin1StringView(ct::kCannotStartPrefix) + startError + u'\n').toUtf8();
        return r;
    }
    r.started = true;
    if (processId) *processId = static_cast<qint32>(p.pid());
    // Poll so that a stop asked from another thread reaches this child (and only it).
    while (!p.poll()) {
        p.pump(100, &r.out, &r.err);
        const int stop = stopRequest_.exchange(0);
        if (stop == 1) p.kill();
        else if (stop == 2) p.terminate();
    }
    p.drainPipes(&r.out, &r.err);
    lastTerminationStatus_ = p.terminationStatus();
    return r;
}

QString CxCommandExcecuter::excecutewithProcessID(QString* error, qint32* processId) {
    return excecutewithProcessIDshouldHandleTerminateHandler(error, processId, false);
}

bool CxCommandExcecuter::buildUtf8Argv(QStringList* argv, QString* error) {
    for (const QString& cred : {passwordArg_, pvtKeyArg_}) {
        QString m;
        if (!credentials_.materialize(cred, &m, error)) return false;
        if (!m.isEmpty()) *argv << m;
    }
    *argv << QLatin1StringView(ct::kAppIdArgument)
          << QLatin1StringView(ct::kUtf8CmdPrefix) + commandArguments_.value(commandArguments_.size() - 1);
    return true;
}

QString CxCommandExcecuter::excecutewithProcessIDshouldHandleTerminateHandler(QString* error, qint32* processId,
                                                                              bool) {
    running_ = true;
    stopRequest_ = 0;
    lastRunCount_ = 0;
    QStringList args = commandArguments_;
    QString out;
    for (int attempt = 0;; ++attempt) {
        QStringList argv;
        QString why;
        bool ok = true;
        credentials_.clear();
        if (isUtf8Command_) {
            ok = buildUtf8Argv(&argv, &why);
        } else {
            for (const QString& a : args) {
                QString m = a;
                if (ct::isCredentialArgument(a) && !(ok = credentials_.materialize(a, &m, &why))) break;
                if (!m.isEmpty()) argv << m;
            }
        }
        RunResult r;
        if (ok) r = runOnce(commandString_, argv, processId);
        else r.err = (QLatin1StringView(ct::kCannotStartPrefix) + why + u'\n').toUtf8();
        ++lastRunCount_;
        credentials_.clear();
        out = decodeAll(r.out);
        const QString err = decodeAll(r.err);
        bool dns = false;
        if (r.started && attempt < kMaxRetries && needsRetry(err, &dns) && !isUtf8Command_ &&
            retryArguments(dns, args, false))
            continue;
        if (!r.err.isEmpty() && error) *error = err;
        break;
    }
    running_ = false;
    return out;
}

QString CxCommandExcecuter::excecuteForDeletewithProcessID(QString* error, qint32* processId) {
    running_ = true;
    stopRequest_ = 0;
    lastRunCount_ = 0;
    const QString argFile = commandArguments_.value(commandArguments_.size() - 1);
    QString out, err;
    for (int attempt = 0;; ++attempt) {
        QFile::remove(outputFilePath_);
        QFile::remove(errorFilePath_);
        QStringList argv;
        QString why;
        credentials_.clear();
        RunResult r;
        if (buildUtf8Argv(&argv, &why)) r = runOnce(commandString_, argv, processId);
        else r.err = (QLatin1StringView(ct::kCannotStartPrefix) + why + u'\n').toUtf8();
        ++lastRunCount_;
        credentials_.clear();
        out = decodeAll(readWholeFile(outputFilePath_));
        QByteArray errBytes = readWholeFile(errorFilePath_);
        if (!r.started) errBytes += r.err;
        err = decodeAll(errBytes);
        bool dns = false;
        if (r.started && attempt < kMaxRetries && needsRetry(err, &dns)) {
            QStringList lines = QString::fromUtf8(readWholeFile(argFile)).split(u'\n');
            QString writeError;
            if (retryArguments(dns, lines, false)) {
                if (ct::writeArgumentFile(argFile, lines, &writeError)) {
                    err.clear();
                    continue;
                }
                err += QLatin1StringView(ct::kCannotStartPrefix) + writeError + u'\n';
            }
        }
        break;
    }
    if (!err.isEmpty() && error) *error = err;
    QFile::remove(outputFilePath_);
    QFile::remove(errorFilePath_);
    running_ = false;
    return out;
}

// ---------------------------------------------------------------- asynchronous

void CxCommandExcecuter::performAsynchronousExecutionForwriteOutPutAt(int type, const QString& folder) {
    asyncType_ = type;
    asyncFolder_ = folder;
    asyncRetries_ = 0;
    outStr_.clear();
    errorStr_.clear();
    asyncStart();
}

void CxCommandExcecuter::asyncStart() {
    asyncStopped_ = false;
    asyncOut_.reset();
    asyncErr_.reset();
    running_ = true;
    QStringList argv;
    QString why;
    credentials_.clear();
    bool ok = true;
    if (isUtf8Command_) {
        ok = buildUtf8Argv(&argv, &why);
    } else {
        for (const QString& a : commandArguments_) {
            QString m = a;
            if (ct::isCredentialArgument(a) && !(ok = credentials_.materialize(a, &m, &why))) break;
            if (!m.isEmpty()) argv << m;
        }
    }
    if (ok && !ct::isTrustedExecutable(commandString_, &why)) ok = false;
    if (!ok || commandString_.isEmpty()) {
        errorStr_ += QLatin1StringView(ct::kCannotStartPrefix) + (why.isEmpty() ? QStringLiteral("no executable") : why) + u'\n';
        asyncRetries_ = kMaxRetries;  // nothing to retry
        QTimer::singleShot(0, this, [this] { asyncEnded(); });
        return;
    }
    ct::ChildSpec childSpec;
    childSpec.program = commandString_;
    childSpec.arguments = argv;
    QProcessEnvironment env = environment_.value_or(QProcessEnvironment::systemEnvironment());
    if (!password_.isEmpty()) env.insert(QStringLiteral("RSYNC_PASSWORD"), password_);
    childSpec.environment = env;
    childSpec.output = childSpec.error = ct::ChildSpec::Stream::Pipe;
    dropAsyncTask(true);
    asyncTask_ = std::make_unique<ct::ChildProcess>();
    if (!asyncTask_->start(childSpec, &why)) {
        asyncTask_.reset();
        errorStr_ += QLatin1StringView(ct::kCannotStartPrefix) + why + u'\n';
        asyncRetries_ = kMaxRetries;
        QTimer::singleShot(0, this, [this] { asyncEnded(); });
        return;
    }
    asyncWatch_ = std::make_unique<ct::ChildWatch>(
        asyncTask_.get(), [this](const QByteArray& b) { asyncRead(b); },
        [this](const QByteArray& b) { errorStr_ += asyncErr_.feed(b); }, [this] { asyncEnded(); });
}

void CxCommandExcecuter::writeChunk(bool all) {
    if (outStr_.isEmpty()) return;
    if (!QDir().mkpath(asyncFolder_)) {
        errorStr_ += QStringLiteral("cannot create the listing folder %1\n").arg(asyncFolder_);
        return;
    }
    // outStr_ holds complete lines only; the unfinished one waits in the decoder.
    Q_UNUSED(all);
    QDateTime t = Clock::instance().now();
    QString path;
    // Names are times; two chunks within one millisecond must not overwrite each other.
    do {
        path = asyncFolder_ + u'/' + t.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss-zzz"));
        t = t.addMSecs(1);
    } while (QFileInfo::exists(path));
    if (!cx::platform::writeFileAtomically(path, outStr_.toUtf8(), 0600)) {
        errorStr_ += QStringLiteral("cannot write the listing chunk %1\n").arg(path);
        return;  // keep the text in outStr_: nothing is lost
    }
    outStr_.clear();
    QPointer<CxCommandExcecuter> self(this);
    if (delegate_) delegate_->readOutPut(this);
}

void CxCommandExcecuter::asyncRead(const QByteArray& bytes) {
    outStr_ += asyncOut_.feed(bytes);
    if ((asyncType_ == kAsyncDelete || asyncType_ == kAsyncListing) && outStr_.size() > kChunkThreshold)
        writeChunk(false);
}

void CxCommandExcecuter::asyncEnded() {
    // The watch hands over everything the child wrote before it reports the end.
    dropAsyncTask(false);
    outStr_ += asyncOut_.takeRest();
    errorStr_ += asyncErr_.takeRest();
    credentials_.clear();
    if (asyncStopped_) {
        running_ = false;
        return;
    }
    bool dns = false;
    if (asyncRetries_ < kMaxRetries && needsRetry(errorStr_, &dns)) {
        QStringList args = commandArguments_;
        bool ok = false;
        if (isUtf8Command_) {
            const QString argFile = args.value(args.size() - 1);
            QStringList lines = QString::fromUtf8(readWholeFile(argFile)).split(u'\n');
            ok = retryArguments(dns, lines, false) && ct::writeArgumentFile(argFile, lines);
        } else if ((ok = retryArguments(dns, args, false))) {
            commandArguments_ = args;
        }
        if (ok) {
            ++asyncRetries_;
            errorStr_.clear();
            asyncStart();
            return;
        }
    }
    running_ = false;
    QPointer<CxCommandExcecuter> self(this);
    QTimer::singleShot(Clock::instance().scaledMs(1000), this, [self] {
        if (self && !self->asyncStopped_ && self->delegate_) self->delegate_->zebTaskFinished(self);
    });
}

void CxCommandExcecuter::stopProcess() {
    if (asyncTask_) {
        asyncStopped_ = true;
        dropAsyncTask(true);
        running_ = false;
        credentials_.clear();
        return;
    }
    if (running_) stopRequest_ = 1;
}

void CxCommandExcecuter::stopProcessForRestore() {
    if (asyncTask_) {
        asyncTask_->terminate();
        return;
    }
    if (running_) stopRequest_ = 2;
}
