#pragma once
// System sleep and wake, for any subsystem that must act before the machine
// sleeps or after it wakes (docs/sleep-wake.md).
//
// logind announces a suspend with PrepareForSleep(true) and the resume with
// PrepareForSleep(false), and before suspending it waits (up to its
// InhibitDelayMaxSec) for every "delay" inhibitor to be let go. The monitor
// holds such a lock while the machine is awake and lets it go only after its
// listeners have run for the sleep; it takes a new one on wake.
//
// Listeners run on the thread that called start() (its event loop delivers
// the bus signal), in the order they were added. removeListener() waits for a
// delivery in progress, so a removed listener is never called afterwards.
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace cx::platform {

// Where the announcements come from: logind over the system bus, or a fake.
class SleepWakeSource {
public:
    using Handler = std::function<void(bool goingToSleep)>;
    virtual ~SleepWakeSource() = default;
    // Delivers each announcement to `handler`; false (with why) when there is no source.
    virtual bool start(Handler handler, QString* why) = 0;
    virtual void stop() = 0;
    // The delay lock that holds a suspend back; both idempotent.
    virtual bool takeDelayLock() = 0;
    virtual void releaseDelayLock() = 0;
};

// logind's PrepareForSleep and Inhibit("sleep", ..., "delay").
std::unique_ptr<SleepWakeSource> makeLogindSleepWakeSource();

class SleepWakeMonitor {
public:
    enum class Event { WillSleep, DidWake };
    using Listener = std::function<void(Event)>;

    explicit SleepWakeMonitor(std::unique_ptr<SleepWakeSource> source = makeLogindSleepWakeSource());
    ~SleepWakeMonitor();  // stop()
    SleepWakeMonitor(const SleepWakeMonitor&) = delete;
    SleepWakeMonitor& operator=(const SleepWakeMonitor&) = delete;

    // Takes the delay lock and follows the announcements; false (with why) without a source.
    bool start(QString* why = nullptr);
    // Lets the lock go; no listener is called after it returns.
    void stop();

    int addListener(Listener listener);
    void removeListener(int id);
    bool isAsleep() const;

private:
    void deliver(bool goingToSleep);

    std::unique_ptr<SleepWakeSource> source_;
    mutable std::recursive_mutex mutex_;  // held through a delivery
    std::map<int, Listener> listeners_;
    int nextId_ = 1;
    bool asleep_ = false;
    bool started_ = false;
};

}  // namespace cx::platform
