#include "standins/maker-server/StandInThread.h"

#include <QMetaObject>
#include <QObject>

namespace cx::standins {

StandInThread::StandInThread() {
    // The context is moved before the thread starts, so everything made here is
    // ordered before the thread's first step by its creation.
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start();
}

StandInThread::~StandInThread() {
    for (auto it = exits_.rbegin(); it != exits_.rend(); ++it) call(*it);
    QObject* c = context_;
    QMetaObject::invokeMethod(c, [c] { delete c; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void StandInThread::call(const std::function<void()>& f) {
    QMetaObject::invokeMethod(context_, f, Qt::BlockingQueuedConnection);
}

}  // namespace cx::standins
