// The single-command uploader against the stand-in utility: success is an
// empty error log, a per-file error fails the run and is reported, a second
// call while one runs starts no child, and no secret reaches a command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>

#include "common/transfer/TransferRunnerCore.h"
#include "daemon/transfer/Backup.h"
#include "support/TestPaths.h"

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& p, const QByteArray& b) {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
    f.write(b);
}

struct Recorder : BackupDelegate {
    QStringList errors;
    void backupDidFailWithErrors(Backup*, const QString& e) override { errors << e; }
};

class SingleCommandBackup : public ::testing::Test {
protected:
    void SetUp() override {
        utility = cx::test::programPath("cx-transfer-utility");
        ASSERT_TRUE(QFileInfo(utility).isExecutable()) << "stand-in utility not built";
        cx::transfer::setCredentialFolder(dir.filePath("cred"));
        root = dir.filePath("server");
        writeFile(dir.filePath("pw"), "S3cret-pw");
        admin({"init"});
        admin({"add-account", "--user=ann", "--password-file=" + dir.filePath("pw")});
        qputenv("CX_STANDIN_SERVER_ROOT", QFile::encodeName(root));
        qputenv("CX_STANDIN_RUN_LOG", QFile::encodeName(dir.filePath("runlog")));
        set = dir.filePath("set");
        writeFile(set + "/a.txt", "alpha");
        writeFile(set + "/sub/b.txt", "beta");
    }
    void TearDown() override {
        qunsetenv("CX_STANDIN_SERVER_ROOT");
        qunsetenv("CX_STANDIN_RUN_LOG");
        cx::transfer::setCredentialFolder(QString());
    }
    QString admin(const QStringList& a) {
        QProcess p;
        p.start(utility, QStringList{"admin"} + a + QStringList{"--state-root=" + root});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    std::unique_ptr<Backup> runner(const QString& serverPath = "/Mac") {
        return std::make_unique<Backup>(utility, "ann", "S3cret-pw", "443", "cxzeb.standin.test", dir.filePath("error.rtf"),
                                        set + "/", serverPath, false, true, true, QString(), Backup::kOnlineBackup);
    }
    QString list(const QByteArray& lines) {
        writeFile(set + "/source.txt", lines);
        return set + "/source.txt";
    }
    int runs() const { return QString::fromUtf8(readAll(dir.filePath("runlog"))).count(QStringLiteral("run\t")); }

    QTemporaryDir dir;
    QString utility, root, set;
};

}  // namespace

TEST_F(SingleCommandBackup, EmptyErrorLogIsSuccessAndFilesLandUnderTheServerPath) {
    auto b = runner();
    b->setUploadLogFlag(false);
    EXPECT_EQ(b->BackupDataServerPath(list("a.txt\nsub/b.txt"), "/Mac"), 0) << b->lastErrors().toStdString();
    const QString dump = admin({"dump", "--user=ann"});
    EXPECT_TRUE(dump.contains("/Mac/a.txt")) << dump.toStdString();
    EXPECT_TRUE(dump.contains("/Mac/sub/b.txt")) << dump.toStdString();
    EXPECT_TRUE(readAll(dir.filePath("error.rtf")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(set + "/backup_output.txt")) << "the run's output file stays";
    const QByteArray log = readAll(dir.filePath("runlog"));
    EXPECT_FALSE(log.contains("S3cret-pw")) << "the password travelled on the command line";
    EXPECT_TRUE(log.contains("argv\t--errlog-from=")) << log.constData();
    EXPECT_FALSE(log.contains("--thumbnail"));
    EXPECT_FALSE(log.contains("--backup-log"));
}

TEST_F(SingleCommandBackup, FailuresAnswerMinusOneAndAreReported) {
    struct Case {
        const char* name;
        QByteArray lines;
        const char* fault;       // stand-in fault rule, or nullptr
        const char* errorPart;   // in the reported errors
    };
    const Case cases[] = {
        {"missing file", "a.txt\nnot-there.txt", nullptr, "No such file or directory"},
        {"server refused", "a.txt", "1 E29", "unable to process the request"},
        {"wrong password", "a.txt", "1 E10", "password mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) admin({"add-fault", QStringLiteral("--rule=%1").arg(c.fault)});
        QFile::remove(dir.filePath("error.rtf"));
        Recorder rec;
        auto b = runner();
        b->SetDelegate(&rec);
        EXPECT_EQ(b->BackupDataServerPath(list(c.lines), "/Mac"), -1);
        EXPECT_TRUE(b->lastErrors().contains(QLatin1StringView(c.errorPart))) << b->lastErrors().toStdString();
        ASSERT_EQ(rec.errors.size(), 1);
        EXPECT_TRUE(rec.errors.first().contains(QLatin1StringView(c.errorPart)));
    }
    // A utility that cannot start is a failure too, never a success.
    auto b = std::make_unique<Backup>(dir.filePath("no-such-utility"), "ann", "pw", "443", "cxzeb.standin.test",
                                      dir.filePath("error.rtf"), set + "/", "/Mac", false, true, true, QString(),
                                      Backup::kOnlineBackup);
    EXPECT_EQ(b->BackupDataServerPath(list("a.txt"), "/Mac"), -1);
    EXPECT_FALSE(b->lastErrors().isEmpty());
}

TEST_F(SingleCommandBackup, ASecondCallWhileOneRunsStartsNoChild) {
    admin({"add-fault", "--rule=1 stall"});
    auto b = runner();
    std::atomic<int> first{1};
    std::thread t([&] { first = b->BackupDataServerPath(list("a.txt"), "/Mac"); });
    for (int i = 0; i < 2000 && !b->isRunning(); ++i) QThread::msleep(5);
    ASSERT_TRUE(b->isRunning());
    // Wait until the first child has really started (its run record).
    for (int i = 0; i < 2000 && runs() < 1; ++i) QThread::msleep(5);
    EXPECT_EQ(b->BackupDataServerPath(list("a.txt"), "/Mac"), -1);
    b->stopProcess();
    t.join();
    EXPECT_EQ(first.load(), -1) << "a stopped run is no success";
    EXPECT_EQ(runs(), 1) << "the second call started a child";
}

TEST_F(SingleCommandBackup, ThumbnailModeCarriesTheDeviceAndKeepsTheKeyOffTheCommandLine) {
    admin({"add-device", "--user=ann", "--device-id=dev42", "--nick-name=Mac"});
    Backup b(utility, "ann", "S3cret-pw", "443", "cxzeb.standin.test", dir.filePath("error.rtf"), set + "/", "/", false,
             true, false, "Pvt-K3y-text", Backup::kOnlineBackup);
    b.setUploadLogFlag(false);
    b.setThumbnailUploadFlag(true);
    b.setNickName("Mac");
    b.setDeviceID("dev42");
    b.BackupDataServerPath(list("/a.txt"), "/Mac");
    const QByteArray log = readAll(dir.filePath("runlog"));
    EXPECT_TRUE(log.contains("argv\t--thumbnail")) << log.constData();
    EXPECT_TRUE(log.contains("argv\t--nick-name=Mac"));
    EXPECT_TRUE(log.contains("argv\t--device-id=dev42"));
    EXPECT_TRUE(log.contains("argv\tann@cxzeb.standin.test::home\n")) << "the server path \"/\" is the account's root";
    EXPECT_FALSE(log.contains("Pvt-K3y-text")) << "the private key travelled on the command line";
    for (const QString& a : b.lastArguments()) EXPECT_FALSE(a.contains("S3cret") || a.contains("Pvt-K3y")) << a.toStdString();
}
