#pragma once
// The pipeline's wake scheduler over the real-time clock's alarm. The daemon's
// clock may be moved (tests, the demo): the alarm is set as far ahead of the
// real time as the wake lies ahead of the daemon's time.
#include <QString>
#include <functional>

#include "daemon/operations/CaldrixCoreOperationServices.h"

namespace cx::scheduler {

// `alarmPath`: the RTC alarm file; `trace` gets the reason of a refused wake.
CaldrixWakeScheduler makeRtcWakeScheduler(QString alarmPath, std::function<void(const QString&)> trace);

}  // namespace cx::scheduler
