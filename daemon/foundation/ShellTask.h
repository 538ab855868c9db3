#pragma once
// Runs a system command: a program and its arguments, never through a shell.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

struct ShellCommand {
    QString program;  // absolute path
    QStringList arguments;
};

class ShellTask {
public:
    // Not started; standard input from the null device.
    static std::unique_ptr<QProcess> taskForShellCommand(const ShellCommand& command);
    // Standard output and standard error on one pipe, as the command wrote them; "" when it cannot start.
    static QString executeShellCommandSynchronously(const ShellCommand& command);
    // Started and left alone; false when it could not start.
    static bool executeShellCommandAsynchronously(const ShellCommand& command);
};
