// The pipe runner and the shell task against scripted children.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <sys/stat.h>

#include "common/platform/Clock.h"
#include "daemon/foundation/CxRProcessLib.h"
#include "daemon/foundation/ShellTask.h"

namespace {

struct Owner : TransferRunnerController {
    QStringList log;
    bool offMain = false;
    void note(const QString& s) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain = true;
        log << s;
    }
    void updateProgressOfEngine(const QString& p, TransferRunner*) override { note("out:" + p); }
    void getErrorOfEngine(const QString& e, TransferRunner*) override { note("err:" + e); }
    void processFinishedOfEngine(TransferRunner*) override { note("finished"); }
    void cleanUpSection() override { note("cleanup"); }
};

bool waitUntil(const std::function<bool()>& pred, int ms = 15000) {
    QDeadlineTimer dl(ms);
    while (!pred()) {
        if (dl.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

class PipeRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { cx::platform::Clock::setInstance(&clock); }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    QString script(const QByteArray& body) {
        const QString p = dir.filePath(QStringLiteral("s%1.sh").arg(n++));
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body);
        f.close();
        ::chmod(QFile::encodeName(p).constData(), 0755);
        return p;
    }
    QTemporaryDir dir;
    int n = 0;
    cx::platform::FakeClock clock{QDateTime::currentDateTime(), 20};
};

}  // namespace

TEST_F(PipeRunnerTest, LinesWhileRunningRestAtTheEndThenFinish) {
    Owner owner;
    CxRProcessLib runner(&owner);
    runner.setArguments({script("printf 'a\\nb\\n'; sleep 0.2; printf 'caf\\303\\251\\nrest'; printf 'bad thing\\n' >&2\n")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.log.contains("finished"); }));
    EXPECT_FALSE(owner.offMain);
    const QString all = owner.log.join("|");
    EXPECT_TRUE(all.contains(QString::fromUtf8("caf\xc3\xa9\n"))) << all.toStdString();
    EXPECT_TRUE(all.contains("err:bad thing\n")) << all.toStdString();
    // The unterminated rest comes once, at the end, and the finish comes last.
    EXPECT_EQ(all.count("rest"), 1);
    EXPECT_EQ(owner.log.last(), "finished");
    const QString outText = owner.log.filter("out:").join("").remove("out:");
    EXPECT_EQ(outText, QString::fromUtf8("a\nb\ncaf\xc3\xa9\nrest"));
    EXPECT_FALSE(runner.isRunning());
}

TEST_F(PipeRunnerTest, MissingExecutableEndsWithErrorAndStopSignalsOnlyTheLiveChild) {
    Owner owner;
    CxRProcessLib runner(&owner);
    runner.setArguments({dir.filePath("nothing-here")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.log.contains("finished"); }));
    ASSERT_EQ(owner.log.size(), 2);
    EXPECT_TRUE(owner.log[0].startsWith("err:cxzeb: cannot start utility: "));

    owner.log.clear();
    runner.setArguments({script("exec sleep 30\n")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return runner.processId() > 0; }));
    runner.stopProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.log.contains("finished"); }));
    EXPECT_NE(runner.terminationStatus(), 0);
    runner.stopProcess();  // ended: nothing is signalled
    EXPECT_FALSE(owner.log.contains("cleanup"));
}

TEST_F(PipeRunnerTest, ShellTaskRunsProgramsWithoutAShell) {
    const QString s = script("echo one; echo two >&2; echo \"$1\"\n");
    // The argument reaches the program as one argument, shell characters and all.
    const QString out = ShellTask::executeShellCommandSynchronously({s, {"$(id); `x` | y"}});
    EXPECT_EQ(out, "one\ntwo\n$(id); `x` | y\n");
    EXPECT_EQ(ShellTask::executeShellCommandSynchronously({dir.filePath("none"), {}}), "");
    const cx::transfer::ChildSpec task = ShellTask::taskForShellCommand({s, {"a b"}});
    EXPECT_EQ(task.program, s);
    EXPECT_EQ(task.arguments, QStringList{"a b"});
    EXPECT_TRUE(ShellTask::executeShellCommandAsynchronously({s, {"x"}}));
}
