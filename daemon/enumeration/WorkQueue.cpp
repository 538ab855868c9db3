#include "daemon/enumeration/WorkQueue.h"

namespace cx::enumeration {

WorkQueue::WorkQueue(QString name) : name_(std::move(name)), thread_([this] { run(); }) {}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        ops_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WorkQueue::addOperation(std::function<void()> op) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        ops_.push_back(std::move(op));
    }
    cv_.notify_one();
}

void WorkQueue::cancelAllOperations() {
    std::lock_guard<std::mutex> lock(mutex_);
    ops_.clear();
    if (!running_) idleCv_.notify_all();
}

size_t WorkQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_.size() + (running_ ? 1 : 0);
}

size_t WorkQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_.size();
}

void WorkQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    idleCv_.wait(lock, [this] { return ops_.empty() && !running_; });
}

void WorkQueue::waitUntilOperationCountAtMost(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    idleCv_.wait(lock, [this, n] { return ops_.size() + (running_ ? 1 : 0) <= n; });
}

void WorkQueue::setOnBecameEmpty(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    onEmpty_ = std::move(cb);
}

void WorkQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !ops_.empty(); });
        if (stopping_) return;
        std::function<void()> op = std::move(ops_.front());
        ops_.pop_front();
        running_ = true;
        lock.unlock();
        op();
        lock.lock();
        if (ops_.empty() && onEmpty_ && !stopping_) {
            // Still counted as running while the observer works.
            std::function<void()> cb = onEmpty_;
            lock.unlock();
            cb();
            lock.lock();
        }
        running_ = false;
        // Waiters for an empty queue and for a shorter one.
        idleCv_.notify_all();
    }
}

}  // namespace cx::enumeration
