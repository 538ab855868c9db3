#pragma once
// Runs a system command: a program and its arguments, never through a shell.
#include <QString>
#include <QStringList>

#include "common/transfer/TransferRunnerCore.h"

struct ShellCommand {
    QString program;  // absolute path
    QStringList arguments;
};

class ShellTask {
public:
    // The child's description, not started; standard input from the null device.
    static cx::transfer::ChildSpec taskForShellCommand(const ShellCommand& command);
    // Standard output and standard error on one pipe, as the command wrote them; "" when it cannot start.
    static QString executeShellCommandSynchronously(const ShellCommand& command);
    // Started and left to the child registry, which reaps it (or stops it at
    // shutdown); false when it could not start.
    static bool executeShellCommandAsynchronously(const ShellCommand& command);
};
