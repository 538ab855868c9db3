// The per-user queue of images waiting for previews: batches of exactly 25 from
// concurrent reporters, one batch at a time, the residual batch and one job end.
#include <gtest/gtest.h>

#include <QSet>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/enumeration/ThumbnailOperationManager.h"

namespace {

ThumbnailAccount user(const QString& name) {
    ThumbnailAccount a;
    a.userName = name;
    return a;
}

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    QList<QStringList> batches;
    QStringList finished;
    int running = 0, maxRunning = 0;

    Recorder() {
        ThumbnailOperationManager::setOperationRunner([this](const QStringList& paths, const auto&) {
            {
                std::lock_guard<std::mutex> g(m);
                maxRunning = std::max(maxRunning, ++running);
            }
            std::this_thread::yield();
            std::lock_guard<std::mutex> g(m);
            --running;
            batches << paths;
            cv.notify_all();
        });
        ThumbnailOperationManager::setJobFinishedObserver([this](const QString& user) {
            std::lock_guard<std::mutex> g(m);
            finished << user;
            cv.notify_all();
        });
    }
    ~Recorder() {
        ThumbnailOperationManager::setOperationRunner({});
        ThumbnailOperationManager::setJobFinishedObserver({});
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), done);
    }
};

TEST(ThumbnailQueue, FiftyImagesFromTwoThreadsGiveTwoFullBatchesAndOneJobEnd) {
    Recorder r;
    auto manager = ThumbnailOperationManager::thumbnailCtrlForUser(user("ann"));
    EXPECT_EQ(ThumbnailOperationManager::thumbnailCtrlForUser(user("ann")), manager);
    std::thread a([&] { for (int i = 0; i < 25; ++i) manager->addToCraeteThumbnail(QStringLiteral("/a/%1.jpg").arg(i)); });
    std::thread b([&] { for (int i = 0; i < 25; ++i) manager->addToCraeteThumbnail(QStringLiteral("/b/%1.jpg").arg(i)); });
    a.join();
    b.join();
    manager->addToCraeteThumbnail("/a/0.jpg");  // already handed out: a new pending path, not lost
    manager->creatAndUploadResidualThumbnail();
    ASSERT_TRUE(r.waitFor([&] { return r.finished.size() == 1 && r.batches.size() == 3; }));
    std::unique_lock<std::mutex> g(r.m);
    EXPECT_EQ(r.batches[0].size(), 25);
    EXPECT_EQ(r.batches[1].size(), 25);
    QSet<QString> all;
    for (int i = 0; i < 2; ++i)
        for (const QString& p : r.batches[i]) all.insert(p);
    EXPECT_EQ(all.size(), 50) << "no path lost or handed out twice";
    EXPECT_EQ(r.maxRunning, 1);
    EXPECT_EQ(r.finished, QStringList{"ann"});
    g.unlock();
    EXPECT_NE(ThumbnailOperationManager::thumbnailCtrlForUser(user("ann")), manager) << "the next backup gets a fresh manager";
    ThumbnailOperationManager::thumbnailJobFinishedForUser("ann");
}

TEST(ThumbnailQueue, TwentyFourImagesAndTheResidualCallGiveOneBatch) {
    Recorder r;
    auto manager = ThumbnailOperationManager::thumbnailCtrlForUser(user("bob"));
    for (int i = 0; i < 24; ++i) manager->addToCraeteThumbnail(QStringLiteral("/p/%1.png").arg(i % 24));
    manager->addToCraeteThumbnail("/p/3.png");
    manager->creatAndUploadResidualThumbnail();
    ASSERT_TRUE(r.waitFor([&] { return r.finished.size() == 1; }));
    std::lock_guard<std::mutex> g(r.m);
    ASSERT_EQ(r.batches.size(), 1);
    EXPECT_EQ(r.batches[0].size(), 24);
    EXPECT_TRUE(manager->mLastUpload());
}

TEST(ThumbnailQueue, AJobWithNothingPendingEndsAtOnce) {
    Recorder r;
    auto manager = ThumbnailOperationManager::thumbnailCtrlForUser(user("cy"));
    manager->creatAndUploadResidualThumbnail();
    std::lock_guard<std::mutex> g(r.m);
    EXPECT_EQ(r.finished, QStringList{"cy"});
    EXPECT_TRUE(r.batches.isEmpty());
}

TEST(ThumbnailQueue, AManagerReleasedWhileBatchesWaitStopsCleanly) {
    Recorder r;
    {
        auto manager = ThumbnailOperationManager::initWithUser(user("dee"));
        for (int i = 0; i < 100; ++i) manager->addToCraeteThumbnail(QStringLiteral("/d/%1.jpg").arg(i));
    }
    // The queued operations hold the manager; they finish and the last one releases it.
    ASSERT_TRUE(r.waitFor([&] { return r.batches.size() == 4; }));
    auto m = ThumbnailOperationManager::initWithUser(user("eve"));
    ThumbnailController* controller = m->addController(std::make_unique<ThumbnailController>("/nonexistent/Thumbs_x", QVariantMap{}));
    EXPECT_EQ(m->ctrlCount(), 1);
    m->didThumbnailOperationFinished(nullptr);
    m->didThumbnailOperationFinished(controller);
    EXPECT_EQ(m->ctrlCount(), 0);
}

TEST(ThumbnailQueue, AStopCancelsQueuedBatchesAndTheRunningOneSeesIt) {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    bool sawStop = false;
    QStringList finished;
    ThumbnailOperationManager::setOperationRunner([&](const QStringList&, const auto& manager) {
        std::unique_lock<std::mutex> g(m);
        ++runs;
        cv.notify_all();
        // Like the generator: the running batch sees the stop before its next image.
        sawStop = cv.wait_for(g, std::chrono::seconds(30), [&] { return manager->isStopping(); });
    });
    ThumbnailOperationManager::setJobFinishedObserver([&](const QString& u) {
        std::lock_guard<std::mutex> g(m);
        finished << u;
    });
    auto manager = ThumbnailOperationManager::thumbnailCtrlForUser(user("fay"));
    for (int i = 0; i < 75; ++i) manager->addToCraeteThumbnail(QStringLiteral("/f/%1.jpg").arg(i));
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return runs == 1; }));
    }
    std::thread waker([&] {
        // The runner waits on the cv: wake it while stop() waits for the running batch.
        while (!manager->isStopping()) std::this_thread::yield();
        std::lock_guard<std::mutex> g(m);
        cv.notify_all();
    });
    ThumbnailOperationManager::stopAll();
    waker.join();
    EXPECT_EQ(runs, 1) << "queued batches are cancelled";
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(manager->pendingBatches(), 0);
    manager->addToCraeteThumbnail("/f/late.jpg");
    manager->creatAndUploadResidualThumbnail();
    EXPECT_TRUE(finished.isEmpty()) << "a stopped queue reports no job end";
    EXPECT_NE(ThumbnailOperationManager::thumbnailCtrlForUser(user("fay")), manager) << "the registry was emptied";
    ThumbnailOperationManager::stopAll();
    ThumbnailOperationManager::setOperationRunner({});
    ThumbnailOperationManager::setJobFinishedObserver({});
}

}  // namespace
