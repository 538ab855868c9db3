#include "common/platform/NotificationCenter.h"

namespace cx::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const QString& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const int token = next_++;
    entries_.push_back({token, name, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(int token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::postNotification(const QString& name, const QVariant& object, const QVariantMap& userInfo) {
    // Snapshot so observers may add or remove observers while being called.
    std::vector<std::shared_ptr<Handler>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.name.isEmpty() || e.name == name) targets.push_back(e.handler);
    }
    const Notification n{name, object, userInfo};
    for (const auto& h : targets) (*h)(n);
}

}  // namespace cx::platform
