// The lines that open an older run's session log: version, account, start time,
// location, the set, and the throttle values (the idle pair only when the
// account has the idle throttle on).
#include <gtest/gtest.h>

#include "daemon/operations/ZebOperationController.h"

using cx::operations::ZebOperationController;

TEST(OlderSessionHeader, LinesInOrderWithTheThrottlePairOnlyWhenTheIdleThrottleIsOn) {
    ZebOperationController::SessionHeader h;
    h.appName = "Caldrix";
    h.version = "6.7";
    h.user = "ann";
    h.startTime = "12-17-2026 10:00:00";
    h.location = "Desk_MAC";
    h.backupSet = {"/home/alice/Documents", "/home/alice/Pictures"};
    h.currentThrottle = "60";
    const QStringList plain = ZebOperationController::sessionHeaderLines(h);
    EXPECT_EQ(plain, (QStringList{"Caldrix Version: 6.7", "Username: ann", "Start Time: 12-17-2026 10:00:00",
                                  "Backup location: 'Desk_MAC'",
                                  "\nBackup set content:\n/home/alice/Documents\n/home/alice/Pictures",
                                  "\nCurrent bandwidth throttle value: 60\n"}));
    h.throttlePrefs = {{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleAutoPauseKey", "30"}, {"BandwidthThrottleForIdleKey", "90"}};
    const QStringList idle = ZebOperationController::sessionHeaderLines(h);
    ASSERT_EQ(idle.size(), plain.size() + 1);
    EXPECT_EQ(idle[5], "\nThrottle Value: [Mac in use: 30] [Mac not in use: 90]\n");
    EXPECT_EQ(idle.last(), plain.last());
}
