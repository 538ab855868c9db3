#include "daemon/backupsetdb/OperationQueue.h"

namespace cx::backupsetdb {

bool OperationQueue::Operation::wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return st == State::Finished || st == State::Cancelled; });
    return st == State::Finished;
}

OperationQueue::Operation::State OperationQueue::Operation::state() const {
    std::lock_guard lock(mutex);
    return st;
}

OperationQueue::OperationQueue(QString label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

OperationQueue::~OperationQueue() {
    cancelAllOperations();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        if (isCurrentThread())
            thread_.detach();
        else
            thread_.join();
    }
}

void OperationQueue::finish(const OperationPtr& op, Operation::State state) {
    {
        std::lock_guard lock(op->mutex);
        op->st = state;
        op->work = nullptr;
    }
    op->cv.notify_all();
}

OperationQueue::OperationPtr OperationQueue::addOperation(std::function<void()> work) {
    auto op = std::make_shared<Operation>();
    op->work = std::move(work);
    if (isCurrentThread()) {
        {
            std::lock_guard lock(op->mutex);
            op->st = Operation::State::Running;
        }
        auto fn = std::move(op->work);
        fn();
        finish(op, Operation::State::Finished);
        return op;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            finish(op, Operation::State::Cancelled);
            return op;
        }
        pending_.push_back(op);
    }
    cv_.notify_one();
    return op;
}

bool OperationQueue::addOperationAndWait(std::function<void()> work) {
    return addOperation(std::move(work))->wait();
}

void OperationQueue::cancelAllOperations() {
    std::deque<OperationPtr> cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled.swap(pending_);
    }
    for (const auto& op : cancelled) finish(op, Operation::State::Cancelled);
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void OperationQueue::run() {
    for (;;) {
        OperationPtr op;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            op = pending_.front();
            pending_.pop_front();
            std::lock_guard opLock(op->mutex);
            op->st = Operation::State::Running;
        }
        std::function<void()> fn;
        {
            std::lock_guard opLock(op->mutex);
            fn = std::move(op->work);
        }
        if (fn) fn();
        finish(op, Operation::State::Finished);
    }
}

}  // namespace cx::backupsetdb
