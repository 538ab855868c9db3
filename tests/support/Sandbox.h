#pragma once
// A temporary machine for end-to-end runs: a root folder with fake users
// (passwd override, homes under the root), a console user, a path table whose
// absolute paths point into the root, and the real daemon started as a child
// process against it. Nothing outside the root is touched.
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "support/FrameClient.h"

class QProcess;

namespace cx::test {

struct FakeUser {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
};

// The first sanitizer report in a program's output with some context, or "".
QString sanitizerReport(const QString& output);

class Sandbox {
public:
    struct Options {
        QStringList users{"alice", "bob"};  // uids 61001, 61002, ... in this order
        QString consoleUser = "alice";
        QVariantMap pathOverrides;          // key -> value, used as given
        QString daemonProgram;              // default: the build's bin/CaldrixDaemon
    };

    Sandbox();
    explicit Sandbox(Options options);
    // Stops the daemon; removes the root unless CALDRIX_KEEP_SANDBOX is set.
    ~Sandbox();
    // Called at the end with the daemon's sanitizer report, if it wrote one
    // (the tests' main fails the running test with it).
    static void (*onSanitizerReport)(const QString& report);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool isValid() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    QString root() const;
    QString path(const QString& relative) const;
    const QList<FakeUser>& users() const { return users_; }
    std::optional<FakeUser> user(const QString& name) const;
    QString resourceDir() const;
    // The sandbox table's path for a key, "." and ".." resolved ("" when absent).
    QString tablePath(const QString& key) const;
    // The environment programs get: resource folder, user database, console user.
    QProcessEnvironment environment() const;
    void setConsoleUser(const QString& name);
    // Makes `drive` (created, owned by `owner`) a mounted partition of a USB disk
    // in a mount table (path("mountinfo")) and sysfs tree of the root. The
    // overrides reach the daemon through the environment it inherits, so call
    // before startDaemon(); the destructor puts the earlier values back.
    bool addUsbDrive(const QString& drive, const FakeUser& owner, QString* error = nullptr);

    // Starts the daemon as root and waits until the port file names a port.
    bool startDaemon(int timeoutMs = 30000);
    // Starts the daemon under another uid and waits for it to end; its exit
    // code, or none when it did not end in time.
    std::optional<int> runDaemonAs(uid_t uid, gid_t gid, int timeoutMs = 30000);
    bool daemonRunning() const;
    // Waits up to timeoutMs for the daemon to end by itself (nothing is sent to
    // it); true when it ended. *exitCode is its status, or -1 after a signal.
    bool waitForDaemonExit(int timeoutMs, int* exitCode = nullptr);
    qint64 daemonPid() const;
    // SIGTERM (the daemon's ordered shutdown), a grace period, then SIGKILL
    // for its whole process group, so no child is left behind.
    void stopDaemon(int graceMs = 1000);
    // What the daemon wrote to stdout and stderr.
    QString daemonOutput() const;

    // The port file's dictionary and port (0 when unreadable).
    QVariantMap portFile() const;
    quint16 port() const;
    // Text of the daemon trace so far.
    QString daemonTrace() const;
    // Waits until the daemon trace holds the text.
    bool waitForTrace(const QString& text, int timeoutMs = 5000) const;

    // A client connected to the daemon (as root, or as a fake user).
    std::unique_ptr<FrameClient> connect(QString* error = nullptr) const;
    std::unique_ptr<FrameClient> connectAsUser(const QString& name, QString* error = nullptr) const;
    // Connected and identified as application / monitor of profile, signed in as user.
    std::unique_ptr<FrameClient> application(const QString& profile, const QString& user,
                                             const QString& asUser = {}) const;
    std::unique_ptr<FrameClient> monitor(const QString& profile, const QString& user,
                                         const QString& asUser = {}) const;

private:
    bool setUp(const Options& options);
    bool writePathTable(const QVariantMap& overrides);
    bool launch(std::optional<std::pair<uid_t, gid_t>> as);

    QTemporaryDir dir_;
    QString error_;
    QString program_;
    QList<FakeUser> users_;
    QVariantMap table_;
    std::unique_ptr<QProcess> daemon_;
    QList<std::pair<const char*, QByteArray>> savedEnv_;  // variables addUsbDrive() replaced
};

}  // namespace cx::test
