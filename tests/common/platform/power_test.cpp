#include <gtest/gtest.h>

#include "common/platform/PowerSource.h"
#include "tests/common/platform/FakeSystem.h"

using cx::platform::PowerSource;

TEST(PowerSource, SystemBatteryIsDescribedAndDeviceBatteriesIgnored) {
    cx::test::FakeSystem sys;
    EXPECT_TRUE(PowerSource::internalBattery().isEmpty());  // a desktop

    sys.addPowerSupply("AC", "Mains", "");
    sys.addPowerSupply("hidpp_battery_0", "Battery", "Discharging", 40, "Device");  // a mouse
    EXPECT_TRUE(PowerSource::internalBattery().isEmpty());

    sys.addPowerSupply("BAT0", "Battery", "Discharging", 73);
    QVariantMap m = PowerSource::internalBattery();
    EXPECT_EQ(m["Type"].toString(), "InternalBattery");
    EXPECT_EQ(m["Name"].toString(), "BAT0");
    EXPECT_EQ(m["Power Source State"].toString(), "Battery Power");
    EXPECT_EQ(m["Current Capacity"].toInt(), 73);

    for (const char* status : {"Charging", "Full", "Not charging", "Unknown"}) {
        cx::test::FakeSystem::write(sys.power() + "/BAT0/status", QString(status) + "\n");
        EXPECT_EQ(PowerSource::internalBattery()["Power Source State"].toString(), "AC Power") << status;
    }
}
