// The daemon's registry of walks: one actor per backup set. Requests return at
// once, a stop sent before the walk began is kept, two walks of one set never
// run together and the table is never emptied under one, and every thread is
// joined when the registry shuts down.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "support/EnumerationFixture.h"

#include <QSet>
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <random>
#include <thread>

using namespace cx::enumeration::test;
using cx::backupsetdb::DataBaseController;
using cx::enumeration::ControllerEnumerationHost;
using cx::enumeration::ControllerEnumerationServices;

namespace {

constexpr char kUser[] = "acct";
constexpr char kProfile[] = "alice";

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// What the walks did, as their observer saw it.
struct WalkLog {
    std::mutex mutex;
    int running = 0, mostAtOnce = 0, begun = 0, stopped = 0, completed = 0;
    bool emptiedUnderAWalk = false;
    void observe(DedupFileEnumeration& walk, bool ended) {
        std::lock_guard<std::mutex> l(mutex);
        if (!ended) {
            ++begun;
            mostAtOnce = std::max(mostAtOnce, ++running);
            return;
        }
        --running;
        ++(walk.stopEnum() ? stopped : completed);
    }
    void tableEmptied() {
        std::lock_guard<std::mutex> l(mutex);
        if (running > 0) emptiedUnderAWalk = true;
    }
    void reset() {
        std::lock_guard<std::mutex> l(mutex);
        begun = stopped = completed = mostAtOnce = 0;
    }
};

class EnumerationActors : public ::testing::Test {
protected:
    void SetUp() override {
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});
        registry.setUserTypeforUserName(EUserLegacyServer, kUser);
        tree = sb.root + "/set";
        for (int i = 0; i < kFiles; ++i)
            writeText(QString("%1/d%2/f%3.txt").arg(tree).arg(i % 7).arg(i), QByteArray::number(i));
        const QString dir = sb.home + "/.local/share/caldrix/" + kUser;
        QDir().mkpath(dir);
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir + "/Backupset.plist", QStringList{tree}));

        cx::backupsetdb::DataBaseControllerSettings s = testDatabaseSettings(sb, [] { return 3; });
        s.removeDatabaseFiles = [this](const QString& path, QString* error) {
            log.tableEmptied();
            return cx::sql::Database::removeFiles(path, error);
        };
        db = std::make_unique<DataBaseController>(kUser, kProfile, s);
        ASSERT_TRUE(db->initializeMainDataBase(false)) << db->lastOpenError().toStdString();
        host = std::make_unique<ControllerEnumerationHost>(
            controller, [this](const QString& user, const QString& profile) { return openDatabase(user, profile); });
        makeServices();
    }
    void TearDown() override {
        releaseDatabase();
        services.reset();
        host.reset();
        db.reset();
        cx::backupsetdb::setTraceSink({});
    }
    void makeServices() {
        services = std::make_unique<ControllerEnumerationServices>(*host);
        services->setWalkObserver([this](DedupFileEnumeration& w, bool ended) { log.observe(w, ended); });
    }
    // The provider: blocks while the test holds the database back, and must never
    // run on the thread that asked for the walk.
    DataBaseController* openDatabase(const QString& user, const QString& profile) {
        EXPECT_EQ(user, kUser);
        EXPECT_EQ(profile, kProfile);
        std::unique_lock<std::mutex> l(gateMutex);
        if (std::this_thread::get_id() == requester) {
            ADD_FAILURE() << "the database was opened on the thread that asked for the walk";
            return db.get();
        }
        ++openersWaiting;
        gateCv.notify_all();
        gateCv.wait(l, [this] { return !holdDatabase; });
        --openersWaiting;
        return db.get();
    }
    void holdDatabaseBack() {
        std::lock_guard<std::mutex> l(gateMutex);
        holdDatabase = true;
    }
    void releaseDatabase() {
        std::lock_guard<std::mutex> l(gateMutex);
        holdDatabase = false;
        gateCv.notify_all();
    }
    void waitForAnOpenerToBlock() {
        std::unique_lock<std::mutex> l(gateMutex);
        gateCv.wait(l, [this] { return openersWaiting > 0; });
    }
    // Every walk paced: 10 ms per file (kept pauses), so a walk of the set takes seconds.
    void paceWalks() {
        cx::platform::Plist::writeFile(sb.table.value("FileEnumerationSettings").toString(),
                                       QVariantMap{{"filedelay", 0.01}, {"FileMultiple", 1}, {"folderdelay", 0.0}, {"fixedpauses", true}});
    }
    static QVariantMap start() {
        return {{"type", "NormalEnumeration"}, {"UserName", kUser}, {"Profile", kProfile}};
    }
    int rowCount() {
        return db->getFileCountAndFileSizeForProfileforBackupType(kProfile, "Online").value("fileCount").toInt();
    }

    static constexpr int kFiles = 300;
    Sandbox sb;
    UserDS registry;
    CaldrixDaemonController controller{&registry};
    std::unique_ptr<DataBaseController> db;
    std::unique_ptr<ControllerEnumerationHost> host;
    std::unique_ptr<ControllerEnumerationServices> services;
    WalkLog log;
    QString tree;
    std::thread::id requester = std::this_thread::get_id();
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool holdDatabase = false;
    int openersWaiting = 0;
};

}  // namespace

TEST_F(EnumerationActors, AStopSentSoonAfterTheStartIsKept) {
    paceWalks();
    for (const int delayMs : {0, 1, 10}) {
        SCOPED_TRACE(delayMs);
        log.reset();
        services->startEnumeration(start());
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        services->stopEnumerationAndRemoveController(kProfile, kUser, "Online");
        services->waitForWalks();
        EXPECT_EQ(log.begun, 1);
        EXPECT_EQ(log.stopped, 1) << "the walk ran on after the stop";
        EXPECT_EQ(log.completed, 0);
        EXPECT_LT(rowCount(), kFiles);
        EXPECT_FALSE(services->hasEnumerationController(kProfile, kUser, "Online"));
        EXPECT_FALSE(services->isEnumerationInProgressForUserprofileNamebackupsetType(kUser, kProfile, "Online"));
    }
}

TEST_F(EnumerationActors, StartsOfOneSetNeverOverlapAndNeverEmptyTheTableUnderAWalk) {
    for (int i = 0; i < 8; ++i) {
        services->startEnumeration(start());
        if (i % 3 == 1) services->insertFilesDB(QVariantMap{{"Profile", kProfile}, {"UserName", kUser},
                                                            {"Delete", QVariantList{tree + "/d1"}}});
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
    }
    services->waitForWalks();
    EXPECT_EQ(log.mostAtOnce, 1);
    EXPECT_FALSE(log.emptiedUnderAWalk);
    EXPECT_GE(log.completed, 1);
    // The last start's walk is whole.
    const auto last = services->enumeratorFor(kProfile, "Online");
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->stopEnum());
    EXPECT_EQ(rowCount(), kFiles);
}

TEST_F(EnumerationActors, AStormOfStartsAndStopsLeavesNoThreadAndAWholeTable) {
    // One walk first, so the database and the logger have made their own threads.
    services->startEnumeration(start());
    services->waitForWalks();
    services.reset();
    const int before = threadCount();

    makeServices();
    std::mt19937 random(7);
    auto storm = [&](unsigned seed) {
        std::mt19937 r(seed);
        for (int i = 0; i < 25; ++i) {
            switch (r() % 3) {
            case 0: services->startEnumeration(start()); break;
            case 1: services->stopEnumerationAndRemoveController(kProfile, kUser, "Online"); break;
            default: services->insertFilesDB(QVariantMap{{"Profile", kProfile}, {"UserName", kUser}}); break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
        }
    };
    std::thread other(storm, random());
    storm(random());
    other.join();
    services->startEnumeration(start());
    services->waitForWalks();
    EXPECT_EQ(log.mostAtOnce, 1);
    EXPECT_FALSE(log.emptiedUnderAWalk);
    EXPECT_EQ(rowCount(), kFiles) << "the last walk's table is not whole";
    EXPECT_FALSE(services->isEnumerationInProgressForUserprofileNamebackupsetType(kUser, kProfile, "Online"));

    // A storm that ends in the middle of walks: shut down stops and joins them all.
    paceWalks();
    storm(random());
    services->startEnumeration(start());
    services->shutdown();
    services.reset();
    EXPECT_EQ(threadCount(), before);
}

TEST_F(EnumerationActors, RequestsReturnWhileTheDatabaseIsStillOpening) {
    holdDatabaseBack();
    services->startEnumeration(start());
    // The set's actor is now inside the provider and stays there until released.
    waitForAnOpenerToBlock();
    EXPECT_TRUE(services->hasEnumerationController(kProfile, kUser, "Online"));
    EXPECT_TRUE(services->isEnumerationInProgressForUserprofileNamebackupsetType(kUser, kProfile, "Online"))
        << "a walk asked for must not read as complete";
    // Each of these returns on this thread while the open is still held back.
    services->startEnumeration(start());
    services->insertFilesDB(QVariantMap{{"Profile", kProfile}, {"UserName", kUser}});
    auto fresh = services->startFreshEnumeration(kUser, kProfile, "Online");
    EXPECT_EQ(fresh.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> l(gateMutex);
        EXPECT_TRUE(holdDatabase);
        EXPECT_EQ(openersWaiting, 1);
    }
    releaseDatabase();
    const auto walk = fresh.get();
    ASSERT_TRUE(walk.enumerator);
    walk.ended.wait();
    services->waitForWalks();
    EXPECT_FALSE(walk.enumerator->stopEnum());
    EXPECT_EQ(services->enumeratorFor(kProfile, "Online"), walk.enumerator);
    EXPECT_EQ(rowCount(), kFiles);
    EXPECT_EQ(log.mostAtOnce, 1);
}

TEST_F(EnumerationActors, ShutDownWhileTheDatabaseOpensAnswersTheWaitingStart) {
    paceWalks();
    holdDatabaseBack();
    auto fresh = services->startFreshEnumeration(kUser, kProfile, "Online");
    waitForAnOpenerToBlock();
    auto queued = services->startFreshEnumeration(kUser, kProfile, "Online");
    std::thread closer([&] { services->shutdown(); });
    releaseDatabase();
    closer.join();
    // Neither answer is lost, and whatever walk they made was stopped.
    for (auto* f : {&fresh, &queued}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const auto walk = f->get();
        if (walk.enumerator) EXPECT_TRUE(walk.enumerator->stopEnum());
    }
    EXPECT_EQ(log.completed, 0);
    // Refused once shut down.
    services->startEnumeration(start());
    EXPECT_FALSE(services->hasEnumerationController(kProfile, kUser, "Online"));
}

TEST_F(EnumerationActors, VolumeNoticesReachTheEnumeratorOfTheSet) {
    services->startEnumeration(start());
    services->waitForWalks();
    const auto e = services->enumeratorFor(kProfile, "Online");
    ASSERT_TRUE(e);
    log.reset();

    // A volume that holds none of the set changes nothing.
    services->volumeUnmounted("/elsewhere");
    services->volumeMounted("/elsewhere");
    services->waitForWalks();
    EXPECT_TRUE(e->ejectedVolumesSet().isEmpty());
    EXPECT_EQ(log.begun, 0);

    // The set's volume goes: recorded at once, no walk.
    services->volumeUnmounted(sb.root);
    EXPECT_EQ(e->ejectedVolumesSet(), QStringList{sb.root});
    EXPECT_EQ(log.begun, 0);

    // A plain account does not walk again when it comes back.
    registry.setShouldUpdateDedupType(true);
    registry.setUserTypeforUserName(EUserNone, kUser);
    services->volumeMounted(sb.root);
    services->waitForWalks();
    EXPECT_EQ(log.begun, 0);
    EXPECT_EQ(e->ejectedVolumesSet(), QStringList{sb.root});

    // Any other kind walks the set's entries on it again, and the volume is back.
    registry.setUserTypeforUserName(EUserLegacyServer, kUser);
    registry.setShouldUpdateDedupType(false);
    services->volumeMounted(sb.root);
    services->waitForWalks();
    EXPECT_EQ(log.begun, 1);
    EXPECT_EQ(log.completed, 1);
    EXPECT_TRUE(e->ejectedVolumesSet().isEmpty());
    EXPECT_EQ(rowCount(), kFiles);
}
