// The pipeline's sleep handling: a running scheduled job keeps its own wake,
// otherwise the scheduler plans the next job's wake; waking forgets a wake
// that has not come yet.
#include <gtest/gtest.h>

#include <QStringList>
#include <memory>

#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace {

class RecordingHooks final : public CaldrixScheduleOperationHooks {
public:
    bool keepAwake = false;
    QStringList calls;
    void processPreScheduleOperationCompletionWithData(const QVariantMap&) override {}
    void scheduleOperationCompletedWithData(const QVariantMap&) override {}
    void resetSchedulerFlagOnScheduleOperationCompletion() override {}
    bool shouldPreventSystemSleepForOngoingScheduleOperation() override {
        calls << "keepAwake?";
        return keepAwake;
    }
    void wakeSystemForUpcomingScheduleOperation() override { calls << "planNextWake"; }
    void resetScheduledSleep() override { calls << "resetScheduledSleep"; }
};

}  // namespace

TEST(SleepHandling, TheSchedulerIsAskedInOrder) {
    struct Case {
        const char* name;
        bool willSleep;
        bool keepAwake;
        QStringList calls;
    } cases[] = {
        {"scheduled job running", true, true, {"keepAwake?"}},
        {"nothing running", true, false, {"keepAwake?", "planNextWake"}},
        {"woke", false, false, {"resetScheduledSleep"}},
    };
    for (const Case& c : cases) {
        CaldrixCoreOperationsCoordinator coordinator;
        auto hooks = std::make_shared<RecordingHooks>();
        hooks->keepAwake = c.keepAwake;
        coordinator.setScheduleHooks(hooks);
        coordinator.manageSystemSleepForCoreOperationsForNotification(c.willSleep);
        EXPECT_EQ(hooks->calls, c.calls) << c.name;
    }
}

TEST(SleepHandling, WithoutTheSchedulerNothingHappens) {
    CaldrixCoreOperationsCoordinator coordinator;
    auto hooks = std::make_shared<RecordingHooks>();
    coordinator.setScheduleHooks(hooks);
    hooks.reset();  // the scheduler is gone; the coordinator held it weakly
    coordinator.manageSystemSleepForCoreOperationsForNotification(true);
    coordinator.manageSystemSleepForCoreOperationsForNotification(false);
    bool accepted = true;
    coordinator.setWakeScheduler([&](const QDateTime&) { return accepted; });
    EXPECT_TRUE(coordinator.didWakeSystemOnDate(QDateTime::currentDateTime().addSecs(60)));
}
