// The core-operation entrance against a recording coordinator whose stopped
// operations finish only when the test says so.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::CoreOperationModel;
using cx::core::CoreOperationRef;

namespace {

struct Op : cx::core::ICoreOperationController {
    CoreOperationModel model;
    int throttled = 0;
    CoreOperationModel opModelData() const override { return model; }
    void bandwidthThrottleChanged() override { ++throttled; }
    void resendLastProgress(bool) override {}
    bool deleteInProgressLogsXmlNodes() override { return true; }
    void volumeUnmountNotificationForVolumeName(const QString&) override {}
};

// Slots per (user, slot); a stop only records, the operation keeps its slot
// until finish() (as a real one does until it has ended).
struct RecordingCoordinator : cx::core::ICoreOperationsCoordinator {
    QStringList calls;
    QList<QVariantMap> stops, starts, pendings;
    std::map<std::pair<QString, int>, std::shared_ptr<Op>> ops;
    static int slotOf(int type) { return type >= 2 ? 1 : 0; }

    std::shared_ptr<Op> run(const QString& user, const QString& profile, int type, int start, int detailed = 0) {
        auto op = std::make_shared<Op>();
        op->model = CoreOperationModel{start, detailed, type, 0, profile, user};
        ops[{user, slotOf(type)}] = op;
        return op;
    }
    void setDaemonController(CaldrixDaemonController*) override {}
    void startCoreOperationWithDetailsOperationStartType(const QVariantMap& d, int) override {
        calls << "start";
        starts << d;
    }
    void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& d) override {
        calls << "pending";
        pendings << d;
    }
    void stopCoreOperationWithDetails(const QVariantMap& d) override {
        calls << "stop";
        stops << d;
    }
    void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap&, int) override {
        calls << (pause ? "pause" : "resume");
    }
    CoreOperationRef getOperationControllerForUseroperationType(const QString& u, int type) override {
        auto it = ops.find({u, slotOf(type)});
        return it == ops.end() ? nullptr : it->second;
    }
    CoreOperationRef getBackupOpControllerForUserforProfile(const QString& u, const QString& p) override {
        auto op = getOperationControllerForUseroperationType(u, 0);
        return op && op->opModelData().profileName == p ? op : nullptr;
    }
    std::vector<CoreOperationRef> getAllBackupOperationController() override {
        std::vector<CoreOperationRef> out;
        for (auto& [k, v] : ops)
            if (k.second == 0) out.push_back(v);
        return out;
    }
    std::vector<CoreOperationRef> getAllOperationController() override {
        std::vector<CoreOperationRef> out;
        for (auto& [k, v] : ops) out.push_back(v);
        return out;
    }
    bool doesOperationExistForUseroperationTypeprofileName(const QString& u, int t, const QString& p) override {
        auto op = getOperationControllerForUseroperationType(u, t);
        return op && op->opModelData().profileName == p && op->opModelData().operationType == t;
    }
};

struct RecordingHandlers : cx::core::ICoreRequestHandlers {
    mutable QStringList calls;
    mutable QList<QVariantList> args;
    void unavailable(const char* op, const QVariantList& a) const override {
        calls << QString::fromLatin1(op);
        args << a;
    }
};

struct RecordingScheduler : cx::core::ISchedulerServices {
    mutable QStringList calls;
    void unavailable(const char* op, const QVariantList&) const override { calls << QString::fromLatin1(op); }
};

class CoreOperations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath("res"));
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("res/Localizable.plist"),
                                                   QVariantMap{{"DaemonTraceFilePath", dir.filePath("Daemon.log")},
                                                               {"InteractiveTraceFilePath", dir.filePath("Int.log")}}));
        qputenv("CALDRIX_RESOURCE_DIR", dir.filePath("res").toUtf8());
        cx::foundation::resetLocalizedStringCache();
        controller = std::make_unique<CaldrixDaemonController>(&registry);
        cx::core::SubsystemLinks links;
        links.coordinator = &coordinator;
        links.requests = &handlers;
        links.scheduler = &scheduler;
        controller->setServices(links);
        controller->dedupRestartWaitMs = 0;
    }
    void TearDown() override {
        controller.reset();
        qunsetenv("CALDRIX_RESOURCE_DIR");
        cx::foundation::resetLocalizedStringCache();
    }
    static QVariantMap request(int action, int start, int type, QVariantMap operationData = {}) {
        QVariantMap r{{"actionType", action}, {"operationStartType", start}, {"userName", "u@x"},
                      {"profileName", "alice"}, {"operationType", type}, {"operationDetailedType", 0}, {"serverType", 0}};
        if (!operationData.isEmpty()) r.insert("operationData", operationData);
        return r;
    }
    static int cancelTypeOf(const QVariantMap& stop) {
        return stop.value("operationData").toMap().value("cancelType").toInt();
    }

    QTemporaryDir dir;
    UserDS registry;
    RecordingCoordinator coordinator;
    RecordingHandlers handlers;
    RecordingScheduler scheduler;
    std::unique_ptr<CaldrixDaemonController> controller;
};

}  // namespace

TEST_F(CoreOperations, ActionsReachTheCoordinatorAsAsked) {
    const struct {
        int action;
        QStringList calls;
    } cases[] = {{0, {"start"}}, {1, {"pause"}}, {2, {"resume"}}, {3, {"stop"}}, {4, {}}, {7, {}}};
    for (const auto& c : cases) {
        coordinator.calls.clear();
        controller->receivedCoreOperationMessageWithDetails(request(c.action, 0, 0));
        EXPECT_EQ(coordinator.calls, c.calls) << "action " << c.action;
    }
    // A plain stop passes the request itself: no cancellation type of its own.
    EXPECT_EQ(coordinator.stops.last(), request(3, 0, 0));
}

TEST_F(CoreOperations, ExtraSettingZeroStopsTheLocalBackupWithTypeSixAndQueuesTheRequest) {
    coordinator.run("u@x", "alice", 1, 0);
    const QVariantMap start = request(0, 0, 0, {{"extraOperationSetting", QVariantList{0}}});
    controller->receivedCoreOperationMessageWithDetails(start);
    ASSERT_EQ(coordinator.calls, (QStringList{"stop", "pending"}));
    const QVariantMap stop = coordinator.stops.first();
    EXPECT_EQ(stop, (QVariantMap{{"profileName", "alice"}, {"userName", "u@x"}, {"operationType", 1},
                                 {"actionType", 3}, {"operationData", QVariantMap{{"cancelType", 6}}}}));
    EXPECT_EQ(coordinator.pendings.first(), start);
}

TEST_F(CoreOperations, AContinuousProtectionBackupGivesWayOnlyOnItsOwnProfile) {
    coordinator.run("u@x", "alice", 0, 2);
    controller->receivedCoreOperationMessageWithDetails(request(0, 0, 0));
    ASSERT_EQ(coordinator.calls, (QStringList{"stop", "pending"}));
    EXPECT_EQ(cancelTypeOf(coordinator.stops.first()), 6);
    EXPECT_EQ(coordinator.stops.first().value("operationStartType").toInt(), 2);

    coordinator.calls.clear();
    controller->receivedCoreOperationMessageWithDetails(request(0, 0, 2));  // a restore goes straight on
    EXPECT_EQ(coordinator.calls, QStringList{"start"});

    coordinator.calls.clear();
    QVariantMap other = request(0, 0, 0);
    other.insert("profileName", "bob");
    controller->receivedCoreOperationMessageWithDetails(other);
    EXPECT_EQ(coordinator.calls, QStringList{"start"});
}

TEST_F(CoreOperations, ExclusionChangeRestartsEnumerationAndRequeuesOnlyInteractiveOnlineBackups) {
    const struct {
        int type, start, detailed;
        bool stopped, requeued;
    } cases[] = {
        {0, 0, 0, true, true},     // interactive online backup
        {0, 1, 0, true, false},    // scheduled: the scheduler starts it again
        {1, 0, 8, false, false},   // local backup: left alone
        {0, 0, 1, false, false},   // network-drive backup: left alone
        {0, 2, 0, false, false},   // continuous protection of a standard account
    };
    for (const auto& c : cases) {
        coordinator = RecordingCoordinator{};
        handlers.calls.clear();
        coordinator.run("u@x", "alice", c.type, c.start, c.detailed);
        // What the "Enumeration" message with "ExcludeSettings" asks for.
        controller->stopBackupAndRestartEnumerationAndBackupWithDetails(
            QVariantMap{{"userName", "u@x"}, {"profileName", "alice"}, {"cancelType", 4u}});
        SCOPED_TRACE(testing::Message() << "type " << c.type << " start " << c.start << " detailed " << c.detailed);
        EXPECT_EQ(!coordinator.stops.isEmpty(), c.stopped);
        if (c.stopped) EXPECT_EQ(cancelTypeOf(coordinator.stops.first()), 4);
        EXPECT_EQ(!coordinator.pendings.isEmpty(), c.requeued);
        if (c.requeued) {
            EXPECT_EQ(coordinator.pendings.first().value("operationStartType").toInt(), c.start);
            EXPECT_FALSE(coordinator.pendings.first().contains("actionType"));
        }
        EXPECT_TRUE(handlers.calls.contains("startEnumeration"));
    }
}

TEST_F(CoreOperations, DedupStateChangeStoresTheDedupTypeAndRestartsTheUsersEnumeration) {
    registry.setUserTypeforUserName(EUserNone, "u@x");
    controller->coreFlags().shouldUpdateUserType = true;
    controller->coreFlags().isDedupStateChanged = true;
    controller->stopBackupAndRestartEnumerationAndBackupWithDetails(
        QVariantMap{{"userName", "u@x"}, {"profileName", "alice"}, {"cancelType", 9}});
    EXPECT_EQ(registry.typeOfUser("u@x"), EUserDedup);
    EXPECT_FALSE(registry.shouldUpdateDedupType());
    EXPECT_FALSE(controller->coreFlags().shouldUpdateUserType);
    EXPECT_FALSE(controller->coreFlags().isDedupStateChanged);
    EXPECT_TRUE(handlers.calls.contains("reStartEnumerationForUser"));
    EXPECT_FALSE(handlers.calls.contains("startEnumeration"));
}

TEST_F(CoreOperations, StopAllStopsThatProfilesOperationsForDeviceDeleteAndUninstallOnly) {
    coordinator.run("u@x", "alice", 0, 0);
    coordinator.run("u@x", "bob", 2, 0);
    controller->stopAllCoreOperationsForUserforProfilewith("u@x", "alice", 1);
    EXPECT_TRUE(coordinator.stops.isEmpty());
    controller->stopAllCoreOperationsForUserforProfilewith("u@x", "alice", 8);
    // The backup slot answers for types 0 and 1; the restore belongs to bob.
    ASSERT_EQ(coordinator.stops.size(), 2);
    for (const auto& s : coordinator.stops) {
        EXPECT_EQ(s.value("profileName").toString(), "alice");
        EXPECT_EQ(cancelTypeOf(s), 8);
    }
}

TEST_F(CoreOperations, UninstallStopKeepsSchedulesDeviceDeleteRemovesThem) {
    coordinator.run("u@x", "alice", 0, 0);
    controller->stopAllOperationsForUserprofilewith("u@x", "alice", 10);
    EXPECT_FALSE(scheduler.calls.contains("removeAllSchJobFromAllProfileForAUserFromPlistandProfile"));
    EXPECT_EQ(cancelTypeOf(coordinator.stops.first()), 10);
    controller->stopAllOperationsForUserprofilewith("u@x", "alice", 8);
    EXPECT_TRUE(scheduler.calls.contains("removeAllSchJobFromAllProfileForAUserFromPlistandProfile"));
}

TEST_F(CoreOperations, BandwidthChangeReachesOnlyThatProfilesBackup) {
    auto mine = coordinator.run("u@x", "alice", 0, 0);
    auto other = coordinator.run("v@x", "bob", 0, 0);
    controller->receivedBandwidthThrottleChangedMessageWithDetails(QVariantMap{{"userName", "u@x"}, {"profileName", "alice"}});
    controller->receivedBandwidthThrottleChangedMessageWithDetails(QVariantMap{{"userName", "u@x"}, {"profileName", "bob"}});
    EXPECT_EQ(mine->throttled, 1);
    EXPECT_EQ(other->throttled, 0);
}

TEST_F(CoreOperations, BackupRestoreExistenceLeavesOutContinuousProtection) {
    coordinator.run("u@x", "alice", 0, 2);
    EXPECT_FALSE(controller->doesBackupRestoreOperationExistForUserprofileName("u@x", "alice"));
    EXPECT_TRUE(controller->doesOperationExistForUserprofileName("u@x", "alice"));
    coordinator.run("u@x", "alice", 0, 1);
    EXPECT_TRUE(controller->doesBackupRestoreOperationExistForUserprofileName("u@x", "alice"));
}

TEST_F(CoreOperations, ASelfExitStopsRunningOperationsFirst) {
    coordinator.run("u@x", "alice", 0, 1);
    int status = -1;
    controller->exitProcess = [&](int s) {
        status = s;
        // The stop came before the exit.
        EXPECT_EQ(coordinator.stops.size(), 1);
    };
    controller->exitAfterStoppingWork("test");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(coordinator.stops.size(), 1);
    EXPECT_EQ(cancelTypeOf(coordinator.stops.first()), 6);
    EXPECT_FALSE(scheduler.calls.contains("removeAllSchJobFromAllProfileForAUserFromPlistandProfile"));
}
