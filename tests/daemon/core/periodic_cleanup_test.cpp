// The periodic clean-up run: selection, limits, lists, deletion runs (fake and
// through the stand-in utility), session log, activity record and upload.
#include "daemon/core/PeriodicCleanup.h"
#include "daemon/core/LocalPresence.h"

#include "common/ActivityLog.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/oplogs/PeriodicCleanupInstall.h"
#include "support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace cx::core;

namespace {

struct Row {
    QString path, syncDate;
    qint64 id = 0;
};

class FakeDatabase final : public PeriodicCleanupDatabase {
public:
    QVariantList fetchPage(const QString& entry, const QString&, const QString&, qint64 offset) override {
        std::lock_guard l(m);
        QVariantList page;
        qint64 last = 0;
        for (const Row& r : rows) {
            if (r.id <= offset) continue;
            const bool under = entry.endsWith('/') ? r.path.startsWith(entry) : r.path == entry;
            if (!under) continue;
            page << QVariantMap{{"FILEPATH", r.path}, {"SYNC_DATE", r.syncDate}, {"BKSET_LMD", "NA"}};
            last = r.id;
            if (page.size() == 5000) break;
        }
        page << QVariant::fromValue<qint64>(last);
        return page;
    }
    void updateSyncDates(const QVariantList& records, const QString&, bool production) override {
        std::lock_guard l(m);
        lastProduction = production;
        for (const QVariant& v : records)
            for (Row& r : rows)
                if (r.path == v.toMap().value("fileName").toString()) r.syncDate = v.toMap().value("syncStatus").toString();
    }
    void removeDeleted(const QStringList& paths, const QString&, bool, const QString& mpc) override {
        std::lock_guard l(m);
        removed << paths;
        removedMpc = mpc;
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return paths.contains(r.path); }),
                   rows.end());
    }
    void add(const QString& path, const QString& date = "NA") {
        std::lock_guard l(m);
        rows.push_back({path, date, ++nextId});
    }
    QString dateOf(const QString& path) {
        std::lock_guard l(m);
        for (const Row& r : rows)
            if (r.path == path) return r.syncDate;
        return "<none>";
    }
    std::mutex m;
    std::vector<Row> rows;
    qint64 nextId = 0;
    QStringList removed;
    QString removedMpc;
    bool lastProduction = false;
};

class FakeOnlineLog final : public PeriodicCleanupOnlineLog {
public:
    void setOperationStatus(const QString& s) override { status = s; }
    QString operationStatus() const override { return status; }
    void appendOperationMessage(const QString& t) override { messages << t; }
    void setOperationStartTime(const QString& t) override { start = t; }
    QString operationStartTime() const override { return start; }
    void setSessionPath(const QString& f) override { sessionPath = f; }
    void appendSessionUpload(const Upload& up, const QString& record, const QString& folder,
                             const QString& serverPath) override {
        uploads << QStringList{record, folder, serverPath};
        lastUpload = up;
    }
    QString status, start, sessionPath;
    QStringList messages;
    QList<QStringList> uploads;
    Upload lastUpload;
};

class PeriodicCleanupTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        home = root + "/home/ann";
        QDir().mkpath(home + "/docs");
        paths = {{"LastUserLoginDetailsFilePath", "%@/login.plist"},
                 {"ApplicationUserDefault", "%@/defaults.plist"},
                 {"DedupBackupsetSize", "%@/%@/sizes.plist"},
                 {"RootUserFolder", root + "/var/%@"},
                 {"SessionLogsNewFolderPath", "%@/Logs/"},
                 {"PeriodicCleanupFileList", "%@/%@/pcl.txt"},
                 {"ExecuterPathZeb", cx::test::programPath("cx-transfer-utility")},
                 {"ExecuterPathDedupZeb", cx::test::programPath("cx-transfer-utility")},
                 {"ApplicationRootFolderPath", root + "/approot"},
                 {"ApplicationName", "Caldrix"},
                 {"MultiplePCStateFilePath", root + "/mpc.plist"}};
        writeSettings(true, 0, 100);
        writeLogin();
        setBackupSet({home + "/docs"});
        clock = std::make_unique<cx::platform::FakeClock>(QDateTime(QDate(2026, 12, 15), QTime(14, 5, 9)));
        cx::platform::Clock::setInstance(clock.get());
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        qunsetenv("CALDRIX_PASSWD_FILE");
        qunsetenv("CX_STANDIN_CONF");
    }

    void writeSettings(bool on, int days, int percent) {
        cx::platform::Plist::writeFile(home + "/defaults.plist",
                                       QVariantMap{{"ann", QVariantMap{{"AutomaticSync", on},
                                                                       {"mNumberOfDays", days},
                                                                       {"mPercentageOfFiles", percent}}}});
    }
    void writeLogin(const QVariantMap& extra = {}) {
        QVariantMap login{{"Username", "ann"}, {"ann", "localhost"}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) login.insert(it.key(), it.value());
        cx::platform::Plist::writeFile(home + "/login.plist", login);
    }
    void setBackupSet(const QStringList& folders) {
        QVariantMap sizes;
        for (const QString& f : folders) sizes.insert(f, QVariantMap{{"IsFile", "0"}});
        QDir().mkpath(home + "/ann");
        cx::platform::Plist::writeFile(home + "/ann/sizes.plist", sizes);
    }
    QString makeFile(const QString& rel) {
        const QString p = home + "/" + rel;
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("x\n");
        return p;
    }

    PeriodicCleanupHost host() {
        PeriodicCleanupHost h;
        h.profiles = [this] { return QList<QPair<QString, QString>>{{"ann", home}}; };
        h.pathTemplate = [this](const QString& key) { return paths.value(key); };
        h.typeOfUser = [this](const QString&) { return type; };
        h.database = [this](const QString&, const QString&) { return db; };
        h.runDelete = [this](const DeleteRunRequest& r) {
            std::lock_guard l(runsMutex);
            requests << r;
            QFile list(r.arguments.filter("--files-from=").value(0).mid(13));
            list.open(QIODevice::ReadOnly);
            listsSeen << QString::fromUtf8(list.readAll());
            return runner ? runner(r) : DeleteRunResult{};
        };
        h.accountStatusError = [this](const QString&, const QString&) { return accountError; };
        h.credential = [](const QString&, const QString&, int kind) {
            return kind == 1 ? QStringLiteral("pw1") : QString();
        };
        h.isDefaultKey = [](const QString&) { return true; };
        h.port = [](const QString&) { return QStringLiteral("443"); };
        h.machineName = [] { return QStringLiteral("MacA"); };
        h.computerName = [] { return QStringLiteral("Mac A"); };
        h.trace = [this](const QString& line) {
            std::lock_guard l(runsMutex);
            traces << line;
        };
        h.onlineLog = &online;
        h.rowPauseMs = 0;
        return h;
    }
    QString sessionText(const PeriodicCleanup& run) {
        QFile f(run.state().sessionLogPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool traced(const QString& part) {
        std::lock_guard l(runsMutex);
        for (const QString& t : traces)
            if (t.contains(part)) return true;
        return false;
    }

    QTemporaryDir dir;
    QString root, home;
    QHash<QString, QString> paths;
    std::unique_ptr<cx::platform::FakeClock> clock;
    std::shared_ptr<FakeDatabase> db = std::make_shared<FakeDatabase>();
    FakeOnlineLog online;
    int type = 3;
    QString accountError;
    std::function<DeleteRunResult(const DeleteRunRequest&)> runner;
    std::mutex runsMutex;
    QList<DeleteRunRequest> requests;
    QStringList listsSeen, traces;
};

TEST_F(PeriodicCleanupTest, AFileMissingIsFirstDatedThenDeletedAndTheRunIsRecorded) {
    const QString kept = makeFile("docs/kept.txt");
    const QString gone = home + "/docs/gone.txt";
    const QString back = makeFile("docs/back.txt");
    db->add(kept);
    db->add(gone);
    db->add(back, PeriodicCleanup::standardDateText(clock->now().addDays(-3)));
    db->add(home + "/docs/bad.txt", "yesterday");
    runner = [&](const DeleteRunRequest&) {
        return DeleteRunResult{QString("<item op=\"deleted\" fname=\"%1\"/>\n<item tot_items_deleted=\"1\"/>\n").arg(gone), {}};
    };
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    // First run: the missing file is only dated, the returning one is "NA" again.
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(db->dateOf(back), "NA");
    EXPECT_EQ(db->dateOf(gone), PeriodicCleanup::standardDateText(clock->now()));
    EXPECT_EQ(db->dateOf(home + "/docs/bad.txt"), "yesterday");
    EXPECT_TRUE(traced("added temp logs for crash in periodic cleanup 4 -- <yesterday>"));
    EXPECT_TRUE(run.state().sessionLogPath.isEmpty());

    clock->advanceMs(3600 * 1000);
    run.performPeriodicCleanupOperation();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(listsSeen.value(0), gone);
    EXPECT_EQ(db->removed, QStringList{gone});
    EXPECT_EQ(db->dateOf(gone), "<none>");
    const auto st = run.state();
    EXPECT_EQ(QFileInfo(st.sessionLogPath).fileName(), " 12-15-2026-15-05-09");
    const QString session = sessionText(run);
    EXPECT_TRUE(session.startsWith("Starting Periodic cleanup for the Backup set:   \n" + home + "/docs/\n\nUser name: ann  \n"))
        << session.toStdString();
    EXPECT_TRUE(session.contains("] File: " + gone));
    EXPECT_TRUE(session.contains("\nOperation completed successfully\nEnd Time: "));
    // The temporary folder is gone; the day file holds the record.
    EXPECT_FALSE(QFileInfo::exists(st.tempFolder));
    const auto records = cx::activitylog::readDayFile(home + "/Logs/LOGXML/12-15-2026.xml");
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->at(0).value("optype"), "10");
    EXPECT_EQ(records->at(0).value("files"), "1");
    EXPECT_EQ(records->at(0).value("lpath"), "No File");
    EXPECT_EQ(records->at(0).value("logfile"), st.sessionLogPath);
    EXPECT_TRUE(records->at(0).value("content").startsWith("Ref : Username - ann!!!Caldrix Version: "));
    ASSERT_EQ(online.uploads.size(), 1);
    EXPECT_EQ(online.uploads[0][1], root + "/var/ann/SessionUpload/MacA/");
    EXPECT_EQ(online.uploads[0][2], "/backup_restore_logs_do_not_delete/MacA");
    EXPECT_TRUE(online.uploads[0][0].contains("<optype>10</optype>"));
}

TEST_F(PeriodicCleanupTest, PercentageLimitDecidesBetweenAbortAndDeletion) {
    struct Case {
        int limit;
        bool deletes;
    };
    // 1 candidate of 4 files: 25 %.
    for (const Case& c : {Case{0, false}, Case{24, false}, Case{25, true}, Case{100, true}}) {
        SCOPED_TRACE(c.limit);
        db = std::make_shared<FakeDatabase>();
        requests.clear();
        online = FakeOnlineLog();
        for (int i = 0; i < 3; ++i) db->add(makeFile(QString("docs/k%1").arg(i)));
        db->add(home + "/docs/gone", PeriodicCleanup::standardDateText(clock->now().addDays(-1)));
        writeSettings(true, 0, c.limit);
        PeriodicCleanup run(host());
        run.performPeriodicCleanupOperation();
        EXPECT_EQ(requests.size(), c.deletes ? 1 : 0);
        EXPECT_EQ(run.state().aborted, !c.deletes);
        EXPECT_FALSE(QFileInfo::exists(run.state().tempFolder));
        if (!c.deletes) {
            EXPECT_EQ(online.status, "Failure");
            const QString session = sessionText(run);
            EXPECT_TRUE(session.contains(
                QString("Periodic Cleanup operation is aborted because the number of files considered for cleanup is "
                        "25.00% of the total files, which is more than %1% set by you. The total number of files listed "
                        "for deletion is 1.\n")
                    .arg(c.limit)))
                << session.toStdString();
            EXPECT_TRUE(session.contains("\nOperation failed\nEnd Time: "));
        }
    }
}

TEST_F(PeriodicCleanupTest, ListsHoldFiveThousandAndStandardAccountsAddTheMachineFolder) {
    type = 0;
    const QString old = PeriodicCleanup::standardDateText(clock->now().addDays(-2));
    for (int i = 0; i < 5000; ++i) db->add(home + QString("/docs/f%1.txt").arg(i), old);
    db->add(home + "/docs/P.JPG", old);
    db->add(home + "/docs/semi;colon.txt", old);
    db->add(home + "/docs/line\nbreak.txt", old);
    QDir().mkpath(home + "/docs/sub");
    db->add(home + "/docs/sub/../x.txt", old);
    db->add(makeFile("docs/here.txt"), "");
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(run.state().cleanupFileIndex, 1);
    EXPECT_EQ(run.state().totalCleanupFileCount, 5004);
    EXPECT_EQ(run.state().unlistedCandidates, 3);
    // Lists go last first.
    EXPECT_EQ(listsSeen[0], "/MacA" + home + "/docs/P.JPG\n" + home + "/docs/P.JPG_THINT\n" + home + "/docs/P.JPG_THSML");
    EXPECT_EQ(listsSeen[1].split('\n').size(), 5000);
    EXPECT_TRUE(listsSeen[1].startsWith("/MacA" + home + "/docs/f0.txt\n"));
    EXPECT_FALSE(listsSeen.join("\n").contains("colon"));
    EXPECT_FALSE(listsSeen.join("\n").contains("break"));
    EXPECT_TRUE(db->lastProduction);
    // No secret in the arguments the runner writes to its file.
    EXPECT_FALSE(requests[0].arguments.join(" ").contains("pw1"));
    EXPECT_TRUE(requests[0].arguments.contains("--delete-items"));
    EXPECT_EQ(requests[0].arguments.value(requests[0].arguments.size() - 2), "ann@localhost::tarvex/");
}

TEST_F(PeriodicCleanupTest, KnownErrorsStopTheListsUnknownOnesDoNot) {
    const QString old = PeriodicCleanup::standardDateText(clock->now().addDays(-2));
    for (int i = 0; i < 15000; ++i) db->add(home + QString("/docs/f%1").arg(i), old);
    int call = 0;
    runner = [&](const DeleteRunRequest&) -> DeleteRunResult {
        ++call;
        if (call == 1) return {"<item op=\"deleted\" fname=\"" + home + "/docs/f10000\"/>\n<item tot_items_deleted=\"1\"/>\n", {}};
        return {{}, "cxzeb: failed to connect to localhost port 443: Network is unreachable\n"};
    };
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    EXPECT_EQ(call, 2);  // list 0 not tried
    EXPECT_EQ(online.status, "Failure");
    EXPECT_TRUE(sessionText(run).contains("Unable to delete the files Reason: Network is unreachable"));
    EXPECT_FALSE(QFileInfo::exists(run.state().tempFolder));
    EXPECT_EQ(db->removed, QStringList{home + "/docs/f10000"});

    // An unknown text is reported and the next list goes on; a file missing
    // on the server counts as deleted.
    db = std::make_shared<FakeDatabase>();
    for (int i = 0; i < 6000; ++i) db->add(home + QString("/docs/g%1").arg(i), old);
    call = 0;
    online = FakeOnlineLog();
    runner = [&](const DeleteRunRequest&) -> DeleteRunResult {
        ++call;
        return {{}, "IOERROR [" + home + "/docs/g1] (in tarvex), Reason: No such file or directory\nsomething odd\n"};
    };
    PeriodicCleanup again(host());
    again.performPeriodicCleanupOperation();
    EXPECT_EQ(call, 2);
    EXPECT_EQ(db->removed, (QStringList{home + "/docs/g1", home + "/docs/g1"}));
    EXPECT_TRUE(sessionText(again).contains("Unable to delete the files Reason: IOERROR"));
}

TEST_F(PeriodicCleanupTest, ErrorTable) {
    const QList<QPair<QString, QString>> cases{
        {"cxzeb: getaddrinfo: h: nodename", "Reason: nodename nor servname provided, or not known"},
        {"cxzeb: io timeout after 30 seconds -- exiting", "Reason: Operation timed out"},
        {"@ERROR: account has been cancelled", "Reason: Account has been cancelled."},
        {"@ERROR: AUTHENTICATION FAILED: encryption verification failed", "Reason: Encryption verification failed."},
        {"Unable to perform the restore operation.\nReason: Device is deleted/removed.",
         "Reason: Device deleted or removed from account."},
        {"x: Connection Refused", "Reason: Connection refused"},
        {"IOERROR [a] (in tarvex), Reason: Permission denied", ""}};
    for (const auto& [text, reason] : cases) EXPECT_EQ(PeriodicCleanup::getErrorDescriptionFor(text), reason) << text.toStdString();
    EXPECT_EQ(PeriodicCleanup::parsePeriodicDeleteErrorOperation(
                  "IOERROR [/MacA/Users/a/f.txt] (in tarvex), Reason: No such file or directory\n"
                  "IOERROR [/b] (in tarvex), Reason: Permission denied\nIOERROR no brackets Reason: No such file or directory"),
              QStringList{"/MacA/Users/a/f.txt"});
}

TEST_F(PeriodicCleanupTest, TheCleanupListFileIsAppendedAndAFailedWriteSaysSo) {
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();  // sets the account being cleaned
    EXPECT_TRUE(run.writeToCleanupFile({}));
    EXPECT_TRUE(run.writeToCleanupFile({"/a", "/b"}));
    EXPECT_TRUE(run.writeToCleanupFile({"/c"}));
    QFile list(home + "/ann/pcl.txt");
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), QByteArray("/a\n/b\n/c\n"));
    list.close();
    QFile::remove(home + "/ann/pcl.txt");
    QDir().mkpath(home + "/ann/pcl.txt");  // a folder where the file goes
    EXPECT_FALSE(run.writeToCleanupFile({"/d"}));
}

TEST_F(PeriodicCleanupTest, AccountGateAndUnreadableFilesDeleteNothing) {
    const QString old = PeriodicCleanup::standardDateText(clock->now().addDays(-2));
    db->add(home + "/docs/gone", old);
    accountError = "Unable to start.\nReason: Account has been blocked.";
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(online.status, "Failure");
    EXPECT_TRUE(sessionText(run).contains("Unable to delete the files Reason: Account has been blocked."));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user's rights";
    // A folder the profile's user cannot read: its files are neither there nor gone.
    QFile passwd(root + "/passwd");
    passwd.open(QIODevice::WriteOnly);
    passwd.write("ann:x:61001:61001::" + home.toUtf8() + ":/bin/sh\n");
    passwd.close();
    qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(root + "/passwd"));
    accountError.clear();
    requests.clear();
    db = std::make_shared<FakeDatabase>();
    QDir().mkpath(home + "/docs/closed");
    ::chmod(QFile::encodeName(home + "/docs/closed").constData(), 0700);
    db->add(home + "/docs/closed/a", old);
    db->add(home + "/docs/closed/b");
    PeriodicCleanup second(host());
    second.performPeriodicCleanupOperation();
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(db->dateOf(home + "/docs/closed/b"), "NA");
}

TEST_F(PeriodicCleanupTest, ASecondTriggerDuringARunReturnsAtOnce) {
    db->add(home + "/docs/gone", PeriodicCleanup::standardDateText(clock->now().addDays(-2)));
    std::promise<void> entered, release;
    auto releasedFuture = release.get_future().share();
    runner = [&](const DeleteRunRequest&) {
        entered.set_value();
        releasedFuture.wait();
        return DeleteRunResult{};
    };
    PeriodicCleanup run(host());
    std::thread first([&] { run.performPeriodicCleanupOperation(); });
    entered.get_future().wait();
    EXPECT_TRUE(run.isRunning());
    run.performPeriodicCleanupOperation();  // returns at once
    EXPECT_EQ(requests.size(), 1);
    release.set_value();
    first.join();
    run.waitUntilIdle();
    EXPECT_FALSE(run.isRunning());
}

TEST_F(PeriodicCleanupTest, ListsThatCannotBeFoundOrWrittenEndTheSessionAsFailure) {
    const QString old = PeriodicCleanup::standardDateText(clock->now().addDays(-2));
    for (int i = 0; i < 6000; ++i) db->add(home + QString("/docs/h%1").arg(i), old);
    // List 0 vanishes while list 1 is being deleted.
    runner = [&](const DeleteRunRequest& r) {
        QFile::remove(QFileInfo(r.outputFile).path() + "/File_0.txt");
        return DeleteRunResult{};
    };
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    EXPECT_EQ(requests.size(), 1);
    EXPECT_EQ(online.status, "Failure");
    EXPECT_TRUE(sessionText(run).contains("\nOperation failed\nEnd Time: "));
    EXPECT_FALSE(QFileInfo::exists(run.state().tempFolder));

    // A run folder that cannot be made: dates are kept, nothing is deleted.
    requests.clear();
    online = FakeOnlineLog();
    QFile blocker(root + "/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    paths["RootUserFolder"] = root + "/blocked/%@";
    db->add(home + "/docs/fresh");
    PeriodicCleanup second(host());
    second.performPeriodicCleanupOperation();
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(online.status, "Failure");
    EXPECT_NE(db->dateOf(home + "/docs/fresh"), "NA");
    EXPECT_TRUE(sessionText(second).contains("Unable to delete the files Reason: "));
}

TEST_F(PeriodicCleanupTest, TheDayFileIsNeverWrittenThroughALink) {
    db->add(home + "/docs/gone", PeriodicCleanup::standardDateText(clock->now().addDays(-2)));
    writeSettings(true, 0, 0);  // aborts: a record all the same
    QDir().mkpath(home + "/Logs/LOGXML");
    QFile target(root + "/target.xml");
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("keep");
    target.close();
    ASSERT_TRUE(QFile::link(root + "/target.xml", home + "/Logs/LOGXML/12-15-2026.xml"));
    PeriodicCleanup run(host());
    run.performPeriodicCleanupOperation();
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("keep"));
    EXPECT_TRUE(traced("Periodic cleanup record not written"));
    // The upload still gets the record.
    EXPECT_EQ(online.uploads.size(), 1);
}

// Through the runner and the stand-in utility's delete mode.
TEST_F(PeriodicCleanupTest, TheStandInDeletesExactlyTheListedFiles) {
    const QString utility = cx::test::programPath("cx-transfer-utility");
    ASSERT_TRUE(QFileInfo(utility).isExecutable());
    const QString state = root + "/server";
    QFile conf(root + "/standin.conf");
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QString("state_root=%1\nrun_log=%2\n").arg(state, root + "/runlog").toUtf8());
    conf.close();
    qputenv("CX_STANDIN_CONF", QFile::encodeName(root + "/standin.conf"));
    auto tool = [&](const QStringList& args) {
        QProcess p;
        p.start(utility, args);
        p.waitForFinished(60000);
        return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString("<failed>");
    };
    QFile pw(root + "/pw");
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("pw1");
    pw.close();
    ASSERT_NE(tool({"admin", "init", "--state-root=" + state}), "<failed>");
    ASSERT_NE(tool({"admin", "add-account", "--user=ann", "--password-file=" + root + "/pw", "--state-root=" + state}),
              "<failed>");
    QStringList files;
    for (int i = 0; i < 10; ++i) files << makeFile(QString("docs/f%1.txt").arg(i));
    QFile up(root + "/up");
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write(files.join('\n').toUtf8());
    up.close();
    ASSERT_NE(tool({"--password-file=" + root + "/pw", "--files-from=" + root + "/up", "--port=443", "/",
                    "ann@localhost::tarvex/"}),
              "<failed>");
    // The password reaches the utility only when the account's encoded key file exists.
    QDir().mkpath(root + "/approot/ann");
    QFile(root + "/approot/ann/P6R6V5T8Z9Q5V6J5TZFJ").open(QIODevice::WriteOnly);

    for (const QString& f : files) db->add(f);
    for (int i = 0; i < 3; ++i) QFile::remove(files[i]);
    // A file outside the backup set, also deleted here, stays on the server.
    const QString outside = makeFile("other/o.txt");
    tool({"--password-file=" + root + "/pw", "--files-from=" + root + "/up", "--port=443", "/", "ann@localhost::tarvex/"});
    QFile::remove(outside);
    db->add(outside, PeriodicCleanup::standardDateText(clock->now().addDays(-9)));

    auto h = host();
    h.runDelete = cx::oplogs::runDeleteWithUtility;
    PeriodicCleanup run(h);
    run.performPeriodicCleanupOperation();
    clock->advanceMs(60000);
    run.performPeriodicCleanupOperation();
    const QString dump = tool({"admin", "dump", "--user=ann", "--state-root=" + state});
    for (int i = 0; i < 10; ++i) {
        const QString line = dump.split('\n').filter(files[i] + "\t").value(0);
        EXPECT_EQ(line.section('\t', 4, 4), i < 3 ? "1" : "0") << line.toStdString();
    }
    EXPECT_EQ(db->removed.size(), 3);
    const QString session = sessionText(run);
    EXPECT_EQ(session.count("Deleted ["), 3) << session.toStdString();
    EXPECT_TRUE(session.contains("Operation completed successfully"));
    // The secret never travelled on a command line or in the argument file.
    QFile log(root + "/runlog");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray runLog = log.readAll();
    EXPECT_TRUE(runLog.contains("--delete-items"));
    EXPECT_FALSE(runLog.contains("pw1"));
}

}  // namespace

// The page form of the presence test (a folder's descriptor per run of rows)
// answers what the one-path form answers, row for row, whatever the order.
TEST(LocalPresencesTest, ThePageFormAnswersAsTheSinglePathForm) {
    QTemporaryDir dir;
    const QString r = dir.path();
    QDir().mkpath(r + "/a/sub");
    QFile(r + "/a/one").open(QIODevice::WriteOnly);
    QFile(r + "/a/two").open(QIODevice::WriteOnly);
    QFile(r + "/file").open(QIODevice::WriteOnly);
    ::symlink("/nowhere/at/all", QFile::encodeName(r + "/a/dangling").constData());
    ::symlink(QFile::encodeName(r + "/a").constData(), QFile::encodeName(r + "/via").constData());
    const QStringList paths{
        r + "/a/one",       r + "/a/gone",     r + "/a/dangling",  // a link is there itself (never followed)
        r + "/a/two",       r + "/file/under", // below a file
        r + "/none/x",      r + "/via/one",    // a linked folder above is followed, as lstat does
        r + "/a/sub/",      "relative/x",      QString(),
        r + "/a/one",       r + "/a/sub",
    };
    const std::vector<LocalPresence> page = localPresences(paths);
    ASSERT_EQ(page.size(), size_t(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i)
        EXPECT_EQ(int(page[size_t(i)]), int(localPresence(paths[i]))) << paths[i].toStdString();
    EXPECT_EQ(int(page[0]), int(LocalPresence::Exists));
    EXPECT_EQ(int(page[1]), int(LocalPresence::Missing));
    EXPECT_EQ(int(page[2]), int(LocalPresence::Exists));
    EXPECT_EQ(int(page[6]), int(LocalPresence::Exists));
    EXPECT_EQ(int(page[8]), int(LocalPresence::Unknown));
}
