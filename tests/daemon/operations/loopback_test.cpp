// Backups through the real daemon over the loopback link, with the stand-in
// utility's fault rules: a name or network error that the engine retries, and
// four engines at once. The daemon runs with its waits divided
// (CALDRIX_CLOCK_DIVISOR), so the two-minute retry wait takes seconds.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <set>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";
constexpr int kClockDivisor = 40;  // the retry wait: 120 s -> 3 s

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject backupRequest() {
    return QJsonObject{{"actionType", 0},         {"operationStartType", 0}, {"userName", kUser},
                       {"profileName", kProfile}, {"operationType", 0},      {"operationDetailedType", 0},
                       {"serverType", 0}};
}

int progressType(const FrameClient::Frame& f) { return f.object.value("progressType").toInt(-1); }

// The run log's records: pid, argv and argument-file lines per run.
struct UtilityRun {
    pid_t pid = 0;
    QStringList argv, argfile;
    QString option(const QString& prefix) const {
        for (const QString& a : argfile)
            if (a.startsWith(prefix)) return a.mid(prefix.size());
        return {};
    }
};
QList<UtilityRun> runs(const QString& log) {
    QList<UtilityRun> out;
    for (const QString& line : QString::fromUtf8(readAll(log)).split(u'\n')) {
        if (line.startsWith(u"run\t")) {
            out << UtilityRun();
            out.last().pid = pid_t(line.mid(4).toInt());
        } else if (line.startsWith(u"argv\t") && !out.isEmpty()) {
            out.last().argv << line.mid(5);
        } else if (line.startsWith(u"argfile\t") && !out.isEmpty()) {
            out.last().argfile << line.mid(8);
        }
    }
    // The upload of the session logs after a backup is not one of the backup's runs.
    out.removeIf([](const UtilityRun& r) { return r.argv.join(u'\n').contains(u"BAckup_01.txt"); });
    return out;
}

bool alive(pid_t pid) {
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    return !stat.isEmpty() && !stat.contains(") Z ");
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("CaldrixDaemon")).isExecutable() &&
            QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable())
            << "daemon or stand-in utility not built";
        qputenv("CALDRIX_CLOCK_DIVISOR", QByteArray::number(kClockDivisor));
    }
    void TearDown() override { qunsetenv("CALDRIX_CLOCK_DIVISOR"); }

    // A sandbox with the account, `files` files and the fault rules; the daemon
    // started and an application of the profile connected.
    void start(const QStringList& faults, int files, const QVariantMap& userDefaults = {}) {
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = kProfile;
        account.files = files;
        account.faultRules = faults;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        if (!userDefaults.isEmpty()) {
            const QString path = box->user(kProfile)->home + "/.config/caldrix/UserDefaults.plist";
            QDir().mkpath(QFileInfo(path).absolutePath());
            ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{kUser, userDefaults}}));
        }
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application(kProfile, kUser, kProfile);
        ASSERT_TRUE(app);
    }
    // Progress frames until the completion (included); `during` runs while waiting.
    QList<FrameClient::Frame> untilCompletion(const std::function<void()>& during = {}, int timeoutMs = 90000) {
        QList<FrameClient::Frame> out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (during) during();
            auto f = app->waitFor("operationProgress", during ? 20 : 1000);
            if (!f) continue;
            out << *f;
            if (progressType(*f) == 6) break;
        }
        return out;
    }
    QJsonObject completionData(const QList<FrameClient::Frame>& frames) const {
        return frames.isEmpty() || progressType(frames.last()) != 6
                   ? QJsonObject()
                   : frames.last().object.value("operationData").toObject();
    }
    QString interactiveTrace() const { return QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))); }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
};

}  // namespace

TEST_F(Loopback, AnEngineThatCannotReachTheServerRetriesAndTheBackupCompletes) {
    struct Case {
        const char* fault;  // the first run gets it, later runs work
        const char* what;
        // What the retried run changes: an argument-file line of the retry, absent from the first run.
        std::function<bool(const UtilityRun& first, const UtilityRun& retry)> rewritten;
    };
    const QList<Case> cases{
        {"1 E2", "network unreachable: the retry goes to the other port",
         [](const UtilityRun& first, const UtilityRun& retry) {
             return first.argfile.contains("--port=443") && retry.argfile.contains("--port=4437");
         }},
        {"1 E1", "name not resolved: the retry goes to the server's address",
         [](const UtilityRun& first, const UtilityRun& retry) {
             return first.argfile.last().contains("@cxzeb.standin.test::") &&
                    retry.argfile.last().contains("@127.0.0.9::");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start({c.fault}, 3);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app->send("clientCoreOperation", backupRequest()));
        const auto frames = untilCompletion();
        QList<int> types;
        for (const auto& f : frames) types << progressType(f);
        ASSERT_FALSE(types.isEmpty());
        ASSERT_EQ(types.last(), 6) << "no completion";
        EXPECT_EQ(completionData(frames).value("completionStatus").toInt(-1), 0)
            << interactiveTrace().right(3000).toStdString();
        EXPECT_TRUE(types.contains(3)) << "the application is not told of the retry";
        EXPECT_EQ(types.count(6), 1);

        // One list (whichever run met the fault first) ran again, rewritten; the
        // others ran once; every file reached the server.
        const QList<UtilityRun> r = runs(account.runLog);
        ASSERT_GE(r.size(), 2);
        QMap<QString, QList<UtilityRun>> byList;
        for (const UtilityRun& run : r) byList[run.option("--files-from=")] << run;
        QList<UtilityRun> sameList;
        for (const auto& l : byList) {
            if (l.size() > 1) {
                EXPECT_TRUE(sameList.isEmpty()) << "more than one list ran again";
                sameList = l;
            }
        }
        ASSERT_EQ(sameList.size(), 2) << "the failed list ran " << sameList.size() << " times";
        EXPECT_TRUE(c.rewritten(sameList[0], sameList[1]))
            << sameList[1].argfile.join(u' ').toStdString();
        EXPECT_EQ(account.serverFiles(), 3);
        // The record is cleared just after the completion goes out.
        auto jobsLeft = [&] {
            return cx::platform::Plist::readDictionary(box->tablePath("CurrentJobs"))
                .value("CoreOperations").toMap().value(kUser).toList();
        };
        for (int i = 0; i < 200 && !jobsLeft().isEmpty(); ++i) QThread::msleep(50);
        EXPECT_TRUE(jobsLeft().isEmpty());
        app.reset();
        box.reset();
    }
}

TEST_F(Loopback, FourEnginesRunAtOnceWhenTheUserAsksForMultipleChunks) {
    // Each output line of the utility is slowed, so the runs overlap long enough to be seen together.
    start({"* slow=300"}, 12, {{"UploadMultipleFileChunksKey", true}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->send("clientCoreOperation", backupRequest()));
    int mostAtOnce = 0;
    const auto frames = untilCompletion([&] {
        int n = 0;
        for (const UtilityRun& r : runs(account.runLog)) n += alive(r.pid);
        mostAtOnce = std::max(mostAtOnce, n);
    });
    ASSERT_FALSE(frames.isEmpty());
    ASSERT_EQ(progressType(frames.last()), 6) << "no completion";
    EXPECT_EQ(completionData(frames).value("completionStatus").toInt(-1), 0)
        << interactiveTrace().right(3000).toStdString();
    EXPECT_EQ(mostAtOnce, 4) << "utility runs seen at once";

    // Lists start in index order, each on an engine number of its own among 1-4.
    static const QRegularExpression started(QStringLiteral("currentEnginefileIndex: (\\d+) engineCount:(\\d+)"));
    QList<int> indexes;
    std::set<int> engines;
    for (auto m = started.globalMatch(interactiveTrace()); m.hasNext();) {
        const auto one = m.next();
        indexes << one.captured(1).toInt();
        engines.insert(one.captured(2).toInt());
    }
    const QList<UtilityRun> r = runs(account.runLog);
    ASSERT_GE(indexes.size(), 4);
    EXPECT_EQ(indexes.size(), r.size()) << "each started list is one utility run";
    for (int i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], i) << "lists out of order";
    EXPECT_EQ(engines, (std::set<int>{1, 2, 3, 4}));
    QSet<QString> lists;
    for (const UtilityRun& run : r) lists.insert(run.option("--files-from="));
    EXPECT_EQ(lists.size(), r.size()) << "a list ran twice";
    EXPECT_EQ(account.serverFiles(), 12);
}
