// The pipeline's pieces on their own: count reconciliation, progress figures,
// the argument dictionary and engine lists, the runner's line handling and
// the output parser.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "common/platform/Plist.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/operations/CaldrixCoreOperationArguments.h"
#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"
#include "daemon/operations/CaldrixCoreOperationProcessLib.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"
#include "support/OperationsFixture.h"

using cx::test::OperationsFixture;

namespace {

struct ErrorSink : CaldrixCoreOperationManagerProtocols {
    QList<CaldrixOperationErrorDataModel> errors;
    void operationDidStart() override {}
    void operationDidReceiveSuccessFileData(const QVariantMap&) override {}
    void operationDidReceiveErrorFileData(const CaldrixOperationErrorDataModel& e) override { errors << e; }
    void operationDidStartRetry() override {}
    void operationDidCompleteWithStatuswithStatusData(int, const QVariantMap&) override {}
};

}  // namespace

TEST(Statistics, FinalReconciliationMakesTheCountsAddUp) {
    struct Case {
        const char* name;
        int success, considered, newline;
        quint64 failure, consideredAfter;
        bool mismatch;
    };
    const std::vector<Case> cases = {
        {"two files unaccounted for", 10, 12, 0, 2, 12, true},
        {"new-line names inside the difference", 10, 12, 3, 2, 12, true},
        {"new-line names beyond the considered count", 10, 10, 2, 2, 10, false},
        {"everything accounted for", 10, 10, 0, 0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsFixture fx;
        ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
        QStringList newline;
        for (int i = 0; i < c.newline; ++i) newline << QStringLiteral("/home/alice/bad\nname%1").arg(i);
        const QString listPath = fx.sandbox().tablePath("FilePathForNewineFilesList").replace("%@", "ann");
        QDir().mkpath(QFileInfo(listPath).absolutePath());
        cx::platform::Plist::writeFile(listPath, QVariantMap{{"OnlineNewlineFilesList", newline},
                                                             {"LocalNewlineFilesList", QVariantList{"/x"}}});
        CaldrixCoreOperationManager m;
        ErrorSink sink;
        m.controllerDelegate = &sink;
        m.userObject()->setUserName("ann");
        m.operationData()->setOperationType(0);
        m.operationData()->setOperationDetailedType(0);
        m.inputFileCreatedAtIndex(0, quint64(c.considered), 100);
        for (int i = 0; i < c.success; ++i) {
            CaldrixCoreOperationProgressModel r;
            r.filename = QStringLiteral("/f%1").arg(i);
            r.filesize = QVariant::fromValue<quint64>(10);
            r.percentageStr = "100";
            CaldrixEngineDetails d;
            d.syncFile = false;
            m.engineDidRecieveProgressForFileDatawithEngineDetails(r, d);
        }
        m.checkForFailureCountMismatch();
        const CaldrixCoreOperationStatsModel s = m.stats();
        EXPECT_EQ(s.fileCountFailureForEngine, c.failure);
        EXPECT_EQ(s.fileCountConsideredForEngine, c.consideredAfter);
        EXPECT_EQ(s.didFailureCountMismatchOccur, c.mismatch);
        EXPECT_EQ(sink.errors.size(), c.newline) << "one record per new-line name";
        // The online list stays; the local one is emptied.
        const QVariantMap after = cx::platform::Plist::readDictionary(listPath);
        EXPECT_EQ(after.value("OnlineNewlineFilesList").toList().size(), c.newline);
        EXPECT_TRUE(after.value("LocalNewlineFilesList").toList().isEmpty());
    }
}

TEST(Statistics, FirstCriticalErrorKeepsItsTextAndLaterOnesChangeNothing) {
    CaldrixCoreOperationManager m;
    ErrorSink sink;
    m.controllerDelegate = &sink;
    CaldrixOperationErrorDataModel first, second;
    first.setFailureType(1);
    first.erroCodeAndDescriptionForCriticalError("@ERROR: account has been blocked");
    second.setFailureType(1);
    second.erroCodeAndDescriptionForCriticalError("@ERROR: password mismatch");
    m.engineDidReceiveErrorForFileDatawithEngineDetails(first, {});
    m.engineDidReceiveErrorForFileDatawithEngineDetails(second, {});
    m.stopBackupAsEngineExceededRetryLimit();
    EXPECT_EQ(m.operationData()->operationCurrentState(), EOperationTerminated);
    EXPECT_EQ(m.errorDataModel().errorCode(), 1006);
    EXPECT_EQ(m.operationData()->operationErrorCode(), 1006);
}

TEST(Statistics, SkipsAreTakenFromTheConsideredCountOnlyOnceTheListsAreWritten) {
    CaldrixCoreOperationManager m;
    ErrorSink sink;
    m.controllerDelegate = &sink;
    m.inputFileCreatedAtIndex(0, 5, 50);
    CaldrixOperationErrorDataModel skip;
    skip.setFailureType(3);
    skip.setErrorDescription("Reason : File / Folder does not exist");
    m.engineDidReceiveErrorForFileDatawithEngineDetails(skip, {});
    EXPECT_EQ(m.stats().fileCountConsideredForEngine, 5u);
    m.operationData()->setEngineFileCreationState(EFileCreationCompleted);
    m.adjustConsideredFilesCount();
    EXPECT_EQ(m.stats().fileCountConsideredForEngine, 4u);
    EXPECT_EQ(m.skipCount(), 0u);
}

TEST(Progress, FiguresAreRealAndNeverShowADoneFileTooEarly) {
    CaldrixCoreOperationProgressManager p;
    CaldrixCoreOperationStatsModel s;
    s.totalBackedUpFileSizeForEngine = 1000;
    s.fileCountConsideredForEngine = 3;
    CaldrixCoreOperationProgressModel r;
    r.filename = "/a";
    r.transferSpeed = "0.00kB/s";  // nothing moved yet
    r.totalBytesTransferred = 995;
    p.showProgressDetailsForBackedUpData(r, s, 1);
    EXPECT_EQ(p.progressDetailsForOperation().value("percentage").toString(), "99");
    r.totalBytesTransferred = 1000;
    p.showProgressDetailsForBackedUpData(r, s, 1);
    QVariantMap d = p.progressDetailsForOperation();
    EXPECT_EQ(d.value("percentage").toString(), "100");
    EXPECT_EQ(d.value("RemoteCumulativeSize").toString(), "1000");
    // The shown speed is measured, not invented.
    EXPECT_NE(d.value("speed").toString(), "0.00kB/s");
    EXPECT_TRUE(d.value("speed").toString().endsWith("B/s") || d.value("speed").toString() == "--");
    // More done than considered never wraps around.
    s.fileCountSuccessForEngine = 5;
    p.showProgressDetailsForBackedUpData(r, s, 1);
    EXPECT_EQ(p.progressDetailsForOperation().value("dedupRemainingFiles").toString(), "0");
    // No bytes done: the estimate is unknown rather than made up.
    CaldrixCoreOperationProgressManager q;
    EXPECT_EQ(q.calculateEstimatedTimetimeTakentransferredSize(1000, 10, 0), -1);
    EXPECT_EQ(q.calculateEstimatedTimetimeTakentransferredSize(1000, 10, 1000), 10);
    CaldrixCoreOperationProgressModel none;
    q.showProgressDetailsForBackedUpData(none, s, 1);
    EXPECT_TRUE(q.progressDetailsForOperation().isEmpty()) << "no file name, no dictionary";
}

// Per-file details are assembled only when a message can go out; a sent file
// otherwise gets the texts of its log line alone. The counts stay exact either way.
TEST(Progress, InSyncFilesAreCountedWithoutAMessageEach) {
    struct Sink : ErrorSink {
        bool due = false;
        QList<QVariantMap> handedOn;
        bool isProgressMessageDue() override { return due; }
        void operationDidReceiveSuccessFileData(const QVariantMap& m) override { handedOn << m; }
    };
    CaldrixCoreOperationManager m;
    Sink sink;
    m.controllerDelegate = &sink;
    auto line = [&](int i, bool sync, const char* per = "100") {
        CaldrixCoreOperationProgressModel r;
        r.filename = QStringLiteral("/f%1").arg(i);
        r.filesize = QVariant::fromValue<quint64>(10);
        r.percentageStr = per;
        r.fileTransferedStatus = "Done";
        r.tansferMode = sync ? "[Sync File]" : "[Full backup]";
        CaldrixEngineDetails d;
        d.engineNumber = 1;
        d.syncFile = sync;
        m.engineDidRecieveProgressForFileDatawithEngineDetails(r, d);
    };
    for (int i = 0; i < 1000; ++i) line(i, true);
    EXPECT_TRUE(sink.handedOn.isEmpty()) << "no message due, nothing to log";
    for (int i = 0; i < 3; ++i) line(1000 + i, false);
    ASSERT_EQ(sink.handedOn.size(), 3) << "every sent file reaches the log";
    EXPECT_EQ(sink.handedOn.last().value("filename").toString(), "/f1002");
    EXPECT_EQ(sink.handedOn.last().value("tansferMode").toString(), "[Full backup]");
    EXPECT_EQ(sink.handedOn.last().value("filesize").toString(), "10 bytes");
    EXPECT_FALSE(sink.handedOn.last().contains("dedupCompletedFiles")) << "figures are worked out only for a message";
    EXPECT_EQ(m.stats().fileCountSuccessForEngine, 3u);
    sink.due = true;
    line(2000, true);
    ASSERT_EQ(sink.handedOn.size(), 4) << "a due message carries the in-sync file";
    EXPECT_EQ(sink.handedOn.last().value("tansferMode").toString(), "[Sync File]");
    EXPECT_EQ(m.stats().fileCountSyncForEngine, 1001u);
    EXPECT_EQ(m.stats().fileCountSuccessForEngine, 3u);
    sink.due = false;
    for (int i = 0; i < 10; ++i) line(3000 + i, true);
    EXPECT_EQ(sink.handedOn.size(), 4);
    EXPECT_EQ(m.getLastProgressDictionary().value("dedupCompletedFiles").toString(), "1014")
        << "a resent progress counts the files not shown yet";
    // Bytes of a file in progress are kept even while no message is due.
    sink.due = false;
    CaldrixCoreOperationProgressModel big;
    big.filename = "/big";
    big.percentageStr = "40";
    big.totalBytesTransferred = 4000;
    CaldrixEngineDetails d;
    d.engineNumber = 2;
    m.engineDidRecieveProgressForFileDatawithEngineDetails(big, d);
    EXPECT_EQ(m.progressManager().enginesCumulativeTransferredBytes(), 4000.0);
}

TEST(Arguments, BackupDictionaryAndEngineList) {
    cx::operations::BackupArgumentInputs in;
    in.operationType = 0;
    in.serverType = 0;
    in.userName = "Ann";
    in.zebServerIP = "srv.example";
    in.port = "--port=443";
    in.encodedPwd = "pw";
    in.destinationForEngine = "MacA";
    in.pathForOperationFolder = "/var/lib/caldrix/ann/Operation/Backup/";
    in.bandwidthThrottleEngineFilePath = "/var/lib/caldrix/ann/Operation/Backup/TvThrottle";
    in.proxyArgument = "--proxy=";
    in.utilityPath = "/usr/lib/caldrix/cx-transfer-utility";
    const QVariantMap d = cx::operations::buildBackupArguments(in);
    EXPECT_EQ(d.value("MUserAtServer").toString(), "ann@srv.example::home/MacA");
    EXPECT_EQ(d.value("MtempPathArgument").toString(), "--temp=/var/lib/caldrix/ann/Operation");
    EXPECT_EQ(d.value("MChkCancelArgument").toString(), "--chk-cancel=/var/lib/caldrix/ann/Operation/Backup/intCancel");
    EXPECT_EQ(d.value("MTimeoutArgument").toString(), "--timeout=900");
    EXPECT_FALSE(d.contains("MProxy"));
    EXPECT_FALSE(d.contains("MSeekIdArgument"));

    cx::operations::EngineListContext ctx;
    const QStringList list = cx::operations::composeEngineArguments(
        d, {"/op/File_0", "/op/OutData_0.txt", "/op/ErrorData_0.txt", "/op/ArgData_0.txt"}, ctx, {}, nullptr);
    ASSERT_GE(list.size(), 6);
    EXPECT_EQ(list[0], in.utilityPath);
    EXPECT_EQ(list[1], "--files-from=/op/File_0");
    EXPECT_EQ(list.last(), "ann@srv.example::home/MacA");
    EXPECT_EQ(list[list.size() - 2], "--port=443");
    EXPECT_EQ(list.count(in.utilityPath), 1);
    const auto cmd = cx::operations::createUTF8CommandArgumentsandCLUPathandArgumentsPath(list.mid(1), list[0], "/op/ArgData_0.txt");
    // Path, the two credential options (an empty key is dropped by the runner), the argument file.
    EXPECT_EQ(cmd.commandLine,
              QStringList({in.utilityPath, "--password-file=pw", "--pvt-key=", "--utf8-cmd=/op/ArgData_0.txt"}));
    for (const QString& a : cmd.fileArguments) EXPECT_FALSE(a.startsWith("--password-file=") || a.startsWith("--pvt-key="));

    // Rsync-kind limits and the local destination.
    EXPECT_EQ(cx::operations::bandwidthLimitArgument("100"), "--bwlimit=32765");
    EXPECT_EQ(cx::operations::bandwidthLimitArgument("50"), "--bwlimit=16383");
    in.operationType = 1;
    in.isDefaultKeyAccount = true;
    in.destinationForEngine = "/media/ann/Disk";
    const QVariantMap local = cx::operations::buildBackupArguments(in);
    EXPECT_EQ(local.value("MNoAuthArgument").toString(), "--def-local=1");
    EXPECT_FALSE(local.contains("MTimeoutArgument"));
    EXPECT_FALSE(local.contains("MChkCancelArgument"));
    EXPECT_EQ(local.value("MPortableDestinationArgument").toString(), "--portable-dest=/media/ann/Disk/");
}

TEST(Arguments, RestoreListHeadIsTakenOnce) {
    QTemporaryDir dir;
    const QString list = dir.filePath("File_0");
    QFile f(list);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("$$$$$$$$$$$$$$###############\n/Users/a/x.txt\n/Users/a/y.txt");
    f.close();
    const auto head = cx::operations::consumeRestoreListHead(list, 0);
    ASSERT_TRUE(head.valid);
    cx::operations::EngineListContext ctx;
    ctx.operationType = 2;
    ctx.operationDetailedType = 2;
    ctx.userAtServerArgument = "ann@srv::home";
    const QVariantMap d{{"MCluPath", "/u"}, {"MPortArgument", "--port=443"}, {"MRelativeArgument", "--relative"},
                        {"MRestoreLocation", "/home/alice/R"}, {"MUserAtServer", "ann@srv::home"}};
    const QStringList args = cx::operations::composeEngineArguments(d, {list, "o", "e", "a"}, ctx, head, nullptr);
    EXPECT_EQ(args.last(), "/home/alice/R");
    EXPECT_EQ(args[args.size() - 2], "ann@srv::home//");
    EXPECT_TRUE(args.contains("--no-relative"));
    EXPECT_FALSE(args.contains("--relative"));
    QFile r(list);
    ASSERT_TRUE(r.open(QIODevice::ReadOnly));
    EXPECT_EQ(r.readAll(), "/Users/a/x.txt\n/Users/a/y.txt") << "the paths themselves stay";
}

namespace {
struct RunnerOwner : CaldrixCoreOperationProcessLibProtocol {
    QString out, err;
    int finished = 0;
    void taskDidReceiveDataforEngine(const QString& t, CaldrixCoreOperationProcessLib*) override { out += t; }
    void taskDidReceiveErrorforEngine(const QString& t, CaldrixCoreOperationProcessLib*) override { err += t; }
    void taskDidFinishedForEngine(CaldrixCoreOperationProcessLib*) override { ++finished; }
    bool taskCancelledDuringExecution() override { return false; }
};
}  // namespace

TEST(Runner, WholeLinesAnEmptyEnvironmentAndAMissingProgram) {
    cx::test::FastClock clock(20);
    cx::platform::Clock::setInstance(&clock);
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    const QString script = dir.filePath("child.sh");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Split UTF-8 across writes, a Mac Roman line, an error cut mid-line, no final line end.
    f.write("#!/bin/sh\nO=\"$1\"; E=\"$2\"\n"
            "printf 'a\\303' >> \"$O\"; sleep 0.2; printf '\\251 one\\n' >> \"$O\"\n"
            "printf 'caf\\216\\n' >> \"$O\"\n"
            "printf 'home=%s\\n' \"${HOME:-none}\" >> \"$O\"\n"
            "printf 'cxzeb: failed to conn' >> \"$E\"; sleep 0.2; printf 'ect: Network is unreachable\\n' >> \"$E\"\n"
            "printf 'last without end' >> \"$O\"\nexit 3\n");
    f.close();
    ::chmod(QFile::encodeName(script).constData(), 0755);
    RunnerOwner owner;
    CaldrixCoreOperationProcessLib runner(&owner);
    runner.setArguments({script, dir.filePath("out"), dir.filePath("err")});
    runner.setOutDataFilePath(dir.filePath("out"));
    runner.setErrorDataFilePath(dir.filePath("err"));
    runner.startProcess();
    EXPECT_EQ(owner.finished, 1);
    EXPECT_EQ(owner.out, QString::fromUtf8("a\u00e9 one\ncaf\u00e9\nhome=none\nlast without end\n"));
    EXPECT_EQ(owner.err, "cxzeb: failed to connect: Network is unreachable\n");
    EXPECT_EQ(runner.terminationStatus(), 3);
    EXPECT_TRUE(runner.exitedAbnormally());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out"))) << "run files are removed";

    RunnerOwner missing;
    CaldrixCoreOperationProcessLib none(&missing);
    none.setArguments({dir.filePath("no-such-program")});
    none.startProcess();
    EXPECT_EQ(missing.finished, 1);
    EXPECT_TRUE(missing.err.startsWith("cxzeb: cannot start utility: "));
    EXPECT_FALSE(none.startError().isEmpty());
    cx::platform::Clock::setInstance(nullptr);
}

namespace {
struct ParserEngine : CaldrixOutputParserEngine {
    QList<std::pair<CaldrixCoreOperationProgressModel, std::optional<bool>>> got;
    QStringList nonRegular;
    QSet<QString> done;
    int engineOperationType() const override { return 0; }
    long engineNumber() const override { return 1; }
    bool containsFileInBackupList(const QString& p) const override { return done.contains(p); }
    bool containsFileInSyncList(const QString&) const override { return false; }
    void parserDidReceiveProgressForFileData(const CaldrixCoreOperationProgressModel& r, std::optional<bool> s) override {
        got.append({r, s});
    }
    void addSkippingNonRegularFile(const QString& l) override { nonRegular << l; }
};
}  // namespace

TEST(OutputParser, RecordsSyncDecisionsAndSkippedRuns) {
    ParserEngine e;
    CaldrixCoreOperationOutputParserController p;
    p.setOpDelegate(&e);
    p.parseOutputForEngine(
        "<item offset=\"5\" size=\"5\" tottrf_sz=\"5\" tot_sz=\"9\" cum_size=\"0\" per=\"100\" pct=\"100%\" rate_trf=\"1.00kB/s\" "
        "remain_time=\"00:00:00\" trf_type=\"FULL\" fname=\"home/alice/a &amp; b.txt\" file_ver=\"1\"/>\n"
        "<item offset=\"0\" size=\"4\" tottrf_sz=\"5\" tot_sz=\"9\" cum_size=\"4\" per=\"100\" pct=\"100%\" rate_trf=\"1.00kB/s\" "
        "remain_time=\"00:00:00\" trf_type=\"FILE IN SYNC\" fname=\"home/alice/c.txt\" file_ver=\"1\"/>\n"
        "<item offset=\"1\" size=\"9000000\" tottrf_sz=\"6\" tot_sz=\"9\" cum_size=\"4\" per=\"10\" pct=\"10%\" "
        "rate_trf=\"1.00kB/s\" remain_time=\"00:00:09\" trf_type=\"FULL\" fname=\"home/alice/big\" file_ver=\"1\"/>\n"
        "skipping non-regular file \"home/alice/fifo\"\n");
    ASSERT_EQ(e.got.size(), 3);
    EXPECT_EQ(e.got[0].first.filename, "/home/alice/a & b.txt");
    EXPECT_EQ(e.got[0].second, std::optional<bool>(false));
    EXPECT_EQ(e.got[0].first.tansferMode, "[Full backup]");
    EXPECT_EQ(e.got[1].second, std::optional<bool>(true));
    EXPECT_EQ(e.got[1].first.tansferMode, "[Sync File]");
    EXPECT_FALSE(e.got[2].second.has_value()) << "an unfinished file decides nothing";
    EXPECT_EQ(e.got[2].first.fileTransferedStatus, "Inprogress");
    EXPECT_EQ(e.nonRegular, QStringList{"skipping non-regular file \"home/alice/fifo\""});
    // A retried run does not count a file the earlier run reported.
    e.got.clear();
    e.done.insert("home/alice/c.txt");
    p.setShouldSkipAlreadyProcessedPath(true);
    p.parseOutputForEngine("<item offset=\"0\" size=\"4\" tottrf_sz=\"0\" tot_sz=\"4\" cum_size=\"4\" per=\"100\" pct=\"100%\" "
                           "rate_trf=\"0.00kB/s\" remain_time=\"00:00:00\" trf_type=\"FILE IN SYNC\" fname=\"home/alice/c.txt\" "
                           "file_ver=\"1\"/>\n");
    EXPECT_TRUE(e.got.isEmpty());
}

// Element lines are read from views into the line, bracketed columns through the
// record; both must give the same progress record, entities decoded, numbers read.
TEST(OutputParser, ElementAndColumnLinesGiveTheSameRecord) {
    struct Case {
        const char* name;
        QString element, columns;
        quint64 size;
        double transferred;
        const char* speed;
        const char* percentage;
        std::optional<bool> sync;
    };
    const Case cases[] = {
        {"sent file, padded numbers and speed",
         "<item offset=\"7\" size=\" 1048576\" tottrf_sz=\"2097152 \" tot_sz=\"9\" cum_size=\"0\" per=\"100\" "
         "rate_trf=\" 1.00MB/s \" remain_time=\"00:00:00\" trf_type=\"FULL\" fname=\"home/a &amp; b.txt\"/>",
         "[7][ 1048576][2097152 ][9][0][100][ 1.00MB/s ][00:00:00][FULL][home/a & b.txt]", 1048576, 2097152, "1.00MB/s",
         "100", false},
        {"in sync in lower case, a count the digits path does not take",
         "<item offset=\"0\" size=\"12\" tottrf_sz=\"1.5e3\" tot_sz=\"9\" cum_size=\"0\" per=\" 100 \" "
         "rate_trf=\"0.00kB/s\" remain_time=\"00:00:00\" trf_type=\"file in sync\" fname=\"home/c]d.txt\"/>",
         "[0][12][1.5e3][9][0][ 100 ][0.00kB/s][00:00:00][file in sync][home/c]d.txt]", 12, 1500, "0.00kB/s", "100", true},
        {"unfinished file",
         "<item offset=\"1\" size=\"90\" tottrf_sz=\"6\" tot_sz=\"9\" cum_size=\"4\" per=\"10\" rate_trf=\"1kB/s\" "
         "remain_time=\"00:00:09\" trf_type=\"INCREMENTAL\" fname=\"home/big\"/>",
         "[1][90][6][9][4][10][1kB/s][00:00:09][INCREMENTAL][home/big]", 90, 6, "1kB/s", "10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaldrixCoreOperationProgressModel fromElement, fromColumns;
        std::optional<bool> syncElement, syncColumns;
        ASSERT_TRUE(CaldrixCoreOperationOutputParserController::recordFromLine(c.element, 0, &fromElement, &syncElement));
        ASSERT_TRUE(CaldrixCoreOperationOutputParserController::recordFromLine(c.columns, 0, &fromColumns, &syncColumns));
        for (const auto* r : {&fromElement, &fromColumns}) {
            EXPECT_EQ(r->fileSizeBytes(), c.size);
            EXPECT_EQ(r->totalBytesTransferred, c.transferred);
            EXPECT_EQ(r->transferSpeed, c.speed);
            EXPECT_EQ(r->percentageStr, c.percentage);
            EXPECT_TRUE(r->filename.startsWith(u'/'));
            EXPECT_EQ(r->filename.mid(1), r->transferedFilePath);
        }
        EXPECT_EQ(fromElement.transferedFilePath, fromColumns.transferedFilePath);
        EXPECT_EQ(fromElement.tansferMode, fromColumns.tansferMode);
        EXPECT_EQ(fromElement.totalQuotaSize, fromColumns.totalQuotaSize);
        EXPECT_EQ(syncElement, c.sync);
        EXPECT_EQ(syncColumns, c.sync);
    }
    // Not a file's line: no record.
    CaldrixCoreOperationProgressModel r;
    std::optional<bool> sync;
    for (const char* line : {"<item size=\"1\" per=\"100\"/>", "<item fname=\"(null)\" per=\"100\"/>",
                             "<item fname=\"\" per=\"100\"/>", "<item fname=\"a\" per=\"100\"", "plain text", "<"})
        EXPECT_FALSE(CaldrixCoreOperationOutputParserController::recordFromLine(QString::fromLatin1(line), 0, &r, &sync))
            << line;
    // A repeated attribute: the last one counts, as in the record.
    ASSERT_TRUE(CaldrixCoreOperationOutputParserController::recordFromLine(
        QStringLiteral("<item fname=\"a\" fname=\"b\" size=\"1\" per=\"100\" trf_type=\"FULL\"/>"), 2, &r, &sync));
    EXPECT_EQ(r.transferedFilePath, "b");
    EXPECT_EQ(r.filename, "b") << "a restore keeps the path as printed";
    EXPECT_EQ(r.tansferMode, "[Full restore]");
}

// A proxy option with a password reaches the utility only through an argument
// file; credential files stay on the command line; a proxy without one stays too.
TEST(Runner, AProxyPasswordNeverReachesTheCommandLine) {
    cx::test::FastClock clock(20);
    cx::platform::Clock::setInstance(&clock);
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    const QString out = dir.filePath("out");
    const QString script = dir.filePath("child.sh");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >> '" + out + "'\n"
             "case \"$a\" in --utf8-cmd=*) F=\"${a#--utf8-cmd=}\"; printf 'mode:%s\\n' \"$(stat -c %a \"$F\")\" >> '" + out + "';"
             " cat \"$F\" >> '" + out + "'; printf '\\n' >> '" + out + "';; esac; done\n").toUtf8());
    f.close();
    ::chmod(QFile::encodeName(script).constData(), 0755);
    auto run = [&](const QStringList& args) {
        RunnerOwner owner;
        CaldrixCoreOperationProcessLib runner(&owner);
        runner.setArguments(QStringList{script} + args);
        runner.setOutDataFilePath(out);
        runner.setErrorDataFilePath(dir.filePath("err"));
        runner.startProcess();
        return owner.out;
    };
    const QString text = run({"--password-file=pw-value", "--proxy=u:p@ss:w@h:8080", "x y", "/dest/"});
    EXPECT_FALSE(text.contains("arg:--proxy")) << text.toStdString();
    EXPECT_TRUE(text.contains("arg:--password-file=/")) << text.toStdString();
    EXPECT_FALSE(text.contains("pw-value"));
    EXPECT_TRUE(text.contains("mode:600\n--proxy=u:p@ss:w@h:8080\nx y\n/dest/\n")) << text.toStdString();

    const QString plain = run({"--proxy=:@h:8080", "x"});
    EXPECT_TRUE(plain.contains("arg:--proxy=:@h:8080\narg:x\n")) << plain.toStdString();
    EXPECT_FALSE(plain.contains("--utf8-cmd"));
    cx::platform::Clock::setInstance(nullptr);
}
