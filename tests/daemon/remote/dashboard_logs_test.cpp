// The dashboard's log list: entries from the LOGXML day files, the 500-entry
// share among profiles, alert codes, and the polling payload.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/ActivityLog.h"
#include "common/TransportEncoding.h"
#include "daemon/remote/DashboardLogs.h"

using namespace cx::remote;

namespace {

cx::activitylog::Record record(const QString& when, const QString& user, int kind, const QString& alert = {},
                               const QString& lpath = "No File") {
    cx::activitylog::Record r;
    r.append("uname", user);
    r.append("status", "Success");
    r.append("duration", "00:00:05");
    r.append("lpath", lpath, true);
    r.append("datetime", when);
    r.append("files", "3");
    r.append("optype", QString::number(kind));
    r.append("logfile", "/home/bob/.local/share/caldrix/Logs/Backup/12-01-2026-10-00-00");
    r.append("size", "12 KB");
    r.append("alert", alert);
    r.append("backedupfiles", "3");
    return r;
}

QStringList entries(const QString& profile, int n) {
    QStringList l;
    for (int i = 0; i < n; ++i) l << QStringLiteral("%1-%2").arg(profile).arg(i);
    return l;
}

}  // namespace

TEST(DashboardLogs, ShareOfFiveHundredAmongProfiles) {
    const auto two = adjustLogs({{"a", entries("a", 100)}, {"b", entries("b", 1000)}}, 500);
    EXPECT_EQ(two.size(), 500);
    EXPECT_EQ(two.filter("a-").size(), 100);
    EXPECT_EQ(two.filter("b-").size(), 400);
    EXPECT_TRUE(two.contains("b-399"));
    EXPECT_FALSE(two.contains("b-400")) << "the first entries of the larger profile";
    const auto three = adjustLogs({{"a", entries("a", 1000)}, {"b", entries("b", 1000)}, {"c", entries("c", 1000)}}, 500);
    EXPECT_EQ(three.size(), 498) << "the rounding remainder is not given out";
    EXPECT_EQ(adjustLogs({{"a", {}}, {"b", entries("b", 10)}}, 500).size(), 10) << "an empty profile takes no share";
    EXPECT_TRUE(adjustLogs({}, 500).isEmpty());
}

TEST(DashboardLogs, AlertCodes) {
    const std::pair<QString, int> cases[]{{"Some files / folders could not be backed up due to an unexpected error", 100},
                                          {"something unknown", 100},
                                          {"Account has been blocked", 106},
                                          {"Account is under maintenance and account has been blocked", 105},
                                          {"There are no files to backup", 103},
                                          {"Destination drive is not connected", 109},
                                          {"There are no scheduled jobs", 203},
                                          {"Password mismatch", 113}};
    for (const auto& [text, code] : cases) EXPECT_EQ(getAlertCodeForAlert(text), code) << text.toStdString();
}

TEST(DashboardLogs, EntriesOfTheLastThirtyDaysOfTheUser) {
    QTemporaryDir dir;
    const QDateTime now = QDateTime::fromString("12-31-2026 12:00:00", "MM-dd-yyyy HH:mm:ss");
    const QList<cx::activitylog::Record> records{
        record("12-01-2026 12:00:00", "Ann", 1, "Account has been blocked", "/media/disk/x"),  // exactly 30 days: taken
        record("11-30-2026 12:00:00", "ann", 1),                                              // older: skipped
        record("12-20-2026 08:00:00", "other", 1),                                            // another user
        record("12-21-2026 08:00:00", "", 7),                                                 // no user name: taken
        record("12-22-2026 08:00:00", "ANN", 13, ""),
        record("12-32-2026 08:00:00", "ann", 1),                                              // no such day: skipped
        record("2026-12-20 08:00:00", "ann", 1),                                              // another format: skipped
        record("12-20-2026 8:00:00", "ann", 1),                                               // short hour: skipped
    };
    QFile f(dir.path() + "/12-01-2026.xml");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(cx::activitylog::serializeDocument(records));
    f.close();
    QFile junk(dir.path() + "/broken.xml");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("<records><record>");
    junk.close();

    const QStringList got = fetchLogsForProfile(dir.path(), "ann", "bob", "/MyPC", now);
    ASSERT_EQ(got.size(), 3);
    const QString backup = got.filter("datetime=\"12-01-2026").value(0);
    EXPECT_TRUE(backup.startsWith("<item optype=\""));
    EXPECT_TRUE(backup.contains(" type=\"1\" size=\"12 KB\" alert=\"106\" bkpfiles=\"3\" filename=\"12-01-2026-10-00-00\" "
                                "mpc=\"/MyPC\" lpath=\"/media/disk/x\" prof=\"bob\"/>\r\n"))
        << backup.toStdString();
    const QString cdp = got.filter("type=\"7\"").value(0);
    EXPECT_TRUE(cdp.startsWith("<item optype=\"Continuous Data Protection\""));
    EXPECT_FALSE(cdp.contains("size=")) << "no size fields outside backups";
    EXPECT_FALSE(cdp.contains("lpath=")) << "\"No File\" is no local path";
    const QString local = got.filter("type=\"13\"").value(0);
    EXPECT_FALSE(local.contains("alert=")) << "an empty alert has no code";
    EXPECT_TRUE(fetchLogsForProfile(dir.path() + "/missing", "ann", "bob", "", now).isEmpty());
}

TEST(DashboardLogs, PollingPayloadDecodesToTheEntryLines) {
    const QString text = "<item optype=\"a\"/>\r\n<item optype=\"b\"/>\r\n";
    const QString sent = cx::transport::encodePerRequirement(logQueueData(text));
    const auto b64 = cx::transport::base64DecodeString(cx::transport::decodePerRequirement(sent));
    ASSERT_TRUE(b64);
    EXPECT_EQ(gunzip(*b64), text.toUtf8());
    EXPECT_EQ(logQueueData(QString()), "\r\n");
    // Bounded: a bomb is refused, not inflated.
    const QByteArray big(2 << 20, 'x');
    EXPECT_FALSE(gunzip(gzip(big), 1 << 20));
    EXPECT_FALSE(gunzip("not gzip"));
    EXPECT_EQ(gunzip(gzip(big)), big);
}
