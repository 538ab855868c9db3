#include "common/platform/SerialQueue.h"

namespace cx::platform {

// Everything the worker touches lives here, owned jointly by the queue and the
// worker, so a queue destroyed from its own thread leaves the worker valid state.
struct SerialQueue::Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;  // new work or stopping
    std::condition_variable idle;  // the count went down
    std::deque<TaskPtr> pending;
    bool running = false;
    bool stopping = false;
    std::function<void()> onEmpty;
};

bool SerialQueue::Task::wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return st == State::Finished || st == State::Cancelled; });
    return st == State::Finished;
}

SerialQueue::Task::State SerialQueue::Task::state() const {
    std::lock_guard lock(mutex);
    return st;
}

void SerialQueue::finishTask(const TaskPtr& t, Task::State state) {
    {
        std::lock_guard lock(t->mutex);
        t->st = state;
    }
    t->cv.notify_all();
}

// Closures are destroyed outside the queue's lock: they may own anything.
void SerialQueue::dropTasks(std::deque<TaskPtr>& tasks) {
    for (const auto& t : tasks) {
        std::function<void()> work;
        {
            std::lock_guard lock(t->mutex);
            work.swap(t->work);
        }
        finishTask(t, Task::State::Cancelled);
    }
    tasks.clear();
}

SerialQueue::SerialQueue(QString label) : label_(std::move(label)), shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([s = shared_] { run(s); });
}

SerialQueue::~SerialQueue() {
    std::deque<TaskPtr> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped.swap(shared_->pending);
    }
    shared_->wake.notify_all();
    shared_->idle.notify_all();
    dropTasks(dropped);
    if (isCurrentThread())
        thread_.detach();  // the worker holds its own reference to the state
    else
        thread_.join();
}

void SerialQueue::async(std::function<void()> block) {
    auto t = std::make_shared<Task>();
    t->work = std::move(block);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->pending.push_back(std::move(t));
    }
    shared_->wake.notify_one();
}

SerialQueue::TaskPtr SerialQueue::submit(std::function<void()> block) {
    auto t = std::make_shared<Task>();
    if (isCurrentThread()) {
        {
            std::lock_guard lock(t->mutex);
            t->st = Task::State::Running;
        }
        if (block) block();
        finishTask(t, Task::State::Finished);
        return t;
    }
    t->work = std::move(block);
    bool dropped = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping)
            dropped = true;
        else
            shared_->pending.push_back(t);
    }
    if (dropped) {
        t->work = nullptr;
        finishTask(t, Task::State::Cancelled);
        return t;
    }
    shared_->wake.notify_one();
    return t;
}

bool SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrentThread()) {
        block();
        return true;
    }
    // The block is borrowed: the task only runs while this caller waits for it.
    return submit([&block] { block(); })->wait();
}

void SerialQueue::cancelAllOperations() {
    std::deque<TaskPtr> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        dropped.swap(shared_->pending);
    }
    shared_->idle.notify_all();
    dropTasks(dropped);
}

size_t SerialQueue::operationCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pending.size() + (shared_->running ? 1 : 0);
}

size_t SerialQueue::pendingCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pending.size();
}

void SerialQueue::waitUntilAllOperationsAreFinished() { waitUntilOperationCountAtMost(0); }

void SerialQueue::waitUntilOperationCountAtMost(size_t n) {
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [this, n] {
        return shared_->stopping || shared_->pending.size() + (shared_->running ? 1 : 0) <= n;
    });
}

void SerialQueue::setOnBecameEmpty(std::function<void()> cb) {
    std::lock_guard lock(shared_->mutex);
    shared_->onEmpty = std::move(cb);
}

void SerialQueue::run(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stopping || !s->pending.empty(); });
        if (s->stopping) return;
        TaskPtr t = std::move(s->pending.front());
        s->pending.pop_front();
        s->running = true;
        lock.unlock();
        std::function<void()> work;
        {
            std::lock_guard tl(t->mutex);
            t->st = Task::State::Running;
            work.swap(t->work);
        }
        if (work) work();
        work = nullptr;
        finishTask(t, Task::State::Finished);
        t.reset();
        lock.lock();
        if (s->pending.empty() && s->onEmpty && !s->stopping) {
            std::function<void()> cb = s->onEmpty;
            lock.unlock();
            cb();
            lock.lock();
        }
        s->running = false;
        s->idle.notify_all();
    }
}

}  // namespace cx::platform
