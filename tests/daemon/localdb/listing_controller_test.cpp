// The dashboard's listing of a local backup folder: XML items (escaped) for
// polling channels, a JSON array otherwise, "###" or "ERROR" when it cannot list.
#include <QElapsedTimer>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <condition_variable>
#include <mutex>

#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/localdb/ZebListingController.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

struct Channel : ListingDelegate {
    explicit Channel(bool polling) : polling(polling) {}
    bool shouldFollowPollingFlow() const override { return polling; }
    void setListingResponseString(const QString& a) override {
        std::lock_guard g(m);
        answers << a;
        cv.notify_all();
    }
    // The first answer (waits for it).
    QString wait() {
        std::unique_lock g(m);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return !answers.isEmpty(); });
        return answers.value(0, "<none>");
    }
    bool polling;
    std::mutex m;
    std::condition_variable cv;
    QStringList answers;
};

QVariantList batchRow(const QString& path) {
    return {path, "01/02/2024 10:00:00", "10", "NA", "NA", false, "NA", "NA", "1", "fid", "mpc", "e"};
}

class ListingController : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        drive = dir.path();
        LocalCxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(drive + "/CaldrixBackup/ann/LDB", "ann", true));
        auto q = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(w.mainDatabasePath(), false);
        ASSERT_TRUE(q);
        QVariantList batch;
        for (const QString& p : {"/top & <x>.txt", "/Users/ann/a\".txt", "/Users/ann/x/b.txt"}) batch << QVariant(batchRow(p));
        ASSERT_TRUE(q->localDBInsertOperation(batch)->wait());
        q.reset();
        // The writer lets go of the file before the listings start (a busy file is "###").
        struct Rows : LocalQueryDelegate {
            void queryFinishedWithOutput(const QVariant& o) override { n = o.toList().size(); }
            int n = -1;
        };
        QElapsedTimer t;
        t.start();
        for (;;) {
            auto rows = std::make_shared<Rows>();
            LocalCxDatabaseWrapper r;
            ASSERT_TRUE(r.initializeDatabaseAtPathmainDBNamelistingCGIerror(drive + "/CaldrixBackup/ann/LDB", "ann", true));
            r.setDelegate(rows);
            r.fetchChildrenForPath("");
            if (rows->n == 2) break;
            ASSERT_LT(t.elapsed(), 20000) << "the database never became readable";
            QThread::msleep(50);
        }
    }
    QString list(const QString& root, bool polling, const QString& user = "ann") {
        auto channel = std::make_shared<Channel>(polling);
        ZebListingController c;
        c.setDelegate(channel);
        c.setPathRoot(root);
        c.setDestinationDrive(drive);
        c.setUserName(user);
        c.startListing(true);
        const QString a = channel->wait();
        return a;
    }
    QTemporaryDir dir;
    QString drive;
};

}  // namespace

TEST(ListingPaths, SlashesAreTrimmed) {
    EXPECT_EQ(ZebListingController::removeLeadTrailSlash("/Users//ann/"), "Users/ann");
    EXPECT_EQ(ZebListingController::removeLeadTrailSlash("Users/ann"), "Users/ann");
    EXPECT_EQ(ZebListingController::removeLeadTrailSlash("/"), "");
}

TEST_F(ListingController, AnswersInBothFormsAndItsFailures) {
    struct Case {
        const char* name;
        QString root;
        bool polling;
        QString user, expected;
    } cases[] = {
        {"root, polling, names escaped", "root", true, "ann",
         "<item type=\"d\" name=\"Users\"/>\r\n<item type=\"f\" name=\"top &amp; &lt;x&gt;.txt\"/>\r\n"},
        {"folder with stray slashes, JSON", "/Users//ann/", false, "ann",
         R"([{"name":"x","type":"d"},{"name":"a\".txt","type":"f"}])"},
        {"empty folder, polling", "Users/ann/x/b.txt", true, "ann", ""},
        {"empty folder, JSON", "nowhere", false, "ann", "[]"},
        // The listing opens the account's database as the local-backup code does (made when missing).
        {"no database yet for the account", "root", false, "bob", "[]"},
        {"a path leaving the backup", "Users/../..", true, "ann", "###"},
        {"an account name that is a path", "root", true, "../ann", "###"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list(c.root, c.polling, c.user), c.expected);
    }
    EXPECT_EQ(ZebListingController::listingResponse(QVariant(), true), "ERROR");
    // A database that cannot be used is "###".
    writeBytes(drive + "/CaldrixBackup/eve/LDB/eve.tvenc", "not a database");
    EXPECT_EQ(list("root", true, "eve"), "###");
}

TEST_F(ListingController, AChannelGoneBeforeTheAnswerIsNotReached) {
    auto channel = std::make_shared<Channel>(true);
    {
        ZebListingController c;
        c.setDelegate(channel);
        c.setPathRoot("root");
        c.setDestinationDrive(drive);
        c.setUserName("ann");
        channel.reset();
        c.startListing(true);
        // The controller's end waits for its thread.
    }
    SUCCEED();
}
