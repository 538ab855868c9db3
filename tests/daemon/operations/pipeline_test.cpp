// Backups from request to result through the coordinator, the manager, the
// engines and the stand-in utility: messages, command lines, argument files,
// the running-jobs record, retries, stops and refusals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <set>
#include <QRegularExpression>

#include "common/platform/Plist.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "support/OperationsFixture.h"

using cx::test::OperationsFixture;

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The run log's records: argv and argument-file lines per run.
struct UtilityRun {
    QStringList argv, argfile;
};
QList<UtilityRun> runs(const QString& log) {
    QList<UtilityRun> out;
    for (const QString& line : QString::fromUtf8(readAll(log)).split(u'\n')) {
        if (line.startsWith(u"run\t")) out << UtilityRun();
        else if (line.startsWith(u"argv\t") && !out.isEmpty()) out.last().argv << line.mid(5);
        else if (line.startsWith(u"argfile\t") && !out.isEmpty()) out.last().argfile << line.mid(8);
    }
    return out;
}

int serverFiles(const OperationsFixture& fx) {
    QString out;
    fx.admin({"dump", "--user=ann"}, &out);
    int n = 0;
    for (const QString& l : out.split(u'\n'))
        if (l.startsWith(u"ann\t")) ++n;
    return n;
}

QJsonObject completion(const OperationsFixture& fx) {
    const auto done = fx.sender->ofType(6);
    return done.isEmpty() ? QJsonObject() : done.first().value("operationData").toObject();
}

}  // namespace

TEST(Pipeline, OnlineBackupOfThreeListsOverTwoEngines) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(7);
    fx.writeBackupSet({QFileInfo(files.first()).absolutePath()});
    auto coordinator = fx.coordinator([&] { return OperationsFixture::split(files, 3); });

    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    // The running-jobs record names the job while it runs.
    const QVariantMap jobs = cx::platform::Plist::readDictionary(fx.currentJobsPath()).value("CoreOperations").toMap();
    ASSERT_EQ(jobs.value("ann").toList().size(), 1);
    EXPECT_EQ(jobs.value("ann").toList().first().toMap().value("profileName").toString(), "alice");

    ASSERT_TRUE(fx.sender->waitForType(6)) << "no completion";
    coordinator->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    EXPECT_EQ(done.value("completionStatus").toInt(), 0) << QJsonDocument(done).toJson().constData();
    const QJsonObject stats = done.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), 7);
    EXPECT_EQ(stats.value("fileCountConsideredForEngine").toInteger(), 7);
    EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 0);
    EXPECT_EQ(serverFiles(fx), 7);

    // Messages: start first, exactly one completion last, all lists written in between.
    const QList<int> types = fx.sender->progressTypes();
    ASSERT_FALSE(types.isEmpty());
    EXPECT_EQ(types.first(), 0);
    EXPECT_EQ(types.last(), 6);
    EXPECT_EQ(types.count(6), 1);
    EXPECT_EQ(types.count(2), 1);
    // Interactive backups also reach the monitors.
    bool monitors = false;
    for (const auto& s : fx.sender->all()) monitors |= s.toMonitors;
    EXPECT_TRUE(monitors);

    // Three runs: short command line, secrets only as files, port then remote last.
    const QList<UtilityRun> r = runs(fx.runLog());
    ASSERT_EQ(r.size(), 3);
    for (const UtilityRun& run : r) {
        // After the program: the password as a file, then the argument file.
        ASSERT_EQ(run.argv.size(), 2) << run.argv.join(u' ').toStdString();
        EXPECT_TRUE(run.argv[0].startsWith("--password-file=/"));
        EXPECT_TRUE(run.argv[1].startsWith("--utf8-cmd=") && run.argv[1].contains("/Operation/Backup/ArgData_"));
        ASSERT_GE(run.argfile.size(), 5);
        EXPECT_TRUE(run.argfile[0].startsWith("--files-from="));
        EXPECT_EQ(run.argfile[run.argfile.size() - 2], "--port=443");
        EXPECT_TRUE(run.argfile.last().startsWith("ann@cxzeb.standin.test::home/"));
        EXPECT_TRUE(run.argfile.contains("--xml-output"));
        EXPECT_TRUE(run.argfile.contains("/"));
    }
    EXPECT_FALSE(readAll(fx.runLog()).contains(OperationsFixture::kPassword)) << "a secret travelled in the clear";

    // The job is gone from the record, its folder from disk.
    EXPECT_FALSE(cx::platform::Plist::readDictionary(fx.currentJobsPath()).value("CoreOperations").toMap().contains("ann"));
    EXPECT_FALSE(QFileInfo::exists(fx.operationFolder()));
    EXPECT_FALSE(coordinator->doesOperationExistForUseroperationType("ann", 0));
}

TEST(Pipeline, FourEnginesInIndexOrderAndASecondBackupIsRefused) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    fx.setUserDefault("UploadMultipleFileChunksKey", true);
    const QStringList files = fx.makeFiles(12);
    fx.writeBackupSet({QFileInfo(files.first()).absolutePath()});
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* slow=30"}));
    auto coordinator = fx.coordinator([&] { return OperationsFixture::split(files, 2); });

    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    auto c = coordinator->getOperationControllerForUseroperationType("ann", 0);
    ASSERT_TRUE(c);
    c->joinStartThread();
    EXPECT_EQ(c->operationManager()->numberOfEngines(), 4);

    // A second backup of the same user (a local one) waits, then is refused with an answer.
    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(1, 8), 0);
    ASSERT_TRUE(fx.sender->waitForType(6));
    QJsonObject refusal = fx.sender->ofType(6).first();
    EXPECT_EQ(refusal.value("operationType").toInt(), 1);
    EXPECT_EQ(refusal.value("operationData").toObject().value("completionStatus").toInt(), 1);
    EXPECT_FALSE(refusal.value("operationData").toObject().value("errorData").toObject().value("errorDescription").toString().isEmpty());

    // The same request given way to the running one starts once it ends.
    coordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(fx.backupRequest());
    EXPECT_TRUE(coordinator->checkIfAnyBackupOperationIsPending("ann"));

    ASSERT_TRUE(fx.sender->waitForType(6, 2, 120000));
    const auto history = c->operationManager()->enginesController().launchHistory();
    ASSERT_EQ(history.size(), 6u);
    for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].second, qint64(i)) << "lists start in index order";
    for (const auto& [number, index] : history) EXPECT_TRUE(number >= 1 && number <= 4) << number;
    std::set<long> first4;
    for (size_t i = 0; i < 4; ++i) first4.insert(history[i].first);
    EXPECT_EQ(first4.size(), 4u) << "four engines at once, each with its own number";
    EXPECT_EQ(c->operationManager()->enginesController().endSignalCount(), 1);

    // The pending backup ran after the first.
    ASSERT_TRUE(fx.sender->waitForType(6, 3, 120000));
    coordinator->drainReleasedOperations();
    EXPECT_FALSE(coordinator->checkIfAnyBackupOperationIsPending("ann"));
}

TEST(Pipeline, NetworkErrorIsRetriedOnTheOtherPort) {
    OperationsFixture fx(200);
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(2);
    fx.writeBackupSet(files);
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=1 E2"}));
    auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    ASSERT_TRUE(fx.sender->waitForType(6));
    coordinator->drainReleasedOperations();
    EXPECT_EQ(completion(fx).value("completionStatus").toInt(), 0);
    EXPECT_GE(fx.sender->progressTypes().count(3), 1) << "the clients hear of the retry";
    const QList<UtilityRun> r = runs(fx.runLog());
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].argfile[r[0].argfile.size() - 2], "--port=443");
    EXPECT_EQ(r[1].argfile[r[1].argfile.size() - 2], "--port=4437");
    EXPECT_EQ(serverFiles(fx), 2);
}

TEST(Pipeline, RetryLimitEndsTheOperationWithTheConnectionText) {
    OperationsFixture fx(2000);
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(1);
    fx.writeBackupSet(files);
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* E2"}));
    auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    ASSERT_TRUE(fx.sender->waitForType(6, 1, 240000));
    coordinator->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    EXPECT_EQ(done.value("completionStatus").toInt(), 1);
    EXPECT_EQ(done.value("errorData").toObject().value("errorDescription").toString(),
              "Connection Failed. Unable to connect to the server. Try later");
    // One engine: the first run and 100 retries.
    EXPECT_EQ(runs(fx.runLog()).size(), 101);
}

TEST(Pipeline, StopMidRunSendsOneCancelledCompletion) {
    for (const bool retain : {false, true}) {
        SCOPED_TRACE(retain ? "files retained" : "files removed");
        OperationsFixture fx;
        ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
        if (retain) {
            QDir().mkpath(QFileInfo(fx.sandbox().tablePath("RetainDetailsFile")).absolutePath());
            ASSERT_TRUE(cx::platform::Plist::writeFile(fx.sandbox().tablePath("RetainDetailsFile"),
                                           QVariantMap{{"ShouldRetainCoreOperationFiles", "1"}}));
        }
        const QStringList files = fx.makeFiles(30);
        fx.writeBackupSet(files);
        ASSERT_TRUE(fx.admin({"add-fault", "--rule=* slow=400"}));
        auto coordinator = fx.coordinator([&] { return OperationsFixture::split(files, 3); });
        coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
        ASSERT_TRUE(fx.sender->waitForType(1, 1));
        QVariantMap stop = fx.backupRequest();
        stop.insert("operationData", QVariantMap{{"cancelType", 5}});
        coordinator->stopCoreOperationWithDetails(stop);
        ASSERT_TRUE(fx.sender->waitForType(6, 1, 30000));
        coordinator->drainReleasedOperations();
        fx.sender->waitForType(6, 2, 500);
        EXPECT_EQ(fx.sender->ofType(6).size(), 1);
        EXPECT_EQ(completion(fx).value("completionStatus").toInt(), 2);
        EXPECT_LT(serverFiles(fx), 30);
        const QString pauseFile = fx.sandbox().tablePath("RootUserFolder").replace("%@", "ann") + "/pause.txt";
        EXPECT_EQ(readAll(pauseFile), "0");
        if (retain) {
            EXPECT_EQ(readAll(fx.operationFolder() + "/intCancel"), "3");
            for (const QString& f : QDir(fx.operationFolder()).entryList(QDir::Files))
                EXPECT_FALSE(readAll(fx.operationFolder() + "/" + f).contains(OperationsFixture::kPassword)) << f.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(fx.operationFolder()));
        }
        // No child is left running: a later stop changes nothing.
        coordinator->stopCoreOperationWithDetails(stop);
        EXPECT_EQ(fx.sender->ofType(6).size(), 1);
    }
}

TEST(Pipeline, PauseWritesMinusOneAndResumeRestoresTheThrottle) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(4);
    fx.writeBackupSet(files);
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* slow=300"}));
    auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
    QVariantMap req = fx.backupRequest(0, 0, 1);  // scheduled: the pause file follows the state
    coordinator->startCoreOperationWithDetailsOperationStartType(req, 1);
    ASSERT_TRUE(fx.sender->waitForType(0));
    auto c = coordinator->getOperationControllerForUseroperationType("ann", 0);
    ASSERT_TRUE(c);
    c->joinStartThread();
    const QString throttle = c->operationManager()->bandwidthThrottleEngineFilePath();
    EXPECT_EQ(readAll(throttle), "100");
    coordinator->pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(true, req, 1);
    EXPECT_EQ(readAll(throttle), "-1");
    ASSERT_TRUE(fx.sender->waitForType(4));
    EXPECT_TRUE(fx.sender->ofType(4).first().value("operationData").toObject().value("pauseState").toBool());
    const QString pauseFile = fx.sandbox().tablePath("RootUserFolder").replace("%@", "ann") + "/pause.txt";
    EXPECT_EQ(readAll(pauseFile), "1");
    coordinator->pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(false, req, 1);
    EXPECT_EQ(readAll(throttle), "100");
    ASSERT_TRUE(fx.sender->waitForType(5));
    EXPECT_EQ(readAll(pauseFile), "0");
    ASSERT_TRUE(fx.sender->waitForType(6, 1, 60000));
    coordinator->drainReleasedOperations();
    EXPECT_EQ(completion(fx).value("completionStatus").toInt(), 0);
}

TEST(Pipeline, BadInputsEndWithAClearCompletion) {
    struct Case {
        const char* name;
        std::function<void(OperationsFixture&, QVariantMap&)> prepare;
        int expectedType;  // operationType in the answer
    };
    const std::vector<Case> cases = {
        {"garbage operationData", [](OperationsFixture&, QVariantMap& r) { r.insert("operationData", "garbage"); }, 0},
        {"unknown operation type", [](OperationsFixture&, QVariantMap& r) { r.insert("operationType", 9); }, 9},
        {"unknown detailed type", [](OperationsFixture&, QVariantMap& r) { r.insert("operationDetailedType", 42); }, 0},
        {"restore detailed type on a backup", [](OperationsFixture&, QVariantMap& r) { r.insert("operationDetailedType", 2); }, 0},
        {"restore location with ..",
         [](OperationsFixture& fx, QVariantMap& r) {
             r = fx.restoreRequest({{"restoreLocation", fx.sandbox().path("home/alice/a/../b")}});
         },
         2},
        {"relative restore location",
         [](OperationsFixture& fx, QVariantMap& r) { r = fx.restoreRequest({{"restoreLocation", "Downloads/x"}}); }, 2},
        {"restore location through a symbolic link",
         [](OperationsFixture& fx, QVariantMap& r) {
             QFile::link("/etc", fx.sandbox().path("home/alice/etc-link"));
             r = fx.restoreRequest({{"restoreLocation", fx.sandbox().path("home/alice/etc-link/x")}});
         },
         2},
        {"restore folder the user may not write",
         [](OperationsFixture& fx, QVariantMap& r) {
             QDir().mkpath(fx.sandbox().path("rootonly"));
             r = fx.restoreRequest({{"restoreLocation", fx.sandbox().path("rootonly/x")}});
         },
         2},
        {"empty backup set", [](OperationsFixture& fx, QVariantMap&) { fx.writeBackupSet({}); }, 0},
        {"missing utility",
         [](OperationsFixture& fx, QVariantMap&) { QFile::remove(fx.utility()); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsFixture fx;
        ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
        const QStringList files = fx.makeFiles(2);
        fx.writeBackupSet(files);
        QVariantMap req = fx.backupRequest();
        c.prepare(fx, req);
        auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
        coordinator->startCoreOperationWithDetailsOperationStartType(req, 0);
        ASSERT_TRUE(fx.sender->waitForType(6, 1, 60000));
        coordinator->drainReleasedOperations();
        const auto done = fx.sender->ofType(6);
        ASSERT_EQ(done.size(), 1);
        EXPECT_EQ(done.first().value("operationType").toInt(), c.expectedType);
        const QJsonObject data = done.first().value("operationData").toObject();
        EXPECT_EQ(data.value("completionStatus").toInt(), 1);
        EXPECT_FALSE(data.value("errorData").toObject().value("errorDescription").toString().isEmpty());
        EXPECT_FALSE(QFileInfo::exists("/etc/x"));
        // The job leaves its slot just after its completion goes out.
        auto anyLeft = [&] {
            return coordinator->doesOperationExistForUseroperationType("ann", 0) ||
                   coordinator->doesOperationExistForUseroperationType("ann", 2);
        };
        for (int i = 0; i < 200 && anyLeft(); ++i) QThread::msleep(50);
        EXPECT_FALSE(coordinator->doesOperationExistForUseroperationType("ann", 0));
        EXPECT_FALSE(coordinator->doesOperationExistForUseroperationType("ann", 2));
    }
}

TEST(Pipeline, UndecodableOutputAndAnUnterminatedLastLineStillCount) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(3);
    fx.writeBackupSet(files);
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* invalid-bytes"}));
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* no-final-newline"}));
    auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    ASSERT_TRUE(fx.sender->waitForType(6));
    coordinator->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    EXPECT_EQ(done.value("completionStatus").toInt(), 0);
    EXPECT_EQ(done.value("statsData").toObject().value("fileCountSuccessForEngine").toInteger(), 3)
        << "the last, unterminated line is a file too";
    EXPECT_EQ(done.value("statsData").toObject().value("fileCountFailureForEngine").toInteger(), 0);
}

TEST(Pipeline, ASecondStartWaitsForTheRunningBackupOffTheCallingThread) {
    // The caller is the main thread; the wait for the running backup (three real
    // seconds, long enough for a stop to end the first under load) must not hold
    // it. Then: refused while the first runs, started once the first has ended.
    for (const bool firstEnds : {false, true}) {
        SCOPED_TRACE(firstEnds ? "the first ends during the wait" : "the first keeps running");
        OperationsFixture fx(1);
        ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
        const QStringList files = fx.makeFiles(2);
        fx.writeBackupSet(files);
        ASSERT_TRUE(fx.admin({"add-fault", "--rule=1 stall"}));  // the first run waits until stopped
        auto coordinator = fx.coordinator([&] { return QList<QStringList>{files}; });
        coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
        for (int i = 0; i < 500 && runs(fx.runLog()).isEmpty(); ++i) QThread::msleep(20);
        ASSERT_EQ(runs(fx.runLog()).size(), 1) << "the first backup's utility did not start";

        coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
        EXPECT_TRUE(fx.sender->ofType(6).isEmpty()) << "the second start was decided on the calling thread";

        QVariantMap stop = fx.backupRequest();
        stop.insert("operationData", QVariantMap{{"cancelType", 5}});
        if (firstEnds) {
            coordinator->stopCoreOperationWithDetails(stop);
            // The start comes back to this thread: serve its events until both have ended.
            QElapsedTimer t;
            t.start();
            while (fx.sender->ofType(6).size() < 2 && t.elapsed() < 60000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                QThread::msleep(10);
            }
            const auto done = fx.sender->ofType(6);
            ASSERT_EQ(done.size(), 2);
            EXPECT_EQ(done[0].value("operationData").toObject().value("completionStatus").toInt(), 2);
            EXPECT_EQ(done[1].value("operationData").toObject().value("completionStatus").toInt(), 0)
                << "the waiting start did not run once the first had ended";
            EXPECT_EQ(serverFiles(fx), 2);
        } else {
            ASSERT_TRUE(fx.sender->waitForType(6, 1, 10000));
            const QJsonObject refusal = fx.sender->ofType(6).first().value("operationData").toObject();
            EXPECT_EQ(refusal.value("completionStatus").toInt(), 1);
            EXPECT_FALSE(refusal.value("errorData").toObject().value("errorDescription").toString().isEmpty());
            EXPECT_TRUE(coordinator->doesOperationExistForUseroperationType("ann", 0)) << "the refusal ended the first";
            coordinator->stopCoreOperationWithDetails(stop);
            ASSERT_TRUE(fx.sender->waitForType(6, 2, 30000));
        }
        coordinator->drainReleasedOperations();
    }
}
