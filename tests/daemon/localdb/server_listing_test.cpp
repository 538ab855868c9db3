// The server listing of an older database: the web-script flow from the
// listing request to the merged database, with a fake web service and a fake
// download; a listing that was not received whole leaves the database as it
// was; the storage-server flow without a search text changes nothing.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QUrlQuery>
#include <mutex>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBServerListing.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

// Answers by script name; records every request.
class FakeWeb : public cx::core::IWebRequestServices {
public:
    std::optional<QByteArray> sendSynchronousRequest(const URLRequest& r, std::optional<URLError>*,
                                                     std::optional<URLResponse>*) override {
        return answer(r);
    }
    std::optional<QByteArray> sendSynchronousRequestWithRetry(const URLRequest& r, const URLRequest&,
                                                               std::optional<URLError>*) override {
        return answer(r);
    }
    std::optional<QByteArray> answer(const URLRequest& r) {
        std::lock_guard<std::mutex> g(m);
        requests << r;
        const QString script = r.url.path();
        if (script.contains("ldb_file_present")) return presence;
        if (script.contains("localdb_list_files")) return listing;
        return QByteArray("ok");
    }
    QList<URLRequest> of(const QString& part) {
        std::lock_guard<std::mutex> g(m);
        QList<URLRequest> out;
        for (const auto& r : requests)
            if (r.url.toString().contains(part)) out << r;
        return out;
    }
    std::mutex m;
    QList<URLRequest> requests;
    std::optional<QByteArray> presence = QByteArray("x:yes\n"), listing = QByteArray("started");
};

class ServerListing : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        ldbFolder = cx::operations::tablePath("LDBFolder", {"web"});
        destination = cx::operations::tablePath("LDBDestination", {"web"});
        cx::operations::removeTree(ldbFolder);
        const QString details = cx::operations::tablePath("LDBDetailsFilePath", {"web"});
        QDir().mkpath(QFileInfo(details).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(details, QVariantMap{{"Account Type", false}, {"User Name", "a&b=c"},
                                                                       {"WebDAVServer", "webdav7.example"},
                                                                       {"Server IP", "10.0.0.7"}}));
        CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldbFolder, "web", true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\kept.txt", "old", 1, "NA", "NA", false, "B", "S"}, false, true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\gone.txt", "old", 2, "NA", "NA", false, "NA", "NA"}, false, true));
        w.closeDatabase();
    }
    void TearDown() override {
        cx::operations::removeTree(ldbFolder);
        cx::platform::Clock::setInstance(nullptr);
    }
    LDBServerListingLinks links(int failingDownloads) {
        LDBServerListingLinks l;
        l.web = &web;
        l.wait = [this](qint64 ms) {
            std::lock_guard<std::mutex> g(m);
            waits << ms;
            return true;
        };
        l.runDownload = [this, failingDownloads](const QString& program, const QStringList& args, const QProcessEnvironment& env) {
            std::lock_guard<std::mutex> g(m);
            runs << args;
            password = env.value("RSYNC_PASSWORD", "<none>");
            Q_UNUSED(program);
            if (runs.size() <= failingDownloads) return 5;
            writeBytes(QDir::cleanPath(destination) + "/filelist_final.ldb",
                       "/s/r/v/u/D:\n-rw-r--r-- 1 u g 10 new x 10:15 kept.txt\n-rw-r--r-- 1 u g 30 new x 10:15 added.txt\n\n");
            return 0;
        };
        return l;
    }
    QByteArray digest() {
        QFile f(ldbFolder + "/web.tv");
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    FakeWeb web;
    std::mutex m;
    QList<qint64> waits;
    QList<QStringList> runs;
    QString password, ldbFolder, destination;
};

TEST_F(ServerListing, WebScriptListingReplacesTheDatabaseAndCarriesSyncColumns) {
    LDBServerListing listing(links(1));
    EXPECT_TRUE(listing.performListingUsingCGIScript("web"));
    EXPECT_EQ(query(ldbFolder + "/web.tv", "SELECT FILEPATH, FILE_LMD, FILE_SIZE, SYNC_DATE FROM FILE_TABLE ORDER BY 1", {}),
              (QList<QStringList>{{"\\\\D\\added.txt", "new", "30", "NA"}, {"\\\\D\\kept.txt", "old", "1", "S"}}));
    // Requests: deletes before and after, the listing with form-encoded values, the presence check.
    const auto deletes = web.of("delete_mac_long_1206.cgi");
    ASSERT_EQ(deletes.size(), 2);
    EXPECT_TRUE(deletes[0].body.startsWith("user=a%26b%3Dc&password=")) << deletes[0].body.toStdString();
    EXPECT_TRUE(deletes[0].body.endsWith("&path1=filelist_final.ldb&path2=filelist.ldb"));
    const auto listings = web.of("localdb_list_files_server_long.cgi");
    ASSERT_EQ(listings.size(), 1);
    EXPECT_EQ(listings[0].method, "POST");
    EXPECT_TRUE(listings[0].body.startsWith("user=a%26b%3Dc&passwd="));
    const auto presence = web.of("ldb_file_present.cgi");
    ASSERT_GE(presence.size(), 2);
    EXPECT_EQ(presence[0].url.host(), "appdav7.example") << "the presence check asks the application host";
    EXPECT_EQ(QUrlQuery(presence[0].url).queryItemValue("user", QUrl::FullyDecoded), "a&b=c");
    // The download: one failure, a 180 s wait, then the file; the password only in the environment.
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(waits.contains(LDBServerListing::kDownloadPauseMs));
    EXPECT_EQ(runs[0], LDBServerListing::ldbListingCommand("web", "a&b=c", "10.0.0.7"));
    EXPECT_EQ(runs[0].value(10), "a&b=c@10.0.0.7::tarvex/");
    EXPECT_NE(password, "<none>");
    for (const QString& a : runs[0]) EXPECT_FALSE(!password.isEmpty() && a.contains(password));
    // The download's files are gone; the listing files' rows wait in a journal of the database folder.
    EXPECT_FALSE(QFileInfo::exists(cx::operations::tablePath("LDBSource", {"web"})));
    EXPECT_FALSE(QFileInfo::exists(QDir::cleanPath(destination) + "/filelist_final.ldb"));
    EXPECT_FALSE(QDir(ldbFolder).entryList({"*.tvt"}, QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cx::operations::tablePath("LDBListingFolder", {"web"})));
    EXPECT_TRUE(ldbDetailForKey("web", "Is listing done for recalculate").toBool());
}

TEST_F(ServerListing, AListingNotReceivedWholeLeavesTheDatabaseByteIdentical) {
    const QByteArray before = digest();
    {
        LDBServerListing listing(links(LDBServerListing::kDownloadTries));
        EXPECT_FALSE(listing.performListingUsingCGIScript("web"));
        EXPECT_EQ(runs.size(), LDBServerListing::kDownloadTries);
        EXPECT_EQ(waits.count(LDBServerListing::kDownloadPauseMs), LDBServerListing::kDownloadTries - 1);
        EXPECT_EQ(digest(), before);
    }
    // Never present: three passes of the presence check, no download.
    runs.clear();
    waits.clear();
    web.requests.clear();
    web.presence = QByteArray("yes");
    LDBServerListing listing(links(0));
    EXPECT_FALSE(listing.performListingUsingCGIScript("web"));
    EXPECT_TRUE(runs.isEmpty());
    EXPECT_EQ(waits.count(LDBServerListing::kPresencePauseMs), LDBServerListing::kPresencePasses);
    EXPECT_EQ(web.of("num=1").size(), LDBServerListing::kPresencePasses);
    EXPECT_EQ(digest(), before);
    EXPECT_FALSE(QFileInfo::exists(cx::operations::tablePath("LDBListingFolder", {"web"})) &&
                 QDir(cx::operations::tablePath("LDBListingFolder", {"web"})).isEmpty());
}

TEST_F(ServerListing, FailingListingRequestIsSentSevenTimes) {
    web.listing = std::nullopt;
    web.presence = QByteArray("x:no");
    LDBServerListing listing(links(0));
    EXPECT_FALSE(listing.performListingUsingCGIScript("web"));
    EXPECT_EQ(web.of("localdb_list_files").size(), 1 + LDBServerListing::kListingRetries);
    EXPECT_FALSE(QFileInfo::exists(cx::operations::tablePath("LDBListingFolder", {"web"})));
}

TEST_F(ServerListing, HostsAndStorageServerWithoutSearchText) {
    LDBServerListingLinks l = links(0);
    l.mainWebHost1 = "www.example";
    l.webDAVHost = "dav.example";
    l.applicationHost = "app.example";
    LDBServerListing hosts(l);
    EXPECT_EQ(hosts.listingHost("www.example"), "dav.example");
    EXPECT_EQ(hosts.presenceHost("www.example"), "app.example");
    EXPECT_EQ(hosts.presenceHost("web2web.example"), "app2app.example");
    EXPECT_EQ(hosts.listingHost("web2.example"), "web2.example");

    cx::localdb::setLDBDetailforKey("web", true, "Account Type");
    const QByteArray before = digest();
    LDBServerListing listing(links(0));
    EXPECT_FALSE(listing.performListingUsingCGIScript("web"));
    EXPECT_TRUE(web.requests.isEmpty()) << "a storage-server account sends no web request";
    EXPECT_TRUE(runs.isEmpty());
    EXPECT_EQ(digest(), before);
}

}  // namespace
