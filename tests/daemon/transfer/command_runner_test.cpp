// The command runner against scripted children, and the runners end to end
// against the stand-in utility.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <sys/stat.h>

#include "common/platform/Clock.h"
#include "common/transfer/TransferRecords.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/transfer/CxCommandExcecuter.h"
#include "support/TestPaths.h"

namespace {

bool waitUntil(const std::function<bool()>& pred, int ms = 20000) {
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

class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx::platform::Clock::setInstance(&clock);
        cx::transfer::setCredentialFolder(dir.filePath("cred"));
        qputenv("DIR", QFile::encodeName(dir.path()));
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        cx::transfer::setCredentialFolder(QString());
        qunsetenv("DIR");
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

// A deletion child: the error named in $DIR/fail for the first $DIR/failures runs, then output.
const QByteArray kDeleteChild =
    "n=$(cat \"$DIR/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$DIR/count\"\n"
    "for a in \"$@\"; do case \"$a\" in --utf8-cmd=*) f=${a#--utf8-cmd=};; esac; done\n"
    "cp \"$f\" \"$DIR/argfile.$n\"; tr '\\0' ' ' < /proc/$$/cmdline > \"$DIR/cmdline.$n\"\n"
    "if [ $n -le $(cat \"$DIR/failures\") ]; then cat \"$DIR/fail\" > \"$DIR/err.txt\"; exit 10; fi\n"
    "printf '<item op=\"deleted\" fname=\"/a\"/>\\n<item tot_items_deleted=\"1\"/>\\n' > \"$DIR/out.txt\"\n";

}  // namespace

TEST_F(CommandRunnerTest, DeleteRetriesAndSecrets) {
    struct Case {
        const char* name;
        QByteArray error;
        int failures;
        int runs;
        bool output;
        QByteArray lastArgfile;
    };
    const std::vector<Case> cases = {
        {"name resolution once", "cxzeb: getaddrinfo: srv.example: nodename nor servname provided, or not known\n", 1, 2,
         true, "--delete-items\n--port=4437\nann@10.1.2.3::tarvex/"},
        {"network four times", "cxzeb: failed to connect to srv.example port 443: Network is unreachable\n", 4, 4,
         false, "--delete-items\n--port=4437\nann@srv.example::tarvex/"},
        {"account error is not retried", "@ERROR: password mismatch\n", 1, 1, false,
         "--delete-items\n--port=443\nann@srv.example::tarvex/"},
    };
    const QString child = script("del.sh", kDeleteChild);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path("count"));
        QFile f(path("fail"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.error);
        f.close();
        QFile n(path("failures"));
        ASSERT_TRUE(n.open(QIODevice::WriteOnly));
        n.write(QByteArray::number(c.failures));
        n.close();
        ASSERT_TRUE(cx::transfer::writeArgumentFile(path("args.txt"),
                                                    {"--delete-items", "--port=443", "ann@srv.example::tarvex/"}));
        CxCommandExcecuter r;
        r.setCommandString(child);
        r.setCommandArguments({path("args.txt")});
        r.setIsUtf8Commnd(true);
        r.setPasswordArg("--password-file=Pw-Secret");
        r.setPvtKeyArg("");
        r.setZebServerIP("srv.example");
        r.setServerIP("10.1.2.3");
        r.setOutputFilePath(path("out.txt"));
        r.setErrorFilePath(path("err.txt"));
        QString error;
        qint32 pid = 0;
        const QString out = r.excecuteForDeletewithProcessID(&error, &pid);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(readAll(path("count")).trimmed().toInt(), c.runs);
        EXPECT_EQ(r.lastRunCount(), c.runs);
        EXPECT_EQ(readAll(path(QStringLiteral("argfile.%1").arg(c.runs))), c.lastArgfile);
        if (c.output) {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            DeleteHandlerData d;
            ASSERT_EQ(TvSYNCParser::parseLine(out.section(u'\n', 0, 0), &d, 4, TvSYNCParser::Variant::Daemon), 0);
            EXPECT_EQ(d.operationStatus(), "deleted");
        } else {
            EXPECT_EQ(error.toUtf8(), c.error);
            EXPECT_TRUE(out.isEmpty());
        }
        for (int i = 1; i <= c.runs; ++i) EXPECT_FALSE(readAll(path(QStringLiteral("cmdline.%1").arg(i))).contains("Pw-Secret"));
        EXPECT_FALSE(QFile::exists(path("out.txt")));
        EXPECT_FALSE(QFile::exists(path("err.txt")));
        EXPECT_TRUE(QDir(path("cred")).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(CommandRunnerTest, SynchronousRunsAndBadStarts) {
    CxCommandExcecuter r;
    r.setCommandString(script("echo.sh", "printf 'out %s\\n' \"$@\"; [ \"$1\" = err ] && printf 'oops\\n' >&2; exit 0\n"));
    r.setCommandArguments({"plain"});
    QString error = "untouched";
    qint32 pid = 0;
    EXPECT_EQ(r.excecutewithProcessID(&error, &pid), "out plain\n");
    EXPECT_EQ(error, "untouched");  // no standard error: left as it was
    r.setCommandArguments({"err"});
    EXPECT_EQ(r.excecutewithProcessID(&error, &pid), "out err\n");
    EXPECT_EQ(error, "oops\n");

    r.setCommandString(path("missing-utility"));
    error.clear();
    EXPECT_EQ(r.excecutewithProcessID(&error, &pid), "");
    EXPECT_TRUE(error.startsWith("cxzeb: cannot start utility: ")) << error.toStdString();
    EXPECT_FALSE(r.isRunning());
    // An argument with a line feed would become two arguments of the utility.
    QString why;
    EXPECT_FALSE(cx::transfer::writeArgumentFile(path("a.txt"), {"--files-from=/x\n--delete-items"}, &why));
    EXPECT_FALSE(QFile::exists(path("a.txt")));
    EXPECT_FALSE(cx::transfer::writeArgumentFile(path("no/such/folder/a.txt"), {"x"}, &why));
    EXPECT_FALSE(why.isEmpty());
}

namespace {
struct AsyncDelegate : CxCommandExcecuterDelegate {
    int chunks = 0, finished = 0;
    void readOutPut(CxCommandExcecuter*) override { ++chunks; }
    void zebTaskFinished(CxCommandExcecuter*) override { ++finished; }
};
}  // namespace

TEST_F(CommandRunnerTest, AsynchronousListingSpillsEveryLineOnceInOrder) {
    // 3,000 lines of 40 characters: 120,000 characters, in a few bursts.
    const QString child = script("list.sh",
                                 "i=0; while [ $i -lt 3000 ]; do printf '<item fname=\"/f%027d\"/>\\n' $i; i=$((i+1)); "
                                 "[ $((i % 700)) = 0 ] && sleep 0.05; done\n");
    AsyncDelegate d;
    CxCommandExcecuter r;
    r.setDelegate(&d);
    r.setCommandString(child);
    r.performAsynchronousExecutionForwriteOutPutAt(CxCommandExcecuter::kAsyncListing, path("chunks"));
    ASSERT_TRUE(waitUntil([&] { return d.finished == 1; }));
    EXPECT_GE(d.chunks, 1);
    QString all;
    const QStringList names = QDir(path("chunks")).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names.size(), d.chunks);
    for (const QString& n : names) all += QString::fromUtf8(readAll(path("chunks/" + n)));
    all += r.outStr();
    const QStringList lines = all.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3000);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(lines[i], QStringLiteral("<item fname=\"/f%1\"/>").arg(i, 27, 10, QChar('0')));

    // A stopped run is killed and reports no end.
    AsyncDelegate d2;
    CxCommandExcecuter s;
    s.setDelegate(&d2);
    s.setCommandString(script("slow.sh", "exec sleep 30\n"));
    s.performAsynchronousExecutionForwriteOutPutAt(CxCommandExcecuter::kAsyncListing, path("chunks2"));
    ASSERT_TRUE(waitUntil([&] { return s.isRunning(); }));
    s.stopProcess();
    QDeadlineTimer settle(300);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(d2.finished, 0);
    EXPECT_FALSE(s.isRunning());
}

namespace {
struct Owner : TransferRunnerController {
    QString out, err;
    int finished = 0;
    void updateProgressOfEngine(const QString& p, TransferRunner*) override { out += p; }
    void getErrorOfEngine(const QString& e, TransferRunner*) override { err += e; }
    void processFinishedOfEngine(TransferRunner*) override { ++finished; }
};
}  // namespace

TEST_F(CommandRunnerTest, BackupThroughTheStandInRetriesAnUnresolvedNameOnce) {
    const QString utility = cx::test::programPath("cx-transfer-utility");
    ASSERT_TRUE(QFileInfo(utility).isExecutable()) << "stand-in utility not built";
    const QString root = path("server");
    auto admin = [&](const QStringList& a) {
        QProcess p;
        p.start(utility, QStringList{"admin"} + a + QStringList{"--state-root=" + root});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    QFile pw(path("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("S3cret-pw");
    pw.close();
    admin({"init"});
    admin({"add-account", "--user=ann", "--password-file=" + path("pw")});
    admin({"add-fault", "--rule=1 E1"});
    QDir().mkpath(path("src/Docs"));
    QFile f(path("src/Docs/a b.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
    f.close();
    QFile list(path("list"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("Docs/a b.txt");
    list.close();

    qputenv("CX_STANDIN_SERVER_ROOT", QFile::encodeName(root));
    qputenv("CX_STANDIN_RUN_LOG", QFile::encodeName(path("runlog")));
    const QStringList fileArgs{"--files-from=" + path("list"), "--o=" + path("out.txt"), "--e=" + path("err.txt"),
                               "--xml-output", "--port=443", path("src"), "ann@cxzeb.standin.test::home/Mac"};
    ASSERT_TRUE(cx::transfer::writeArgumentFile(path("args.txt"), fileArgs));
    Owner owner;
    CaldrixProcessLib runner(&owner);
    runner.setIsUtf8Commnd(true);
    runner.setPasswordArg("--password-file=S3cret-pw");
    runner.setServerName("cxzeb.standin.test");
    runner.setServerIP("127.0.0.9");
    runner.setOutDataText(path("out.txt"));
    runner.setErrorDataText(path("err.txt"));
    runner.setArgDataText(path("args.txt"));
    runner.setArguments(QStringList{utility} + fileArgs + QStringList{path("args.txt")});
    runner.startProcess();
    ASSERT_TRUE(waitUntil([&] { return owner.finished == 1; }, 60000));
    qunsetenv("CX_STANDIN_SERVER_ROOT");
    qunsetenv("CX_STANDIN_RUN_LOG");

    EXPECT_EQ(runner.retryCount(), 1);
    EXPECT_TRUE(owner.err.isEmpty()) << owner.err.toStdString();
    FileTransferData t;
    ASSERT_EQ(TvSYNCParser::parseLine(owner.out.trimmed(), &t, 0, TvSYNCParser::Variant::Daemon), 0)
        << owner.out.toStdString();
    EXPECT_EQ(t.fname(), "Docs/a b.txt");
    EXPECT_EQ(t.trf_type(), "FULL");
    EXPECT_EQ(t.per(), "100");
    const QByteArray log = readAll(path("runlog"));
    EXPECT_TRUE(log.contains("argfile\tann@127.0.0.9::home/Mac")) << log.constData();
    EXPECT_TRUE(log.contains("argfile\t--port=4437"));
    EXPECT_FALSE(log.contains("S3cret-pw")) << "no secret on a command line or in an argument file";
}
