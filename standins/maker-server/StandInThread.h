#pragma once
// Runs stand-in objects on a thread of their own, so that a test may block its
// own thread in a synchronous client call while they answer.
#include <QThread>
#include <functional>
#include <vector>

namespace cx::standins {

class StandInThread {
public:
    StandInThread();
    ~StandInThread();  // runs the clean-up calls on the thread, then stops it
    // Runs f on the stand-in thread and waits for it.
    void call(const std::function<void()>& f);
    // Runs f on the stand-in thread when the thread ends (e.g. deleting objects).
    void atExit(std::function<void()> f) { exits_.push_back(std::move(f)); }

private:
    QThread thread_;
    class QObject* context_ = nullptr;
    std::vector<std::function<void()>> exits_;
};

}  // namespace cx::standins
