// The file-following runner against small scripted children.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

struct Event {
    QString kind;  // "progress", "error", "finished", "cleanup"
    QString text;
    bool mainThread;
};

struct Owner : TransferRunnerController {
    std::vector<Event> events;
    void add(const QString& k, const QString& t) {
        events.push_back({k, t, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
    void updateProgressOfEngine(const QString& p, TransferRunner*) override { add("progress", p); }
    void getErrorOfEngine(const QString& e, TransferRunner*) override { add("error", e); }
    void processFinishedOfEngine(TransferRunner*) override { add("finished", {}); }
    void cleanUpSection() override { add("cleanup", {}); }
    int count(const QString& k) const {
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == k; }));
    }
    QString all(const QString& k) const {
        QString s;
        for (auto& e : events)
            if (e.kind == k) s += e.text;
        return s;
    }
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

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void append(const QString& p, const QByteArray& b) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(b);
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        cx::platform::Clock::setInstance(&clock);
        cx::transfer::setCredentialFolder(dir.filePath("cred"));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(dir.filePath("res")));
        QDir().mkpath(dir.filePath("res"));
        installTable(false);
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        cx::transfer::setCredentialFolder(QString());
        qunsetenv("CALDRIX_RESOURCE_DIR");
        cx::foundation::resetLocalizedStringCache();
    }
    void installTable(bool retain) {
        const QString retainFile = dir.filePath("retain.plist");
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            retainFile, QVariantMap{{"ShouldRetainLogs", "0"}, {"ShouldRetainCoreOperationFiles", retain ? "1" : "0"}}));
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("res/Localizable.plist"),
                                                   QVariantMap{{"RetainDetailsFile", retainFile}}));
        cx::foundation::resetLocalizedStringCache();
    }
    QString script(const QString& name, const QByteArray& body) {
        const QString p = dir.filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body);
        f.close();
        ::chmod(QFile::encodeName(p).constData(), 0755);
        return p;
    }
    QString path(const QString& n) const { return dir.filePath(n); }

    QTemporaryDir dir;
    cx::platform::FakeClock clock{QDateTime::currentDateTime(), 20};
};

}  // namespace

TEST_F(RunnerTest, CompleteLinesOnlySplitCharactersOnceErrorsBeforeOutput) {
    // The child waits until told to end; the test writes the files between reads.
    const QString child = script("child.sh", "while [ ! -f \"$1\" ]; do sleep 0.01; done\n");
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setOutDataText(path("out.txt"));
    runner.setErrorDataText(path("err.txt"));
    runner.setArguments({child, path("stop")});
    runner.startProcess();
    ASSERT_TRUE(runner.isRunning());

    append(path("out.txt"), "<item fname=\"a\"/>\n<item fname=\"caf\xc3");  // ends inside "é"
    append(path("err.txt"), "IOERROR [x] (in tarvex), Reason: Permission denied\n");
    runner.readData();
    ASSERT_EQ(owner.events.size(), 2u);
    EXPECT_EQ(owner.events[0].kind, "error");  // error text before output of the same read
    EXPECT_EQ(owner.events[1].text, "<item fname=\"a\"/>\n");
    append(path("out.txt"), "\xa9\"/>\nno end");
    runner.readData();
    EXPECT_EQ(owner.events.back().text, QString::fromUtf8("<item fname=\"caf\xc3\xa9\"/>\n"));
    // Bytes that are no UTF-8 come out as Mac OS Roman, once.
    append(path("out.txt"), " here\n\x8e\x9a\n");
    runner.readData();
    EXPECT_EQ(owner.events.back().text, QString::fromUtf8("no end here\n\xc3\xa9\xc3\xb6\n"));

    append(path("out.txt"), "last line without break");
    const size_t before = owner.events.size();
    QFile(path("stop")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
    EXPECT_EQ(owner.events.size(), before + 1);  // the unterminated line never came
    for (auto& e : owner.events) EXPECT_TRUE(e.mainThread) << e.kind.toStdString();
    EXPECT_FALSE(QFile::exists(path("out.txt")));
    EXPECT_FALSE(QFile::exists(path("err.txt")));
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(runner.terminationStatus(), 0);
}

TEST_F(RunnerTest, DnsErrorOnceRerunsWithServerAddressAndAlternatePort) {
    // First run fails to resolve the name; the rerun records its argv and argument file.
    const QString child = script(
        "dns.sh",
        "n=$(cat \"$DIR/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$DIR/count\"\n"
        "for a in \"$@\"; do case \"$a\" in --utf8-cmd=*) f=${a#--utf8-cmd=};; --password-file=*) p=${a#--password-file=};; esac; done\n"
        "tr '\\0' ' ' < /proc/$$/cmdline > \"$DIR/cmdline.$n\"\n"
        "cat \"$f\" > \"$DIR/argfile.$n\"; cat \"$p\" > \"$DIR/secret.$n\"\n"
        "if [ $n = 1 ]; then echo 'cxzeb: getaddrinfo: srv.example: nodename nor servname provided, or not known' > \"$DIR/err.txt\"; exit 10; fi\n"
        "printf '<item fname=\"run%s\"/>\\n' $n > \"$DIR/out.txt\"\n");
    qputenv("DIR", QFile::encodeName(dir.path()));
    const QStringList fileArgs{"--files-from=/l", "--o=" + path("out.txt"), "--e=" + path("err.txt"), "--xml-output",
                               "--port=443", "ann@srv.example::home/"};
    ASSERT_TRUE(cx::transfer::writeArgumentFile(path("args.txt"), fileArgs));
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setIsUtf8Commnd(true);
    runner.setServerName("srv.example");
    runner.setServerIP("10.1.2.3");
    runner.setPasswordArg("--password-file=TopSecret1");
    runner.setPvtKeyArg("");
    runner.setOutDataText(path("out.txt"));
    runner.setErrorDataText(path("err.txt"));
    runner.setArgDataText(path("args.txt"));
    runner.setArguments(QStringList{child} + fileArgs + QStringList{path("args.txt")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
    qunsetenv("DIR");

    EXPECT_EQ(readAll(path("count")).trimmed(), "2");
    EXPECT_EQ(owner.all("progress"), "<item fname=\"run2\"/>\n");
    EXPECT_EQ(owner.count("error"), 0);  // the name-resolution text asked for the retry
    const QByteArray second = readAll(path("argfile.2"));
    EXPECT_TRUE(second.contains("\n--port=4437\nann@10.1.2.3::home/")) << second.constData();
    EXPECT_FALSE(second.contains("TopSecret1"));
    for (const char* f : {"cmdline.1", "cmdline.2"}) {
        const QByteArray cmd = readAll(path(f));
        EXPECT_FALSE(cmd.contains("TopSecret1")) << cmd.constData();
        EXPECT_TRUE(cmd.contains("--app-id=MAC --utf8-cmd=")) << cmd.constData();
        EXPECT_FALSE(cmd.contains("--pvt-key")) << "an empty key is left out";
    }
    EXPECT_EQ(readAll(path("secret.2")), "TopSecret1");  // the child read it from its 0600 file
    EXPECT_TRUE(QDir(path("cred")).entryList(QDir::Files).isEmpty());  // removed after the run
    EXPECT_FALSE(QFile::exists(path("args.txt")));
}

TEST_F(RunnerTest, NetworkErrorsGetThreeRetriesPerRunThenTheErrorReachesTheOwner) {
    const QString child = script(
        "net.sh",
        "echo x >> \"$DIR/runs\"\n"
        "echo 'cxzeb: failed to connect to srv port 443: Network is unreachable' > \"$DIR/err.txt\"\nexit 10\n");
    qputenv("DIR", QFile::encodeName(dir.path()));
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setErrorDataText(path("err.txt"));
    runner.setOutDataText(path("out.txt"));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        QFile::remove(path("runs"));
        owner.events.clear();
        runner.setArguments({child, "--port=443", "u@srv::home/"});
        runner.startProcess();
        ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
        EXPECT_EQ(readAll(path("runs")).count('\n'), 4);  // 1 + 3, also for the runner's second run
        ASSERT_EQ(owner.count("error"), 1);
        EXPECT_TRUE(owner.all("error").contains("Network is unreachable"));
        EXPECT_EQ(owner.events.back().kind, "finished");
    }
    qunsetenv("DIR");
}

TEST_F(RunnerTest, RetainedFilesHoldNoSecret) {
    installTable(true);
    const QString child = script("ok.sh", "echo '<item fname=\"a\"/>' > \"$DIR/out.txt\"\n");
    qputenv("DIR", QFile::encodeName(dir.path()));
    ASSERT_TRUE(cx::transfer::writeArgumentFile(
        path("args.txt"), {"--password-file=Leak1", "--pvt-key=Leak2", "--port=443", "u@h::home/"}));
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setIsUtf8Commnd(true);
    runner.setPasswordArg("--password-file=Leak1");
    runner.setPvtKeyArg("--pvt-key=Leak2");
    runner.setOutDataText(path("out.txt"));
    runner.setErrorDataText(path("err.txt"));
    runner.setArgDataText(path("args.txt"));
    runner.setArguments({child, "--port=443", "u@h::home/", path("args.txt")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
    qunsetenv("DIR");
    EXPECT_TRUE(QFile::exists(path("out.txt")));
    const QByteArray args = readAll(path("args.txt"));
    EXPECT_EQ(args, "--port=443\nu@h::home/");
    EXPECT_TRUE(QDir(path("cred")).entryList(QDir::Files).isEmpty());  // secrets are never retained
}

TEST_F(RunnerTest, BadStartsEndTheRunWithAnErrorText) {
    struct Bad {
        const char* name;
        std::function<QStringList()> args;
        bool onlyAsRoot;
    };
    const std::vector<Bad> bad = {
        {"missing executable", [&] { return QStringList{path("no-such-utility"), "--port=443"}; }, false},
        {"empty description", [] { return QStringList{}; }, false},
        {"folder writable by others",
         [&] {
             QDir().mkpath(path("open"));
             ::chmod(QFile::encodeName(path("open")).constData(), 0777);
             QFile::copy(script("x.sh", "exit 0\n"), path("open/x.sh"));
             return QStringList{path("open/x.sh")};
         },
         true},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        if (b.onlyAsRoot && ::geteuid() != 0) continue;
        Owner owner;
        CaldrixProcessLib runner(&owner);
        runner.setArguments(b.args());
        runner.startProcess();
        ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
        ASSERT_EQ(owner.count("error"), 1);
        EXPECT_TRUE(owner.all("error").startsWith("cxzeb: cannot start utility: "));
        EXPECT_FALSE(runner.isRunning());
    }
}

TEST_F(RunnerTest, RetryWithUnwritableArgumentFileEnds) {
    const QString child = script(
        "dns2.sh", "echo 'cxzeb: getaddrinfo: h: nodename nor servname provided, or not known' > \"$DIR/err.txt\"\n");
    qputenv("DIR", QFile::encodeName(dir.path()));
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setIsUtf8Commnd(true);
    runner.setServerName("h");
    runner.setServerIP("10.0.0.1");
    runner.setErrorDataText(path("err.txt"));
    runner.setArguments({child, "--port=443", "u@h::home/", path("missing-folder/args.txt")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }));
    qunsetenv("DIR");
    EXPECT_TRUE(owner.all("error").contains("cannot write argument file")) << owner.all("error").toStdString();
}

TEST_F(RunnerTest, StopKillsOnlyTheChildAndCancelledRunsFinishAtOnce) {
    const QString child = script("sleep.sh", "exec sleep 30\n");
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.stopProcess();  // nothing launched yet: the owner cleans up
    EXPECT_EQ(owner.count("cleanup"), 1);
    runner.setArguments({child});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return runner.processId() > 0; }));
    const pid_t pid = runner.processId();
    runner.setIsCancelled(true);
    runner.stopProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.count("finished") == 1; }, 5000));
    EXPECT_NE(::kill(pid, 0), 0);
    // After the end the runner signals nothing, whatever now has that number.
    runner.stopProcess();
    EXPECT_EQ(owner.count("cleanup"), 1);
}
