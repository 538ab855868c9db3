#pragma once
// A sleep and wake source driven by the test: announce(true) is logind's
// PrepareForSleep(true). It writes "lock", "release" and each announcement
// into a shared journal, so a test sees what ran while the lock was held.
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

#include "common/platform/SleepWakeMonitor.h"

namespace cx::test {

struct SleepJournal {
    std::mutex m;
    QStringList lines;
    bool locked = false;
    void add(const QString& line) {
        std::lock_guard<std::mutex> g(m);
        lines << line;
    }
    QStringList take() {
        std::lock_guard<std::mutex> g(m);
        QStringList out;
        out.swap(lines);
        return out;
    }
};

class FakeSleepWakeSource final : public cx::platform::SleepWakeSource {
public:
    explicit FakeSleepWakeSource(std::shared_ptr<SleepJournal> journal, bool available = true)
        : journal_(std::move(journal)), available_(available) {}
    bool start(Handler handler, QString* why) override {
        if (!available_) {
            if (why) *why = QStringLiteral("no system bus");
            return false;
        }
        handler_ = std::move(handler);
        return true;
    }
    void stop() override { handler_ = nullptr; }
    bool takeDelayLock() override {
        if (!journal_->locked) journal_->add(QStringLiteral("lock"));
        journal_->locked = true;
        return true;
    }
    void releaseDelayLock() override {
        if (journal_->locked) journal_->add(QStringLiteral("release"));
        journal_->locked = false;
    }
    // What logind would send.
    void announce(bool goingToSleep) {
        if (handler_) handler_(goingToSleep);
    }

private:
    std::shared_ptr<SleepJournal> journal_;
    bool available_;
    Handler handler_;
};

}  // namespace cx::test
