#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/platform/SerialQueue.h"

using cx::platform::SerialQueue;
using State = SerialQueue::Task::State;

namespace {

// A task that holds the queue until the test opens it.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    std::promise<void> reached;
    std::function<void()> block() {
        return [this] {
            reached.set_value();
            opened.wait();
        };
    }
    void waitReached() { reached.get_future().wait(); }
};

int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

}  // namespace

TEST(SerialQueue, RunsBlocksInOrderAndSyncWaits) {
    std::vector<int> seen;
    {
        SerialQueue q("test");
        for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
        int last = -1;
        EXPECT_TRUE(q.sync([&] { last = static_cast<int>(seen.size()); }));
        EXPECT_EQ(last, 100);
        // sync from inside the queue runs inline instead of dead-locking
        bool inner = false;
        q.sync([&] { q.sync([&] { inner = true; }); });
        EXPECT_TRUE(inner);
        // a handle asked for from inside runs at once, so waiting on it is safe
        bool waited = false;
        q.sync([&] { waited = q.submit([] {})->wait(); });
        EXPECT_TRUE(waited);
        // async from inside is queued behind the running block
        std::vector<int> order;
        q.sync([&] {
            q.async([&] { order.push_back(2); });
            order.push_back(1);
        });
        q.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, CancelDropsWhatWaitsAndKeepsTheRunningTask) {
    SerialQueue q("cancel");
    Gate gate;
    auto running = q.submit(gate.block());
    gate.waitReached();
    std::atomic<int> ranAfter{0};
    std::vector<SerialQueue::TaskPtr> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(q.submit([&] { ++ranAfter; }));
    // A sync caller stuck behind the gate learns that its block never ran.
    std::promise<bool> syncResult;
    std::thread syncer([&] { syncResult.set_value(q.sync([&] { ++ranAfter; })); });
    while (q.pendingCount() < 4) std::this_thread::yield();
    EXPECT_EQ(q.operationCount(), 5u);
    EXPECT_EQ(running->state(), State::Running);

    q.cancelAllOperations();
    EXPECT_EQ(q.pendingCount(), 0u);
    EXPECT_EQ(q.operationCount(), 1u);
    for (const auto& t : waiting) {
        EXPECT_FALSE(t->wait());
        EXPECT_EQ(t->state(), State::Cancelled);
    }
    EXPECT_FALSE(syncResult.get_future().get());
    syncer.join();

    gate.open.set_value();
    EXPECT_TRUE(running->wait());
    EXPECT_EQ(running->state(), State::Finished);
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ranAfter.load(), 0);
    // The queue goes on working after a cancel.
    EXPECT_TRUE(q.submit([&] { ++ranAfter; })->wait());
    EXPECT_EQ(ranAfter.load(), 1);
}

TEST(SerialQueue, CountBoundAndIdleWaitsReturnOnlyWhenTheCountIsReached) {
    SerialQueue q("bound");
    constexpr int kTasks = 5;
    std::vector<std::unique_ptr<Gate>> gates;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        gates.push_back(std::make_unique<Gate>());
        q.async([&, g = gates.back().get()] {
            g->opened.wait();
            ++finished;
        });
    }
    std::promise<int> atBound, atIdle;
    std::thread boundWaiter([&] {
        q.waitUntilOperationCountAtMost(2);
        atBound.set_value(finished.load());
    });
    std::thread idleWaiter([&] {
        q.waitUntilAllOperationsAreFinished();
        atIdle.set_value(finished.load());
    });
    for (auto& g : gates) g->open.set_value();
    boundWaiter.join();
    idleWaiter.join();
    // At most two left means at least three done; idle means all done.
    EXPECT_GE(atBound.get_future().get(), kTasks - 2);
    EXPECT_EQ(atIdle.get_future().get(), kTasks);
    EXPECT_TRUE(q.isIdle());
}

TEST(SerialQueue, BecameEmptyRunsOnTheQueueAfterTheLastTask) {
    SerialQueue q("empty");
    std::atomic<int> calls{0};
    std::atomic<size_t> countSeen{99};
    std::atomic<bool> onQueue{false};
    q.setOnBecameEmpty([&] {
        ++calls;
        countSeen = q.operationCount();
        onQueue = q.isCurrentThread();
    });
    Gate gate;
    q.async(gate.block());
    gate.waitReached();
    for (int i = 0; i < 3; ++i) q.async([] {});
    gate.open.set_value();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(countSeen.load(), 1u);  // still counted while the observer works
    EXPECT_TRUE(onQueue.load());
}

TEST(SerialQueue, DestructionWhileBusyLetsTheRunningTaskEndAndDropsTheRest) {
    auto q = std::make_unique<SerialQueue>("destroy");
    Gate gate;
    std::atomic<bool> runningEnded{false};
    auto running = q->submit([&] {
        gate.block()();
        runningEnded = true;
    });
    gate.waitReached();
    std::atomic<int> ranAfter{0};
    auto dropped = q->submit([&] { ++ranAfter; });
    std::thread destroyer([&] { q.reset(); });
    // The destructor drops what waits before it joins the running task.
    EXPECT_FALSE(dropped->wait());
    gate.open.set_value();
    destroyer.join();
    EXPECT_TRUE(runningEnded.load());
    EXPECT_TRUE(running->wait());
    EXPECT_EQ(ranAfter.load(), 0);
}

TEST(SerialQueue, DestroyedFromItsOwnTaskTouchesNoFreedMemory) {
    const int before = threadCount();
    for (int round = 0; round < 20; ++round) {
        auto q = std::make_shared<SerialQueue>("self");
        Gate gate;
        std::weak_ptr<SerialQueue> weak = q;
        // The task holds the last reference: the queue dies on its own thread.
        auto last = q->submit([&gate, keep = q]() mutable {
            gate.block()();
            keep.reset();
        });
        gate.waitReached();
        auto after = q->submit([] { ADD_FAILURE() << "ran after its queue was destroyed"; });
        q.reset();
        gate.open.set_value();
        EXPECT_TRUE(last->wait());
        EXPECT_FALSE(after->wait());
        EXPECT_TRUE(weak.expired());
    }
    // The workers end by themselves; any touch of a freed queue shows under ASan.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threadCount() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(threadCount(), before);
}
