#include "common/platform/Clock.h"

#include <QByteArray>

namespace cx::platform {
namespace {
Clock gSystemClock;

// Real time with delays divided by CALDRIX_CLOCK_DIVISOR (test runs of whole programs).
class DividedClock : public Clock {
public:
    explicit DividedClock(qint64 divisor) : divisor_(divisor) {}
    qint64 scaledMs(qint64 ms) const override { return ms / divisor_; }

private:
    qint64 divisor_;
};

Clock* startClock() {
    bool ok = false;
    const qint64 divisor = qgetenv("CALDRIX_CLOCK_DIVISOR").toLongLong(&ok);
    if (!ok || divisor <= 1) return &gSystemClock;
    static DividedClock divided(divisor);
    return &divided;
}

std::atomic<Clock*> gClock{nullptr};  // chosen at first use
}  // namespace

Clock& Clock::instance() {
    Clock* c = gClock.load();
    if (!c) {
        Clock* none = nullptr;
        gClock.compare_exchange_strong(none, startClock());
        c = gClock.load();
    }
    return *c;
}
void Clock::setInstance(Clock* clock) { gClock.store(clock ? clock : startClock()); }

}  // namespace cx::platform
