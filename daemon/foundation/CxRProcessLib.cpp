#include "daemon/foundation/CxRProcessLib.h"

#include <QThread>

#include "common/platform/Clock.h"

using cx::platform::Clock;

CxRProcessLib::CxRProcessLib(TransferRunnerController* controller, void*, void*, void*,
                             const QString& workingDirectory, const std::optional<QProcessEnvironment>& environment,
                             const QStringList& arguments)
    : TransferRunner(controller) {
    workingDirectory_ = workingDirectory;
    environment_ = environment;
    arguments_ = arguments;
}

void CxRProcessLib::haltforamoment() { QThread::msleep(static_cast<unsigned long>(Clock::instance().scaledMs(20))); }

void CxRProcessLib::startProcess() {
    mIsProcessingStage_ = true;
    shouldCallFinish_ = true;
    taskDidTerminate_ = false;
    cumulativeSizeForSession_ = 0;
    stdoutEmpty_ = false;
    stderrEmpty_ = true;
    outDecoder_.reset();
    errDecoder_.reset();
    credentials_.clear();
    const QString program = arguments_.value(0);
    QString why;
    QStringList argv;
    bool ok = !program.isEmpty() && cx::transfer::isTrustedExecutable(program, &why);
    for (qsizetype i = 1; ok && i < arguments_.size(); ++i) {
        QString a = arguments_[i];
        if (cx::transfer::isCredentialArgument(a) && !(ok = credentials_.materialize(arguments_[i], &a, &why))) break;
        if (!a.isEmpty()) argv << a;
    }
    if (!ok) {
        // Nothing was started: the owner hears why and that the run is over.
        const QString error = QLatin1StringView(cx::transfer::kCannotStartPrefix) +
                              (why.isEmpty() ? QStringLiteral("no executable") : why) + u'\n';
        QTimer::singleShot(0, this, [this, error] {
            if (controller_) controller_->getErrorOfEngine(error, this);
            cleanup();
        });
        return;
    }
    cx::transfer::ChildSpec childSpec = newTask();
    childSpec.program = program;
    childSpec.arguments = argv;
    childSpec.output = childSpec.error = cx::transfer::ChildSpec::Stream::Pipe;
    const bool started = launchTask(
        childSpec, [this](const QByteArray& b) { getData(false, b); }, [this](const QByteArray& b) { getData(true, b); },
        [this] {
            if (taskDidTerminate_) return;
            taskDidTerminate_ = true;
            cleanup();
        },
        &why);
    if (!started) {
        const QString error = QLatin1StringView(cx::transfer::kCannotStartPrefix) + why + u'\n';
        QTimer::singleShot(0, this, [this, error] {
            taskDidTerminate_ = true;
            if (controller_) controller_->getErrorOfEngine(error, this);
            cleanup();
        });
    }
}

void CxRProcessLib::getData(bool isError, const QByteArray& bytes) {
    if (isError) {
        const QString text = errDecoder_.feed(bytes);
        stderrEmpty_ = false;
        if (!text.isEmpty() && controller_) controller_->getErrorOfEngine(text, this);
    } else {
        const QString lines = outDecoder_.feed(bytes);
        stdoutEmpty_ = false;
        if (!lines.isEmpty() && controller_) controller_->updateProgressOfEngine(lines, this);
    }
}

void CxRProcessLib::cleanup() {
    QPointer<CxRProcessLib> self(this);
    // What is left, as it stands: the rest of the output is not split into lines.
    const QString out = outDecoder_.takeRest();
    if (!out.isEmpty() && controller_) controller_->updateProgressOfEngine(out, this);
    if (!self) return;
    const QString err = errDecoder_.takeRest();
    if (!err.isEmpty() && controller_) controller_->getErrorOfEngine(err, this);
    if (!self) return;
    if (shouldCallFinish_ && controller_) {
        QTimer::singleShot(Clock::instance().scaledMs(1000), this, [self] {
            if (self && self->controller_) self->controller_->processFinishedOfEngine(self);
        });
    }
    mIsProcessingStage_ = false;
    arguments_.clear();
    taskDidTerminate_ = false;
    credentials_.clear();
    // Keep the ended child for terminationStatus until the next start.
    unwatchTask();
    workingDirectory_.clear();
}

void CxRProcessLib::stopProcess() {
    // Only our own, not yet reaped child.
    if (child_) child_->kill();
}
