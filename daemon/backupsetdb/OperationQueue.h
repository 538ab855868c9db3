#pragma once
// An operation queue of width 1: one worker thread runs operations in order;
// operations not yet started can be cancelled. Callers that must wait for their
// operation block on a condition variable, not on a poll.
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cx::backupsetdb {

class OperationQueue {
public:
    class Operation {
    public:
        enum class State { Pending, Running, Finished, Cancelled };
        // Blocks until the operation finished (true) or was cancelled (false).
        bool wait();
        State state() const;

    private:
        friend class OperationQueue;
        std::function<void()> work;
        mutable std::mutex mutex;
        std::condition_variable cv;
        State st = State::Pending;
    };
    using OperationPtr = std::shared_ptr<Operation>;

    explicit OperationQueue(QString label);
    ~OperationQueue();  // cancels what waits, lets the running operation end, joins
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Called from the queue's own thread the operation runs at once (no deadlock).
    OperationPtr addOperation(std::function<void()> work);
    // Adds and waits: true when the operation ran to its end.
    bool addOperationAndWait(std::function<void()> work);
    void cancelAllOperations();
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    size_t operationCount() const;
    const QString& label() const { return label_; }

private:
    void run();
    static void finish(const OperationPtr& op, Operation::State state);
    QString label_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<OperationPtr> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cx::backupsetdb
