#include "daemon/foundation/ShellTask.h"

#include "common/transfer/TransferRunnerCore.h"

std::unique_ptr<QProcess> ShellTask::taskForShellCommand(const ShellCommand& command) {
    auto p = std::make_unique<QProcess>();
    p->setProgram(command.program);
    p->setArguments(command.arguments);
    p->setStandardInputFile(QProcess::nullDevice());
    return p;
}

QString ShellTask::executeShellCommandSynchronously(const ShellCommand& command) {
    if (!cx::transfer::isTrustedExecutable(command.program)) return QString("");
    auto p = taskForShellCommand(command);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QIODevice::ReadOnly);
    if (!p->waitForStarted(-1)) return QString("");
    p->waitForFinished(-1);
    return QString::fromUtf8(p->readAll());
}

bool ShellTask::executeShellCommandAsynchronously(const ShellCommand& command) {
    if (!cx::transfer::isTrustedExecutable(command.program)) return false;
    auto p = taskForShellCommand(command);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    return p->startDetached();
}
