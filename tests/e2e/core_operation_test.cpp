// Core operations through the real daemon: an application asks over the
// loopback link, the daemon runs the stand-in utility, progress and the
// completion come back over the same link.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "Ann-S3cret-Pw";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject request(int action, const QString& user = kUser, const QString& profile = "alice") {
    return QJsonObject{{"actionType", action},  {"operationStartType", 0}, {"userName", user},
                       {"profileName", profile}, {"operationType", 0},      {"operationDetailedType", 0},
                       {"serverType", 0}};
}

int progressType(const FrameClient::Frame& f) { return f.object.value("progressType").toInt(-1); }
QJsonObject opData(const FrameClient::Frame& f) { return f.object.value("operationData").toObject(); }

class CoreOperation : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable())
            << "stand-in utility not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.password = kPassword;
        account.faultRules = faults();
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        runLog = account.runLog;
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }
    virtual QStringList faults() const { return {}; }

    int serverFiles() const { return account.serverFiles(); }
    QVariantList runningJobs() const {
        return cx::platform::Plist::readDictionary(box->tablePath("CurrentJobs"))
            .value("CoreOperations").toMap().value(kUser).toList();
    }
    // Progress frames at `client` until one of type 6 (included).
    QList<FrameClient::Frame> progressUntilCompletion(FrameClient& client, int timeoutMs = 60000) {
        QList<FrameClient::Frame> out;
        while (auto f = client.waitFor("operationProgress", timeoutMs)) {
            out << *f;
            if (progressType(*f) == 6) break;
        }
        return out;
    }
    // The next progress frame of `type` at the application; others on the way are skipped.
    std::optional<FrameClient::Frame> nextOfType(int type, int timeoutMs = 20000) {
        while (auto f = app->waitFor("operationProgress", timeoutMs))
            if (progressType(*f) == type) return f;
        return std::nullopt;
    }
    bool waitForRun(int ms = 60000) const {
        for (int i = 0; i < ms / 50; ++i) {
            if (readAll(runLog).contains("end")) return true;
            ::usleep(50000);
        }
        return false;
    }
    QList<pid_t> utilityPids() const {
        QList<pid_t> out;
        // The session-log upload after the backup is not one of its engines.
        bool upload = false;
        pid_t pid = 0;
        for (const QByteArray& line : readAll(runLog).split('\n')) {
            if (line.startsWith("run\t")) {
                pid = pid_t(line.mid(4).toInt());
                upload = false;
            } else if (line.startsWith("argv\t") && line.contains("BAckup_01.txt")) {
                upload = true;
            } else if (line == "end" && pid && !upload) {
                out << pid;
            }
        }
        return out;
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    QString runLog;
    std::unique_ptr<FrameClient> app;
};

// The utility waits until it is stopped.
class StalledCoreOperation : public CoreOperation {
protected:
    QStringList faults() const override { return {"* stall"}; }
};

}  // namespace

TEST_F(CoreOperation, OnlineBackupStartedByTheApplicationReportsToItsClients) {
    // Monitors: alice's (the account is signed in there) and bob's (another account).
    auto aliceMonitor = box->monitor("alice", kUser, "alice");
    auto bobMonitor = box->monitor("bob", "bert", "bob");
    ASSERT_TRUE(aliceMonitor && bobMonitor);

    ASSERT_TRUE(app->send("clientCoreOperation", request(0)));
    const auto frames = progressUntilCompletion(*app);
    ASSERT_FALSE(frames.isEmpty());
    QList<int> types;
    for (const auto& f : frames) types << progressType(f);
    EXPECT_EQ(types.first(), 0);
    EXPECT_TRUE(types.contains(2));
    EXPECT_EQ(types.count(6), 1);
    ASSERT_EQ(types.last(), 6) << "no completion";
    const QJsonObject done = opData(frames.last());
    EXPECT_EQ(done.value("completionStatus").toInt(-1), 0)
        << QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).toStdString();
    for (const auto& f : frames) {
        EXPECT_EQ(f.object.value("userName").toString(), kUser);
        EXPECT_EQ(f.object.value("profileName").toString(), "alice");
    }
    app->pump(500);
    EXPECT_TRUE(app->framesOfType("operationProgress").size() == frames.size()) << "a message after the completion";

    // The files are on the server; the secret never travelled in the clear.
    EXPECT_EQ(serverFiles(), 3);
    EXPECT_FALSE(readAll(runLog).isEmpty());
    EXPECT_FALSE(readAll(runLog).contains(kPassword));
    EXPECT_TRUE(runningJobs().isEmpty());

    // Progress reached alice's monitor, never bob's.
    EXPECT_TRUE(aliceMonitor->waitFor("operationProgress"));
    bobMonitor->pump(200);
    EXPECT_TRUE(bobMonitor->framesOfType("operationProgress").isEmpty());
}

TEST_F(StalledCoreOperation, PauseResumeRefusedSecondStartAndStopOfARunningBackup) {
    ASSERT_TRUE(app->send("clientCoreOperation", request(0)));
    auto started = app->waitFor("operationProgress", 10000);
    ASSERT_TRUE(started);
    EXPECT_EQ(progressType(*started), 0);
    ASSERT_TRUE(waitForRun()) << "the utility did not start";
    ASSERT_EQ(runningJobs().size(), 1);
    EXPECT_EQ(runningJobs().first().toMap().value("profileName").toString(), "alice");

    const QString opFolder = box->tablePath("RootUserFolder").replace("%@", kUser) + "/Operation/Backup";
    const QString throttle = opFolder + "/TvThrottle";
    const QByteArray throttleBefore = readAll(throttle);
    EXPECT_FALSE(throttleBefore.isEmpty());

    // Pause and resume.
    ASSERT_TRUE(app->send("clientCoreOperation", request(1)));
    ASSERT_TRUE(nextOfType(4)) << "no pause message";
    EXPECT_EQ(readAll(throttle), "-1");
    ASSERT_TRUE(app->send("clientCoreOperation", request(2)));
    ASSERT_TRUE(nextOfType(5)) << "no resume message";
    EXPECT_EQ(readAll(throttle), throttleBefore);

    // A second backup of the same account is refused, and told why.
    ASSERT_TRUE(app->send("clientCoreOperation", request(0)));
    auto refused = nextOfType(6);
    ASSERT_TRUE(refused);
    EXPECT_EQ(opData(*refused).value("completionStatus").toInt(-1), 1);
    EXPECT_FALSE(opData(*refused).value("errorData").toObject().value("errorDescription").toString().isEmpty());
    // The running backup may start its next engine meanwhile; the refused one adds no job.
    EXPECT_EQ(runningJobs().size(), 1) << "the refused request started a job";

    // Stop: one completion with status 2, the child gone, the folder and job removed.
    ASSERT_TRUE(app->send("clientCoreOperation", request(3)));
    auto stopped = nextOfType(6, 30000);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(opData(*stopped).value("completionStatus").toInt(-1), 2);
    app->pump(1000);
    int completions = 0;
    for (const auto& f : app->framesOfType("operationProgress")) completions += progressType(f) == 6;
    EXPECT_EQ(completions, 2) << "the refusal and the stop, nothing more";
    for (const pid_t pid : utilityPids()) {
        const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
        EXPECT_TRUE(stat.isEmpty() || stat.contains(") Z ")) << "utility " << pid << " still runs";
    }
    EXPECT_FALSE(QFileInfo::exists(opFolder));
    EXPECT_TRUE(runningJobs().isEmpty());
    EXPECT_EQ(serverFiles(), 0);
}

TEST_F(CoreOperation, RequestsForAnotherUsersProfileOrAccountStartNothing) {
    auto bob = box->application("bob", "bert", "bob");
    ASSERT_TRUE(bob);
    struct Case {
        QJsonObject request;
        QString why;
    };
    const QList<Case> cases{
        {request(0, kUser, "alice"), "names the profile"},  // alice's profile from bob's connection
        {request(0, kUser, "bob"), "names the account"},    // bob's profile, but alice's account
    };
    for (const Case& c : cases) {
        const qsizetype before = box->daemonTrace().count("Refused \"clientCoreOperation\"");
        ASSERT_TRUE(bob->send("clientCoreOperation", c.request));
        bool seen = false;
        for (int i = 0; i < 250 && !seen; ++i) {
            ::usleep(20000);
            seen = box->daemonTrace().count("Refused \"clientCoreOperation\"") > before;
        }
        EXPECT_TRUE(seen) << c.why.toStdString();
        EXPECT_TRUE(box->daemonTrace().contains(c.why)) << c.why.toStdString();
    }
    bob->pump(1000);
    app->pump(10);
    EXPECT_TRUE(bob->framesOfType("operationProgress").isEmpty());
    EXPECT_TRUE(app->framesOfType("operationProgress").isEmpty());
    EXPECT_TRUE(readAll(runLog).isEmpty()) << "the utility ran";
    EXPECT_TRUE(runningJobs().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(box->tablePath("RootUserFolder").replace("%@", kUser) + "/Operation/Backup"));
}

// An online backup adds what it stored to the account's used quota.
TEST_F(CoreOperation, AnOnlineBackupAddsItsBytesToTheUsedQuota) {
    const QString details = box->tablePath("UserDetailsPath").replace("%@", kUser);
    ASSERT_FALSE(details.isEmpty());
    auto used = [&] {
        const QString v = cx::platform::Plist::readDictionary(details).value("USEDQUOTASIZE").toString();
        return tarvexExtension::decryptedString(v).toDouble();
    };
    const double before = used();
    ASSERT_TRUE(app->send("clientCoreOperation", request(0)));
    const auto frames = progressUntilCompletion(*app);
    ASSERT_FALSE(frames.isEmpty());
    const QJsonObject done = opData(frames.last());
    ASSERT_EQ(done.value("completionStatus").toInt(-1), 0);
    const double bytes = done.value("statsData").toObject().value("totalBackedUpSizeConsideredForEngine").toDouble();
    ASSERT_GT(bytes, 0);
    ASSERT_TRUE(QFileInfo::exists(details));
    EXPECT_NEAR(used() - before, bytes / 1048576.0, 1e-6);
    const QString total = cx::platform::Plist::readDictionary(details).value("TOTALQUOTASIZE").toString();
    EXPECT_EQ(tarvexExtension::decryptedString(total).toDouble(), 5120.0);
}

// A pause whose throttle file cannot be written is not announced: the engines
// would go on. The clients hear that the job still runs.
TEST_F(StalledCoreOperation, APauseThatCannotReachTheEnginesIsNotAnnounced) {
    ASSERT_TRUE(app->send("clientCoreOperation", request(0)));
    ASSERT_TRUE(app->waitFor("operationProgress", 10000));
    ASSERT_TRUE(waitForRun()) << "the utility did not start";
    const QString throttle = box->tablePath("RootUserFolder").replace("%@", kUser) + "/Operation/Backup/TvThrottle";
    ASSERT_TRUE(QFile::remove(throttle));
    ASSERT_TRUE(QDir().mkdir(throttle));  // a folder in the file's place: no write can replace it

    ASSERT_TRUE(app->send("clientCoreOperation", request(1)));
    auto answer = app->waitFor("operationProgress", 10000);
    while (answer && progressType(*answer) != 4 && progressType(*answer) != 5) answer = app->waitFor("operationProgress", 10000);
    ASSERT_TRUE(answer) << "no answer to the pause";
    EXPECT_EQ(progressType(*answer), 5) << "a pause was announced that the engines never saw";
    EXPECT_TRUE(QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).contains("Pause not applied"));

    QDir(throttle).removeRecursively();
    ASSERT_TRUE(app->send("clientCoreOperation", request(3)));
    auto stopped = nextOfType(6, 30000);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(opData(*stopped).value("completionStatus").toInt(-1), 2);
}
