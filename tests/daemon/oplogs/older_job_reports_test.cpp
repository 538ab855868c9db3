// The older jobs' end-of-job services: the status push against the maker-server
// stand-in (over TLS, the item kept when the push fails), the session-upload
// record and the file-count summary.
#include "daemon/foundation/TransportCoding.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <atomic>

#include "common/platform/AtomicFile.h"
#include "daemon/oplogs/OlderJobReports.h"
#include "daemon/oplogs/RemoteStatusPush.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::oplogs::StatusPushChannel;
using cx::operations::OlderJobReport;

namespace {

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

OlderJobReport report(const QString& status) {
    OlderJobReport r;
    r.user = "Ann";
    r.profile = "alice";
    r.status = status;
    r.opType = "Backup";
    r.computerFolder = "/Desk_MAC";
    r.startTime = "12-17-2026 10:00:00";
    r.sessionFile = "/home/alice/Logs/Backup/Dec-17-2026-10-00-00";
    r.considered = 100;
    r.present = 4;
    r.succeeded = 90;
    r.failed = 6;
    r.bytes = 2048;
    return r;
}

}  // namespace

class OlderStatusPush : public cx::test::WebFixture {
protected:
    StatusPushChannel channel() const {
        // The channel keeps the server time in the transport coding.
        return {QStringLiteral("127.0.0.1:%1").arg(server->port()), "m1d", cx::foundation::encodePerRequirement("1734430000")};
    }
    QString lastStatus() const { return box.root + "/app/LastBackupStatus"; }
    // Pushes and waits for the worker to end; the result of `done`.
    bool push(int status, const StatusPushChannel& ch) {
        std::atomic<int> result{-1};
        cx::oplogs::pushBackupStatus(ch, "Ann", "alice", status, lastStatus(), [&](bool ok) { result = ok ? 1 : 0; });
        EXPECT_TRUE(waitFor([&] { return result >= 0; }));
        return result == 1;
    }
};

TEST_F(OlderStatusPush, TheServerGetsTheChannelNameStatusAndItem) {
    cx::platform::writeFileAtomically(lastStatus(), "old", 0600);
    ASSERT_TRUE(push(1, channel()));
    ASSERT_EQ(server->requestCount("/push"), 1);
    const auto r = server->requests().last();
    EXPECT_EQ(r.method, "GET");
    const QUrlQuery q(r.query);
    // Values travel in the transport coding the channel uses.
    EXPECT_EQ(cx::foundation::decodePerRequirement(q.queryItemValue("cname", QUrl::FullyDecoded)), "annm1dalice_bkpstatus");
    EXPECT_EQ(cx::foundation::decodePerRequirement(q.queryItemValue("content", QUrl::FullyDecoded)), "<item inprogress=\"0\" status=\"1\" time=\"1734430000\"/>");
    EXPECT_EQ(cx::foundation::decodePerRequirement(q.queryItemValue("st", QUrl::FullyDecoded)), "1734430000");
    EXPECT_EQ(q.queryItemValue("con"), "1");
    EXPECT_EQ(q.queryItemValue("ps"), "1");
    // A push that went through leaves no item behind, not even an older one.
    EXPECT_FALSE(QFile::exists(lastStatus()));
}

TEST_F(OlderStatusPush, AFailedOrEmptyPushKeepsItsItem) {
    const QByteArray item = "<item inprogress=\"0\" status=\"2\" time=\"1734430000\"/>";
    struct Case {
        const char* name;
        std::function<StatusPushChannel()> setUp;
    } cases[] = {
        {"empty reply", [&] { server->setPushReply(""); return channel(); }},
        {"server error", [&] { server->setPushReply("OK"); server->failNext("/push", 1); return channel(); }},
        {"no server", [&] { return StatusPushChannel{"", "m1d", cx::foundation::encodePerRequirement("1734430000")}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(lastStatus());
        const StatusPushChannel ch = c.setUp();
        EXPECT_FALSE(push(2, ch));
        EXPECT_EQ(readAll(lastStatus()), item);
    }
}

TEST(OlderJobReportTexts, UploadRecordAndFileCounts) {
    const QDateTime now(QDate(2026, 12, 17), QTime(10, 5, 0));
    OlderJobReport r = report("Success*");
    r.sessionFile = "/x/Dec-17-2026]]>";
    const QString record = cx::oplogs::olderSessionUploadRecord(r, "6.7", now);
    EXPECT_TRUE(record.startsWith("<record><DateTime>2026-12-17 10:05:00</DateTime><uname>Ann</uname><status>Success*</status>"));
    EXPECT_TRUE(record.contains("Ref : Username - Ann!!!"));
    EXPECT_TRUE(record.contains("Files considered for backup: 100!!!\n"));
    EXPECT_TRUE(record.contains("Files already present* in your account: 4!!!\n"));
    EXPECT_TRUE(record.contains("Files failed to backup: 6!!!\n"));
    EXPECT_TRUE(record.contains("<optype>Interactive Backup</optype>"));
    // A name holding the CDATA end marker cannot end the section early.
    EXPECT_TRUE(record.contains("<lpath><![CDATA[Dec-17-2026]]]]><![CDATA[>]]></lpath>"));
    EXPECT_TRUE(record.endsWith("</record>        \n"));

    const QVariantMap x = cx::oplogs::olderFileCountInfo(r);
    EXPECT_EQ(x.value("FileCount").toString(), "100");
    EXPECT_EQ(x.value("AlreadyPresent").toString(), "4");
    EXPECT_EQ(x.value("FailureCount").toString(), "6");
    r.present = 0;
    r.failed = 0;
    EXPECT_FALSE(cx::oplogs::olderFileCountInfo(r).contains("AlreadyPresent"));
    EXPECT_FALSE(cx::oplogs::olderFileCountInfo(r).contains("FailureCount"));
    EXPECT_TRUE(cx::oplogs::olderSessionUploadRecord(r, "6.7", now).contains("Files already present in your account: 0!!!\n"));
    r.overQuota = true;
    EXPECT_EQ(cx::oplogs::olderFileCountInfo(r).keys(), QStringList{"opType"});

    const std::pair<const char*, const char*> letters[] = {
        {"Success", "S"}, {"Success*", "S"}, {"Failure", "F"}, {"Cancelled", "C"}, {"--", "C"}};
    for (const auto& [status, letter] : letters) EXPECT_EQ(cx::oplogs::olderDashboardStatusLetter(status), letter) << status;
    EXPECT_EQ(cx::oplogs::olderUploadFolderName("/Desk_MAC"), "Desk");
    EXPECT_EQ(cx::oplogs::olderUploadFolderName("Desk"), "Desk");
}

TEST(OlderJobReportTexts, OnlyASuccessfulOnlineBackupSetsTheSuccessTimeOfTheFailureRecord) {
    QTemporaryDir dir;
    const QDateTime now(QDate(2026, 12, 17), QTime(10, 5, 0));
    const QString path = dir.filePath("BackupFailCount.plist");
    struct Case {
        const char* status;
        const char* opType;
        bool written;
    };
    for (const Case c : {Case{"Success*", "Backup", false}, Case{"Failure", "Backup", false}, Case{"Success", "Local Backup", false},
                         Case{"Success", "Backup", true}}) {
        SCOPED_TRACE(std::string(c.status) + " " + c.opType);
        QFile::remove(path);
        OlderJobReport r = report(c.status);
        r.opType = c.opType;
        EXPECT_EQ(cx::oplogs::recordOlderBackupSuccessTime(r, path, now), c.written);
        EXPECT_EQ(QFileInfo::exists(path), c.written);
    }
    // The rest of an existing record stays; one that is no plist is never overwritten.
    ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{"BackuoFailCount", 3}, {"IsPopShown", true}}));
    ASSERT_TRUE(cx::oplogs::recordOlderBackupSuccessTime(report("Success"), path, now));
    const QVariantMap m = cx::platform::Plist::readDictionary(path);
    EXPECT_EQ(m.value("BackuoFailCount").toInt(), 3);
    EXPECT_EQ(m.value("BackupSuccessTime").toDateTime(), now);
    ASSERT_TRUE(cx::platform::writeFileAtomically(path, "not a plist", 0644));
    EXPECT_FALSE(cx::oplogs::recordOlderBackupSuccessTime(report("Success"), path, now));
    EXPECT_EQ(readAll(path), "not a plist");
}
