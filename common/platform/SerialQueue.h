#pragma once
// A serial queue: one worker thread runs submitted tasks one at a time, in the
// order they were submitted. Tasks that have not started can be cancelled; a
// caller that needs to know whether its task ran waits on its handle.
//
// The destructor drops what waits (their handles answer false), lets the running
// task end and joins. Destroyed from one of its own tasks, it lets the worker
// end on its own: the worker keeps the queue's state alive itself, so it never
// touches a destroyed object.
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cx::platform {

class SerialQueue {
public:
    class Task {
    public:
        enum class State { Pending, Running, Finished, Cancelled };
        // Blocks until the task ran to its end (true) or was dropped (false).
        bool wait();
        State state() const;

    private:
        friend class SerialQueue;
        std::function<void()> work;
        mutable std::mutex mutex;
        std::condition_variable cv;
        State st = State::Pending;
    };
    using TaskPtr = std::shared_ptr<Task>;

    explicit SerialQueue(QString label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the block (also when called from the queue's own thread).
    void async(std::function<void()> block);
    // Queues the block and returns its handle. Called from the queue's own
    // thread the block runs at once, so waiting on the handle cannot dead-lock.
    TaskPtr submit(std::function<void()> block);
    // Runs the block on the queue and waits for it; called from the queue itself
    // it runs inline. False when the block was dropped without running.
    bool sync(const std::function<void()>& block);

    // Drops the tasks that have not started; the running one goes on.
    void cancelAllOperations();
    // Waiting plus running tasks.
    size_t operationCount() const;
    // Tasks that have not started.
    size_t pendingCount() const;
    bool isIdle() const { return operationCount() == 0; }
    void waitUntilAllOperationsAreFinished();
    // Waits until at most n tasks wait or run.
    void waitUntilOperationCountAtMost(size_t n);
    // Runs on the queue's thread each time its last task has finished (still
    // counted as running while it works).
    void setOnBecameEmpty(std::function<void()> cb);

    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    const QString& label() const { return label_; }

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& s);
    static void finishTask(const TaskPtr& t, Task::State state);
    static void dropTasks(std::deque<TaskPtr>& tasks);
    QString label_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace cx::platform
