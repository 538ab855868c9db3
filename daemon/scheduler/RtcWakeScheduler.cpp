#include "daemon/scheduler/RtcWakeScheduler.h"

#include "common/platform/Clock.h"
#include "common/platform/RtcWakeAlarm.h"

namespace cx::scheduler {

CaldrixWakeScheduler makeRtcWakeScheduler(QString alarmPath, std::function<void(const QString&)> trace) {
    return [alarm = cx::platform::RtcWakeAlarm(std::move(alarmPath)), trace](const QDateTime& when) {
        const qint64 ahead = cx::platform::Clock::instance().now().msecsTo(when);
        QString error;
        if (alarm.setAlarm(QDateTime::currentDateTime().addMSecs(ahead), &error)) return true;
        if (trace) trace(QStringLiteral("The system wake is not set: %1").arg(error));
        return false;
    };
}

}  // namespace cx::scheduler
