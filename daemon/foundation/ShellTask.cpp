#include "daemon/foundation/ShellTask.h"

cx::transfer::ChildSpec ShellTask::taskForShellCommand(const ShellCommand& command) {
    cx::transfer::ChildSpec childSpec;
    childSpec.program = command.program;
    childSpec.arguments = command.arguments;
    return childSpec;
}

QString ShellTask::executeShellCommandSynchronously(const ShellCommand& command) {
    if (!cx::transfer::isTrustedExecutable(command.program)) return QString("");
    cx::transfer::ChildSpec childSpec = taskForShellCommand(command);
    childSpec.output = cx::transfer::ChildSpec::Stream::Pipe;
    childSpec.error = cx::transfer::ChildSpec::Stream::ToOutput;
    cx::transfer::ChildProcess p;
    if (!p.start(childSpec)) return QString("");
    QByteArray out;
    while (!p.poll()) p.pump(100, &out, nullptr);
    p.drainPipes(&out, nullptr);
    return QString::fromUtf8(out);
}

bool ShellTask::executeShellCommandAsynchronously(const ShellCommand& command) {
    if (!cx::transfer::isTrustedExecutable(command.program)) return false;
    cx::transfer::ChildProcess p;
    if (!p.start(taskForShellCommand(command))) return false;
    p.release();
    return true;
}
