#pragma once
// A queue that runs one operation at a time on its own thread, in the order
// the operations were added, with cancellation of what waits and a callback
// when the queue has become empty (the enumeration's width-1 operation queues).
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace cx::enumeration {

class WorkQueue {
public:
    explicit WorkQueue(QString name);
    ~WorkQueue();  // drops what waits, lets the running operation end, joins
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void addOperation(std::function<void()> op);
    // Drops the operations that have not started.
    void cancelAllOperations();
    // Waiting plus running operations.
    size_t operationCount() const;
    bool isIdle() const { return operationCount() == 0; }
    // Operations that have not started.
    size_t pendingCount() const;
    void waitUntilAllOperationsAreFinished();
    // Waits until at most n operations wait or run.
    void waitUntilOperationCountAtMost(size_t n);
    // Runs on the queue's thread each time its last operation has finished.
    void setOnBecameEmpty(std::function<void()> cb);
    const QString& name() const { return name_; }

private:
    void run();
    QString name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_, idleCv_;
    std::deque<std::function<void()>> ops_;
    bool running_ = false;
    bool stopping_ = false;
    std::function<void()> onEmpty_;
    std::thread thread_;
};

}  // namespace cx::enumeration
