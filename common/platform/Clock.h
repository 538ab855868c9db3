#pragma once
// The one clock every wait, period and time stamp reads, so tests can move time.
#include <QDateTime>
#include <atomic>

namespace cx::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const { return QDateTime::currentDateTime(); }
    // Milliseconds since the epoch without a time-zone conversion: for intervals on hot paths.
    virtual qint64 nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
    // Scales a real delay (timers, retry waits): tests shrink minutes to milliseconds.
    virtual qint64 scaledMs(qint64 ms) const { return ms; }

    static Clock& instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void setInstance(Clock* clock);
};

// A clock whose time only moves when told, and whose delays are divided by a factor.
class FakeClock : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime::currentDateTime(), qint64 divisor = 1)
        : msSinceEpoch_(start.toMSecsSinceEpoch()), divisor_(divisor) {}
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(msSinceEpoch_.load()); }
    qint64 nowMs() const override { return msSinceEpoch_.load(); }
    qint64 scaledMs(qint64 ms) const override { return divisor_ > 1 ? ms / divisor_ : ms; }
    void advanceMs(qint64 ms) { msSinceEpoch_ += ms; }
    void set(const QDateTime& t) { msSinceEpoch_ = t.toMSecsSinceEpoch(); }

private:
    std::atomic<qint64> msSinceEpoch_;
    qint64 divisor_;
};

}  // namespace cx::platform
