#include "daemon/operations/CaldrixCoreOperationProcessLib.h"

#include <QFile>
#include <algorithm>

#include "common/platform/Clock.h"
#include "daemon/foundation/CaldrixProcessLib.h"

using cx::platform::Clock;

CaldrixCoreOperationProcessLib::CaldrixCoreOperationProcessLib(CaldrixCoreOperationProcessLibProtocol* controller)
    : delegate_(controller) {}

CaldrixCoreOperationProcessLib::~CaldrixCoreOperationProcessLib() = default;

namespace {
// "--proxy=user:password@host:port" carries a secret; "--proxy=" and "--proxy=:@host:port" do not.
bool proxyOptionHasCredentials(const QString& a) {
    if (!a.startsWith(QLatin1StringView("--proxy="))) return false;
    const QString v = a.mid(8);
    const qsizetype at = v.lastIndexOf(u'@');
    return at > 0 && v.left(at) != QLatin1StringView(":");
}
}  // namespace

void CaldrixCoreOperationProcessLib::startProcess() {
    didCompleteTask_ = false;
    isOperationRunning_ = true;
    abnormalExit_ = false;
    terminationStatus_ = 0;
    processId_ = 0;
    startError_.clear();
    outFollower_.setPath(outDataFilePath_);
    errFollower_.setPath(errorDataFilePath_);
    credentials_.clear();

    // The child gets the secrets only as files named on its command line.
    cx::transfer::ChildSpec childSpec;
    QString error;
    childSpec.program = arguments_.value(0);
    if (childSpec.program.isEmpty()) error = QStringLiteral("no executable");
    else if (!cx::transfer::isTrustedExecutable(childSpec.program, &error)) {
    } else {
        for (qsizetype i = 1; i < arguments_.size() && error.isEmpty(); ++i) {
            QString a = arguments_[i];
            if (cx::transfer::isCredentialArgument(a)) {
                if (!credentials_.materialize(arguments_[i], &a, &error)) break;
                if (a.isEmpty()) continue;
            }
            childSpec.arguments << a;
        }
    }
    // A proxy option with its password never goes on a command line: the
    // arguments then travel in an owner-only argument file of the run.
    if (error.isEmpty() && std::any_of(childSpec.arguments.cbegin(), childSpec.arguments.cend(), proxyOptionHasCredentials)) {
        QStringList keep, lines;
        for (const QString& a : childSpec.arguments) {
            if (a.startsWith(QLatin1StringView("--password-file=")) || a.startsWith(QLatin1StringView("--pvt-key=")))
                keep << a;
            else if (a.contains(u'\n') || a.contains(QChar(0)))
                error = QStringLiteral("an argument holds a line feed or NUL");
            else
                lines << a;
        }
        QString file;
        if (error.isEmpty() && credentials_.materialize(QStringLiteral("--utf8-cmd=") + lines.join(u'\n'), &file, &error))
            childSpec.arguments = keep << file;
    }

    bool started = false;
    if (error.isEmpty()) {
        childSpec.environment = environment_.value_or(QProcessEnvironment());
        childSpec.workingDirectory = workingDirectory_;
        started = child_.start(childSpec, &error);
        if (started) {
            processId_ = child_.pid();
            // A stop that came while the child was being started.
            if (stopRequested_.load()) child_.kill();
            const int interval = static_cast<int>(std::max<qint64>(1, Clock::instance().scaledMs(kReadIntervalMs)));
            while (!child_.waitForFinished(interval)) readData();
            terminationStatus_ = child_.terminationStatus();
            abnormalExit_ = child_.crashed() || child_.exitCode() != 0;
        }
    }
    credentials_.clear();
    if (!started) {
        startError_ = error;
        terminationStatus_ = 127;
        abnormalExit_ = true;
        deliverError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error + u'\n');
    }
    // No settling pause before the final passes: the child has been reaped, so
    // everything it wrote to its files is there to read (a fixed second here
    // and another before completion held the next list back by two seconds).
    // Final passes; the last line is delivered even when the child did not end it.
    readData();
    const QString restErr = errFollower_.takeRest();
    if (!restErr.isEmpty()) deliverError(restErr + u'\n');
    QByteArray restOut = outFollower_.takeRestBytes();
    if (!restOut.isEmpty()) deliverOutput(restOut.append('\n'));
    completeTask();
}

void CaldrixCoreOperationProcessLib::stopProcess() {
    stopRequested_ = true;
    // Signals only our own child, and only while it has not been reaped.
    child_.kill();
}

void CaldrixCoreOperationProcessLib::readData() {
    // Error text first: an error line explains the output that follows it.
    // Chunk by chunk, so a file that grew by a lot is never held whole.
    QString lines;
    while (errFollower_.readChunk(&lines))
        if (!lines.isEmpty()) deliverError(lines);
    QByteArrayView bytes;
    while (outFollower_.readLines(&bytes))
        if (!bytes.isEmpty()) deliverOutput(bytes);
}

void CaldrixCoreOperationProcessLib::deliverOutput(QByteArrayView lines) {
    if (delegate_) delegate_->taskDidReceiveOutputLinesforEngine(lines, this);
}
void CaldrixCoreOperationProcessLib::deliverError(const QString& lines) {
    if (delegate_) delegate_->taskDidReceiveErrorforEngine(lines, this);
}

void CaldrixCoreOperationProcessLib::completeTask() {
    if (didCompleteTask_) return;
    didCompleteTask_ = true;
    outFollower_.reset();
    errFollower_.reset();
    isOperationRunning_ = false;
    stopRequested_ = false;
    if (!cx::foundation::runnerShouldRetainFiles()) {
        if (!outDataFilePath_.isEmpty()) QFile::remove(outDataFilePath_);
        if (!errorDataFilePath_.isEmpty()) QFile::remove(errorDataFilePath_);
    }
    if (delegate_) delegate_->taskDidFinishedForEngine(this);
}
