#pragma once
// Power sources from /sys/class/power_supply. The internal battery is described
// with the keys the daemon reads: "Type" ("InternalBattery"), "Power Source State"
// ("Battery Power" while discharging, else "AC Power"), "Name", "Current Capacity"
// (percent, when known) and "Is Charging".
// CALDRIX_POWER_SUPPLY_ROOT replaces /sys/class/power_supply (tests).
#include <QString>
#include <QVariantMap>

namespace cx::platform {

class PowerSource {
public:
    static QString root();
    // The first system battery (sorted by name); an empty map when there is none.
    static QVariantMap internalBattery();
};

}  // namespace cx::platform
