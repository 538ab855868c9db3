#include "common/platform/Clock.h"

#include <QByteArray>
#include <optional>

namespace cx::platform {
namespace {
Clock gSystemClock;

// Real time with delays divided by CALDRIX_CLOCK_DIVISOR (test runs of whole
// programs). With CALDRIX_CLOCK_START (seconds since the epoch) the time starts
// there and runs CALDRIX_CLOCK_DIVISOR times as fast, so a day of schedules
// passes in minutes.
class DividedClock : public Clock {
public:
    DividedClock(qint64 divisor, std::optional<qint64> startMs)
        : divisor_(divisor), startMs_(startMs), realStartMs_(QDateTime::currentMSecsSinceEpoch()) {}
    QDateTime now() const override { return startMs_ ? QDateTime::fromMSecsSinceEpoch(nowMs()) : Clock::now(); }
    qint64 nowMs() const override {
        const qint64 real = QDateTime::currentMSecsSinceEpoch();
        return startMs_ ? *startMs_ + (real - realStartMs_) * divisor_ : real;
    }
    qint64 scaledMs(qint64 ms) const override { return ms / divisor_; }

private:
    qint64 divisor_;
    std::optional<qint64> startMs_;
    qint64 realStartMs_;
};

Clock* startClock() {
    bool ok = false;
    const qint64 divisor = qgetenv("CALDRIX_CLOCK_DIVISOR").toLongLong(&ok);
    if (!ok || divisor <= 1) return &gSystemClock;
    bool started = false;
    const qint64 start = qgetenv("CALDRIX_CLOCK_START").toLongLong(&started);
    static DividedClock divided(divisor, started && start > 0 ? std::optional<qint64>(start * 1000) : std::nullopt);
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
