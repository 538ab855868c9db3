#pragma once
// A serial queue: one worker thread that runs submitted blocks in order.
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace cx::platform {

class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();  // runs what is queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> block);
    // Runs the block on the queue and waits for it; called from the queue itself it runs inline.
    void sync(const std::function<void()>& block);
    const QString& label() const { return label_; }

private:
    void run();
    QString label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cx::platform
