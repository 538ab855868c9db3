// The child-process core and the output-file follower.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/platform/BackgroundPriority.h"
#include "common/transfer/TransferRunnerCore.h"

using cx::transfer::ChildProcess;
using cx::transfer::ChildSpec;
using cx::transfer::OutputFileFollower;

namespace {

QString script(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString p = dir.filePath(name);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body);
    f.close();
    ::chmod(QFile::encodeName(p).constData(), 0755);
    return p;
}

bool waitForFile(const QString& p, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(p)) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(5);
    }
    return true;
}

// Neither a live process nor a zombie: the number is free.
bool goneAndReaped(qint64 pid) {
    errno = 0;
    const bool noProcess = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    int st = 0;
    errno = 0;
    const bool notOurChild = ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG) < 0 && errno == ECHILD;
    return noProcess && notOurChild;
}

ChildSpec childSpec(const QString& program, const QStringList& arguments = {}) {
    ChildSpec s;
    s.program = program;
    s.arguments = arguments;
    return s;
}

}  // namespace

TEST(OutputFileFollower, GrowingFileGivesEachLineOnceInOrderWithABoundedBuffer) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("out.txt");
    constexpr qsizetype kChunk = 64 * 1024;
    constexpr int kSmall = 20000;
    constexpr int kHugeLines = 60000;  // each huge write is several MiB of lines in one write()
    constexpr qsizetype kLongest = 200;
    std::atomic<bool> done{false};
    int expected = 0;
    // Many small writes (often cutting a line in two), then a few huge ones.
    std::thread writer([&] {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
        int n = 0;
        auto line = [&](int i) {
            // Lines of varying length, some with a character of two bytes.
            QByteArray l = "line " + QByteArray::number(i) + " " + QByteArray(i % 97, 'x') + (i % 5 ? "" : "\xc3\xa9") + "\n";
            return l;
        };
        for (int i = 0; i < kSmall; ++i) {
            const QByteArray l = line(n++);
            const qsizetype cut = l.size() / 2;
            f.write(l.left(cut));
            f.write(l.mid(cut));
        }
        for (int h = 0; h < 3; ++h) {
            QByteArray big;
            for (int i = 0; i < kHugeLines; ++i) big += line(n++);
            f.write(big);
        }
        f.write("tail without end");
        f.close();
        done = true;
    });
    expected = kSmall + 3 * kHugeLines;

    OutputFileFollower follower(kChunk);
    follower.setPath(path);
    int next = 0;
    bool inOrder = true;
    auto take = [&](const QString& lines) {
        for (QStringView l : QStringView(lines).split(u'\n', Qt::SkipEmptyParts)) {
            const QString want = QStringLiteral("line %1 ").arg(next);
            if (!l.startsWith(want)) inOrder = false;
            ++next;
        }
    };
    QString lines;
    while (!done.load()) {
        while (follower.readChunk(&lines)) take(lines);
        QThread::usleep(200);
    }
    writer.join();
    while (follower.readChunk(&lines)) take(lines);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, expected);
    EXPECT_EQ(follower.takeRest(), "tail without end");
    // One chunk plus at most one unfinished line, however big a single write was.
    EXPECT_LE(follower.peakBufferedBytes(), kChunk + kLongest);
    EXPECT_GT(follower.peakBufferedBytes(), 0);
}

TEST(OutputFileFollower, MissingFileThenTruncatedFileIsReadFromTheStart) {
    QTemporaryDir dir;
    OutputFileFollower f(8);
    f.setPath(dir.filePath("later"));
    QString lines;
    EXPECT_FALSE(f.readChunk(&lines));
    QFile w(dir.filePath("later"));
    ASSERT_TRUE(w.open(QIODevice::WriteOnly));
    w.write("first line\nsecond\n");
    w.flush();
    QString all;
    while (f.readChunk(&lines)) all += lines;
    EXPECT_EQ(all, "first line\nsecond\n");
    w.resize(0);
    w.seek(0);
    w.write("new\n");
    w.flush();
    all.clear();
    while (f.readChunk(&lines)) all += lines;
    EXPECT_EQ(all, "new\n");
}

TEST(ChildProcess, AChildIgnoringTerminateIsKilledAfterTheDeadlineAndReaped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString child = script(dir, "stubborn.sh", "trap '' TERM\n: > \"$1\"\nwhile :; do sleep 0.05; done\n");
    struct Case {
        const char* name;
        std::function<bool(ChildProcess&)> stop;
    };
    const Case cases[] = {
        {"own stop", [](ChildProcess& c) { return c.stop(300); }},
        {"stop all", [](ChildProcess&) { return cx::transfer::stopAllChildren(300); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString ready = dir.filePath(QStringLiteral("ready-%1").arg(QString::fromLatin1(c.name).replace(' ', '-')));
        ChildProcess p;
        QString error;
        ASSERT_TRUE(p.start(childSpec(child, {ready}), &error)) << error.toStdString();
        ASSERT_TRUE(waitForFile(ready)) << "child never got ready";
        const qint64 pid = p.pid();
        EXPECT_EQ(cx::transfer::liveChildCount(), 1u);
        EXPECT_EQ(cx::transfer::liveChildPids(), std::vector<qint64>{pid});
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(c.stop(p));
        EXPECT_GE(t.elapsed(), 250) << "terminate was enough, so the trap did not hold";
        EXPECT_FALSE(p.isRunning());
        EXPECT_EQ(p.terminationStatus(), 128 + SIGKILL);
        EXPECT_TRUE(goneAndReaped(pid)) << "still a process or a zombie";
        EXPECT_EQ(cx::transfer::liveChildCount(), 0u);
        // Ended: signalling it again reaches nobody.
        p.kill();
        p.terminate();
    }
}

TEST(ChildProcess, UtilityRunsGetBackgroundPriorityAndTheirOwnChildrenInheritIt) {
    using namespace cx::platform;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The child reports what a process it starts itself sees, then waits to be looked at.
    const QString child = script(dir, "report.sh",
                                 "sleep 0.2\nsh -c 'cut -d\\  -f19 /proc/$$/stat' > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n"
                                 "while :; do sleep 0.05; done\n");
    const int ownNice = niceOf(static_cast<pid_t>(::getpid()));
    ASSERT_LT(ownNice, kBackgroundNice) << "the test itself runs niced; nothing to tell apart";
    struct Case {
        const char* name;
        bool background;
        int nice;
        bool idleIo;
    };
    const Case cases[] = {{"default", true, kBackgroundNice, true}, {"kept", false, ownNice, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString report = dir.filePath(QString::fromLatin1(c.name));
        ChildSpec s = childSpec(child, {report});
        s.backgroundPriority = c.background;
        ChildProcess p;
        QString error;
        ASSERT_TRUE(p.start(s, &error)) << error.toStdString();
        ASSERT_TRUE(waitForFile(report)) << "child never reported";
        const pid_t pid = static_cast<pid_t>(p.pid());
        EXPECT_EQ(niceOf(pid), c.nice);
        EXPECT_EQ(ioClassOf(pid) == kIoClassIdle, c.idleIo);
        QFile f(report);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll().trimmed().toInt(), c.nice) << "a process the child started";
        EXPECT_TRUE(p.stop(300));
    }
}

TEST(ChildProcess, NoShellPipesExitStatusAndReleasedChildren) {
    QTemporaryDir dir;
    const QString s = script(dir, "echo.sh", "printf '%s\\n' \"$1\"; echo err >&2; exit 4\n");
    ChildProcess p;
    ChildSpec piped = childSpec(s, {"$(id); `x` | y"});
    piped.output = ChildSpec::Stream::Pipe;
    piped.error = ChildSpec::Stream::Pipe;
    ASSERT_TRUE(p.start(piped));
    QByteArray out, err;
    while (!p.poll()) p.pump(100, &out, &err);
    p.drainPipes(&out, &err);
    EXPECT_EQ(out, "$(id); `x` | y\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_EQ(p.terminationStatus(), 4);
    EXPECT_FALSE(p.crashed());

    ChildProcess missing;
    QString error;
    EXPECT_FALSE(missing.start(childSpec(dir.filePath("none")), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(cx::transfer::liveChildCount(), 0u);

    // A released child is the registry's: reaped once it ends, without an owner.
    qint64 pid = 0;
    {
        ChildProcess r;
        ASSERT_TRUE(r.start(childSpec(script(dir, "quick.sh", "exit 0\n"))));
        pid = r.pid();
        r.release();
    }
    QElapsedTimer t;
    t.start();
    while (cx::transfer::liveChildCount() != 0 && t.elapsed() < 10000) QThread::msleep(5);
    EXPECT_EQ(cx::transfer::liveChildCount(), 0u);
    EXPECT_TRUE(goneAndReaped(pid));

    // An owner dropping a running child does not leave it behind.
    {
        ChildProcess d;
        ASSERT_TRUE(d.start(childSpec(script(dir, "long.sh", "exec sleep 30\n"))));
        pid = d.pid();
    }
    EXPECT_TRUE(goneAndReaped(pid));
}
