// The utility's canonical error texts against every classifier that reads them.
#include <gtest/gtest.h>

#include <QVariantMap>
#include <vector>

#include "common/platform/Clock.h"
#include "common/transfer/CaldrixOperationErrorDataModel.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/transfer/CaldrixCoreOperationErrorParserController.h"

namespace {

using M = CaldrixOperationErrorDataModel;

struct Engine : CaldrixErrorParserEngine {
    std::vector<M> records;
    qint64 permission = 0;
    std::vector<QVariantList> batches;
    void errorParserDidReceiveErrorForFileData(M* r) override { records.push_back(*r); }
    qint64 filePermissionError() const override { return permission; }
    void setFilePermissionError(qint64 v) override { permission = v; }
    void willSendToCollectLinkFailedDetails(const QVariantList& l) override { batches.push_back(l); }
};

struct Row {
    const char* id;
    QString line;
    int failureType;  // class of the pipeline classifier; 0 = not reported
    qint64 code;
    QString description;  // prefix
    QString file;
    bool runnerRetries;  // the file-following runner reruns on it
};

}  // namespace

TEST(ErrorClassifier, CanonicalTextsOfTheUtility) {
    cx::platform::FakeClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
    cx::platform::Clock::setInstance(&clock);
    const std::vector<Row> rows = {
        {"E1", "cxzeb: getaddrinfo: srv: nodename nor servname provided, or not known", 2, 0,
         "Reason: nodename nor servname provided, or not known", "", true},
        {"E2", "cxzeb: failed to connect to srv port 443: Network is unreachable", 2, 0, "Reason: Network is unreachable",
         "", true},
        // A retry text, not one of the network texts: no reason.
        {"E3", "cxzeb: failed to connect to srv port 443: Connection refused", 2, 0, "", "", false},
        {"E4", "cxzeb: io timeout after 900 seconds -- exiting", 2, 0, "", "", true},
        {"E5", "cxzeb: connection reset: software caused connection abort", 2, 0, "", "", false},
        {"E6", "@ERROR: account has been cancelled", 1, 1001, "Reason: Account has been cancelled.", "", false},
        {"E7", "@ERROR: account has been expired", 1, 1001, "Reason: Account has been expired.", "", false},
        {"E8", "@ERROR: account has been blocked", 1, 1006, "Reason: Account has been blocked.", "", false},
        {"E9", "@ERROR: account is under maintenance", 1, 1004, "Reason: Account is under maintenance.", "", false},
        {"E10", "@ERROR: password mismatch", 1, 1005, "Reason: Username or password mismatch.", "", false},
        {"E11", "@ERROR: AUTHENTICATION FAILED: encryption verification failed", 1, 1008,
         "Reason: Encryption verification failed.", "", false},
        {"E12", "@ERROR: AUTHENTICATION FAILED: PRIVATE ENCRYPTION KEY IS REQUIRED (encryption verification failed)", 1,
         1008, "Reason: Encryption verification failed.", "", false},
        {"E13", "@ERROR: user information not found", 1, 1013, "Reason: User information not found.", "", false},
        {"E14", "@ERROR: unauthorized user", 1, 1011, "Reason: Unauthorized user.", "", false},
        {"E15", "@ERROR: Invalid device id", 1, 1007, "Reason: Failed to get the device information.", "", false},
        {"E16", "@ERROR: Unable to proceed as device is deleted/removed.", 1, 1014,
         "Reason: Device deleted or removed from account.", "", false},
        {"E17", "cxzeb error: some files could not be transferred due to quota over limit", 1, 1009,
         "Reason: Quota exceeded.", "", false},
        {"E18", "[skipped-over limit] [/Users/a/big.iso]", 1, 1009, "Reason: Quota exceeded.", "", false},
        {"E19", "IOERROR [/Users/a/gone.txt] (in tarvex), Reason: No such file or directory", 3, 3001,
         "Reason : File / Folder does not exist", "/Users/a/gone.txt", false},
        {"E20", "IOERROR [/Users/a/locked] (in tarvex), Reason: Permission denied", 4, 0, "Reason: permission denied",
         "/Users/a/locked", false},
        {"E20p", "IOERROR [/Users/a/x] (in tarvex), Reason: Operation not permitted", 4, 0,
         "Reason: Missing permission", "/Users/a/x", false},
        {"E21", "IOERROR [/a/very-long] (in tarvex), Reason: File name too long", 4, 0, "Reason: File path too long",
         "/a/very-long", false},
        {"E22", "WARNING: Docs/a.txt failed verification -- update retained (will try again).", 4, 1012,
         "Reason: File is being used by another process or file cannot be read", "Docs/a.txt", false},
        {"E23", "cxzeb: mkdir \"/restore/x\" failed: No such file or directory", 3, 3001,
         "Reason : File / Folder does not exist", "/restore/x", false},
        {"E24", "cxzeb: write failed on [/restore/a b.txt]: No space left on device", 5, 1010,
         "Error Info: [03-05-2024 14:07:09] [/restore/a b.txt] Reason: Not enough free space on device.",
         "/restore/a b.txt", false},
        {"E25", "cxzeb: error in file write for [/restore/f]", 5, 1016,
         "Error Info: [03-05-2024 14:07:09] [/restore/f] Reason: Error Occurred while writing the file.", "/restore/f",
         false},
        {"E26", "WARNING RTO: [/Users/a/f.txt] exists at the original location and was not overwritten", 3, 0,
         "WARNING RTO:", "/Users/a/f.txt", false},
        {"E27", "cxzeb: cancelled by request (received SIGINT, SIGTERM, or SIGHUP)", 0, 0, "", "", false},
        {"E28", "cxzeb: syntax or usage error: unknown option --frob", 4, 0,
         "Reason : Command compatibility issue with syntax error.", "", false},
        {"E29", "@ERROR: unable to process the request", 2, 0, "Reason: Unable to process the request", "", false},
        {"E30", "@ERROR: protocol version mismatch", 1, 1003, "Reason: Protocol version mismatch.", "", false},
        {"mixed case", "@error: ACCOUNT HAS BEEN EXPIRED", 1, 1001, "Reason: Account has been expired.", "", false},
        {"two phrases, first row wins", "password mismatch; account has been blocked", 1, 1005,
         "Reason: Username or password mismatch.", "", false},
        {"verification without the retained phrase", "WARNING: a failed verification", 4, 0,
         "Reason: File is being used", "a", false},
        {"DNS and network in one text", "cxzeb: getaddrinfo: h: x\nNetwork is down", 2, 0, "Reason: nodename", "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        Engine e;
        CaldrixCoreOperationErrorParserController c;
        c.setOpDelegate(&e);
        c.parseErrorString(r.line, 0);
        if (r.failureType == 0) {
            EXPECT_TRUE(e.records.empty());
        } else {
            ASSERT_GE(e.records.size(), 1u);
            const M& m = e.records.front();
            EXPECT_EQ(m.FailureType(), r.failureType);
            EXPECT_EQ(m.errorCode(), r.code);
            if (r.description.isEmpty()) EXPECT_TRUE(m.errorDescription().isEmpty()) << m.errorDescription().toStdString();
            else EXPECT_TRUE(m.errorDescription().startsWith(r.description)) << m.errorDescription().toStdString();
            EXPECT_EQ(m.errorFileName(), r.file);
        }
        EXPECT_EQ(cx::transfer::isDNSError(r.line) || cx::transfer::handleNetworkErrors(r.line), r.runnerRetries);
    }
    cx::platform::Clock::setInstance(nullptr);
}

TEST(ErrorClassifier, ExitStatusPermissionCountAndRecordReuse) {
    Engine e;
    CaldrixCoreOperationErrorParserController c;
    c.setOpDelegate(&e);
    c.parseErrorString("something odd happened", 0);
    EXPECT_TRUE(e.records.empty());
    c.parseErrorString("something odd happened", 12);
    ASSERT_EQ(e.records.size(), 1u);
    EXPECT_EQ(e.records[0].FailureType(), 2);
    EXPECT_TRUE(e.records[0].errorDescription().isEmpty());
    // A per-file text among it: no retry for the whole run.
    e.records.clear();
    c.parseErrorString("odd\nIOERROR [/a] (in tarvex), Reason: Operation not permitted\n"
                       "IOERROR [/b] (in tarvex), Reason: operation not permitted\n@ERROR: password mismatch\n",
                       12);
    ASSERT_EQ(e.records.size(), 3u);
    EXPECT_EQ(e.permission, 2);
    EXPECT_EQ(e.records[2].FailureType(), 1);
    EXPECT_TRUE(e.records[2].errorFileName().isEmpty()) << "no file of the line before";
    EXPECT_EQ(e.records[2].specialErrorCase(), 0);
    c.setShouldStopParsing(true);
    c.parseErrorString("@ERROR: password mismatch", 0);
    EXPECT_EQ(e.records.size(), 3u);
}

TEST(ErrorClassifier, TablesOfSyncCheckSearchAndAbort) {
    struct T {
        const char* text;
        int syncType;
        int searchType;
        QString searchDescription;
    };
    const std::vector<T> rows = {
        {"@ERROR: Invalid device id", 1, 1, "Reason: Failed to get the device information."},
        {"@ERROR: account has been cancelled", 1, 0, ""},
        {"cxzeb: getaddrinfo: h: nodename", 2, 0, "Reason: nodename nor servname provided, or not known"},
        {"Connection TIMED out", 0, 0, "Reason: Network is unreachable"},
        {"cxzeb: failed to connect: Connection refused", 0, 0, "Reason: Connection refused"},
        {"nothing known", 0, 0, ""},
    };
    for (const T& t : rows) {
        SCOPED_TRACE(t.text);
        M sync, search;
        sync.errorDescriptionForSyncCheckErrors(t.text);
        search.errorDescriptionForSearchFailureErrors(t.text);
        EXPECT_EQ(sync.FailureType(), t.syncType);
        EXPECT_EQ(search.FailureType(), t.searchType);
        EXPECT_EQ(search.errorDescription(), t.searchDescription);
    }
    M m;
    EXPECT_EQ(m.getErrorDescriptionforAbortError(), "");
    m.setErrorCode(1010);
    EXPECT_EQ(m.getErrorDescriptionforAbortError(), "Reason: Not enough free space on device.");
    EXPECT_TRUE(M::updateVerificationFailed("failed verification -- update retained (will try again)").size() > 0);
    EXPECT_TRUE(M::updateVerificationFailed("FAILED VERIFICATION -- UPDATE RETAINED (WILL TRY AGAIN)").isNull());
    // The universal classifier answers retry for what the restore search retries.
    CaldrixUniversalErrorParserController u;
    auto r = u.parseErrorWithOutput("cxzeb: failed to connect to h port 443: connection refused");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FailureType(), 2);
    EXPECT_FALSE(u.parseErrorWithOutput("receiving file list ... "));
}

TEST(ErrorClassifier, FailedLinksGoOutInBatches) {
    Engine e;
    CaldrixCoreOperationErrorParserController c;
    c.setOpDelegate(&e);
    QString text;
    for (int i = 0; i < 4001; ++i)
        text += QStringLiteral("<item fname=\"/Users/a:b/f%1.txt:abc$1700000000$0000042$1$2$3\" status=\"DEDUP FAILED\"/>\n")
                    .arg(i);
    text += "<item fname=\"/ok\" status=\"SUCCESS\"/>\n";
    c.parseLinkErrorString(text, 0);
    ASSERT_EQ(e.batches.size(), 1u);
    EXPECT_EQ(e.batches[0].size(), 4000);
    const QVariantMap first = e.batches[0][0].toMap();
    EXPECT_EQ(first.value("FILE_PATH").toString(), "/Users/a:b/f0.txt");  // a path may hold ":"
    EXPECT_EQ(first.value("CHECKSUM_VALUE").toString(), "abc");
    EXPECT_EQ(first.value("FILE_SIZE").toLongLong(), 42);
    EXPECT_EQ(first.value("CHECKSUM_FULLPATHSEEKID").toString(), "3");
    EXPECT_EQ(first.value("BACKUP_STATUS").toString(), "1");
    EXPECT_EQ(first.value("CHECKSUM_FILELMD").toString(),
              QDateTime::fromSecsSinceEpoch(1700000000).toString("MM-dd-yyyy HH:mm:ss"));
    EXPECT_EQ(c.pendingLinkFailures(), 1);
    c.completePendingLinkFilesFailedDetails();
    ASSERT_EQ(e.batches.size(), 2u);
    EXPECT_EQ(e.batches[1].size(), 1);
    EXPECT_TRUE(e.records.empty());
}
