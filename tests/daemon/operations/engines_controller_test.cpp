// The engines controller's delegate under concurrent set, clear and engine reports.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/operations/CaldrixCoreOperationEnginesController.h"

namespace {

// Counts calls; a call that arrives while the test holds it "gone" is a fault.
struct FakeManager : CaldrixEngineControllerOperationManagerProtocol {
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0}, late{0}, stops{0};
    void touch() {
        ++calls;
        if (gone.load()) ++late;
    }
    bool shouldContinueEngineProcessing() override {
        touch();
        return true;
    }
    bool shouldCompleteEngineProcessing() override {
        touch();
        return false;
    }
    void enginesControllerDidCompleteAllEnginesProcessing() override { touch(); }
    void stopBackupAsEngineExceededRetryLimit() override {
        touch();
        ++stops;
    }
    bool operationStillExists() override {
        touch();
        return true;
    }
    CaldrixEngineOperationManagerProtocol* engineManager() override { return nullptr; }
    std::shared_ptr<CaldrixUserData> userObject() override { return nullptr; }
    QString profile() override { return {}; }
};

}  // namespace

TEST(EnginesController, DelegateSetAndClearedWhileEnginesReportNeverCallsAClearedDelegate) {
    // Traces go nowhere: an empty resource folder has no path table.
    QTemporaryDir res;
    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res.path()));
    cx::foundation::resetLocalizedStringCache();
    {
        auto controller = std::make_unique<CaldrixCoreOperationEnginesController>();
        FakeManager manager;
        controller->setDelegate(&manager);
        // Past the cumulative limit every retry report asks the manager to stop.
        for (int i = 0; i <= CaldrixCoreOperationEnginesController::kCumulativeRetryLimit; ++i)
            controller->engineDidReceiveRetryWithEngineNumber(1, true);
        std::atomic<bool> run{true};
        std::atomic<int> exists{0};
        std::vector<std::thread> engines;
        for (int t = 0; t < 4; ++t) {
            engines.emplace_back([&, t] {
                while (run.load()) {
                    controller->engineDidReceiveRetryWithEngineNumber(t, true);
                    if (controller->operationStillExists()) ++exists;
                }
            });
        }
        for (int round = 0; round < 300; ++round) {
            controller->setDelegate(nullptr);
            // Returned: no call is under way and none may start.
            manager.gone = true;
            std::this_thread::yield();
            manager.gone = false;
            controller->setDelegate(&manager);
            if (round % 3 == 0) {
                // The queued clear races the reports too. It does not wait for calls
                // under way (the manager outlives it), so only the race is checked here.
                controller->clearDelegateReferenceOnComplteOperation();
                controller->syncOnQueue([] {});
                controller->setDelegate(&manager);
            }
        }
        // Set at the end: the reports reach the manager again.
        const int before = exists.load();
        for (int i = 0; i < 5000 && exists.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run = false;
        for (auto& e : engines) e.join();
        EXPECT_EQ(manager.late.load(), 0) << "a cleared delegate was called";
        EXPECT_GT(manager.stops.load(), 0);
        EXPECT_GT(exists.load(), 0);

        // Destroying the controller while engines still report: none reaches the manager afterwards.
        run = true;
        std::atomic<CaldrixCoreOperationEnginesController*> live{controller.get()};
        engines.clear();
        std::atomic<int> started{0};
        for (int t = 0; t < 2; ++t)
            engines.emplace_back([&] {
                ++started;
                while (run.load()) {
                    // Reports stop before the controller goes: only its delegate's end is raced here.
                    if (auto* c = live.load()) c->operationStillExists();
                }
            });
        while (started.load() < 2) std::this_thread::yield();
        controller->setDelegate(nullptr);
        manager.gone = true;
        run = false;
        for (auto& e : engines) e.join();
        live = nullptr;
        controller.reset();
        EXPECT_EQ(manager.late.load(), 0);
    }
    qunsetenv("CALDRIX_RESOURCE_DIR");
    cx::foundation::resetLocalizedStringCache();
}
