// The local used-space report against the maker-server stand-in: sent only with
// the "localBackup" marker and a size above 0, URL-encoded, and the date and
// marker move only when the report got through.
#include <QDir>
#include <QFile>

#include "daemon/oplogs/WebRequestServices.h"
#include "daemon/scheduler/LocalUsedSpaceReport.h"
#include "tests/daemon/oplogs/web_fixture.h"

namespace {

using cx::scheduler::LocalUsedSpaceReport;

class UsedSpace : public cx::test::WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        home = dir.path() + "/home";
        QDir().mkpath(home + "/acct");
        QDir().mkpath(dir.path() + "/drive/LDB/ann");
        QFile f(dir.path() + "/drive/LDB/ann/db.sqlite");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1234, 'x'));
        f.close();
        paths = {{"LastUserLoginDetailsFilePath", home + "/login.plist"},
                 {"DestinationDrivePath", home + "/acct/destination.txt"},
                 {"LDBLocalFolder", dir.path() + "/drive/LDB/ann"},
                 {"LocalDriveUsedSpace", home + "/acct/used.txt"},
                 {"LocalBackupUsedSpace", dir.path() + "/LocalBackupUsedSpace.txt"},
                 {"UserFolder", home + "/acct"}};
        cx::platform::Plist::writeFile(paths["LastUserLoginDetailsFilePath"], QVariantMap{{"Username", "ann"}});
        QFile d(paths["DestinationDrivePath"]);
        ASSERT_TRUE(d.open(QIODevice::WriteOnly));
        d.write((dir.path() + "/drive").toUtf8());
        d.close();
        h.path = [this](const QString& key, const QStringList&) { return paths.value(key); };
        h.home = [this](const QString&) { return home; };
        h.consoleUser = [] { return QStringLiteral("root"); };
        h.accountKind = [](const QString&) { return 0; };
        h.password = [](const QString&, const QString&) { return QStringLiteral("p&ss=word +1"); };
        h.computerFolderName = [](const QString&) { return QStringLiteral("Ann Laptop"); };
        h.webServer = server->baseUrl();
        h.userAgent = "Caldrix/test";
        h.send = [](const URLRequest& r) {
            cx::oplogs::WebRequestServices web;
            std::optional<URLError> e;
            std::optional<URLResponse> response;
            const auto body = web.sendSynchronousRequest(r, &e, &response);
            return body && !e && response && response->statusCode == 200;
        };
        h.now = [this] { return now; };
        h.trace = [](const QString&) {};
    }
    QList<cx::standins::RecordedRequest> reports() const {
        QList<cx::standins::RecordedRequest> out;
        for (const auto& r : server->requests())
            if (r.path == "/cgi-bin/update_local_backup_info.cgi") out << r;
        return out;
    }
    QString read(const QString& key) {
        QFile f(paths.value(key));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void mark() { QFile(paths["UserFolder"] + "/localBackup").open(QIODevice::WriteOnly); }

    QTemporaryDir dir;
    QString home;
    QHash<QString, QString> paths;
    cx::scheduler::LocalUsedSpaceHost h;
    QDateTime now = QDateTime(QDate(2026, 7, 1), QTime(10, 0));
};

TEST_F(UsedSpace, ReportedOnlyAfterALocalBackupWithTheFormEncoded) {
    LocalUsedSpaceReport report(h);
    report.uploadLocalBackupQuotaForUser("ann", "root");
    EXPECT_EQ(read("LocalDriveUsedSpace"), "1234");  // stored even without the marker
    EXPECT_TRUE(reports().isEmpty());
    mark();
    report.uploadLocalBackupQuotaForUser("ann", "root");
    ASSERT_EQ(reports().size(), 1);
    const auto r = reports().first();
    EXPECT_EQ(r.form.value("username"), "ann");
    EXPECT_EQ(r.form.value("password"), "p&ss=word +1");
    EXPECT_EQ(r.form.value("host_description"), "Ann Laptop");
    EXPECT_EQ(r.form.value("enabled"), "1");
    EXPECT_EQ(r.form.value("quota_used"), "1234.000000");
    EXPECT_FALSE(QFile::exists(paths["UserFolder"] + "/localBackup"));
    EXPECT_EQ(read("LocalBackupUsedSpace"), now.toString("MM/dd/yyyy HH:mm:ss"));
    // Another account than the signed-in one: nothing measured.
    QFile::remove(paths["LocalDriveUsedSpace"]);
    report.uploadLocalBackupQuotaForUser("bob", "root");
    EXPECT_FALSE(QFile::exists(paths["LocalDriveUsedSpace"]));
}

TEST_F(UsedSpace, ZeroSizeOrAFailedReportKeepsTheMarkerAndTheDate) {
    mark();
    LocalUsedSpaceReport(h).folderSizeCalculationDidFinish("ann", "root", 0);
    EXPECT_TRUE(reports().isEmpty());
    EXPECT_TRUE(QFile::exists(paths["UserFolder"] + "/localBackup"));
    h.webServer = server->baseUrl() + "/status/500?x=";  // the server answers with an error
    h.send = [](const URLRequest&) { return false; };
    LocalUsedSpaceReport(h).markStart();
    const QString before = read("LocalBackupUsedSpace");
    now = now.addDays(1);
    LocalUsedSpaceReport(h).folderSizeCalculationDidFinish("ann", "root", 10);
    EXPECT_TRUE(QFile::exists(paths["UserFolder"] + "/localBackup"));
    EXPECT_EQ(read("LocalBackupUsedSpace"), before);
}

TEST_F(UsedSpace, TheDailyTimerReportsTenDaysAfterTheLastDate) {
    mark();
    LocalUsedSpaceReport report(h);
    report.markStart();
    now = now.addSecs(LocalUsedSpaceReport::kReportEverySecs - 1);
    EXPECT_FALSE(report.uploadLocalBackupQuota());
    now = now.addSecs(1);
    EXPECT_TRUE(report.uploadLocalBackupQuota());
    EXPECT_EQ(reports().size(), 1);
    // An unreadable date never reports.
    QFile f(paths["LocalBackupUsedSpace"]);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("garbage");
    f.close();
    now = now.addYears(1);
    EXPECT_FALSE(report.uploadLocalBackupQuota());
}

}  // namespace
