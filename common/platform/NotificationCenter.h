#pragma once
// In-process notifications: names and user-info keys are a contract between
// subsystems. Delivery is synchronous on the posting thread, in the order the
// observers were added.
#include <QString>
#include <QVariant>
#include <functional>
#include <mutex>
#include <vector>

namespace cx::platform {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    static NotificationCenter& defaultCenter();

    // Returns a token for removeObserver. An empty name observes every notification.
    int addObserver(const QString& name, Handler handler);
    void removeObserver(int token);
    void postNotification(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

private:
    struct Entry {
        int token;
        QString name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    int next_ = 1;
};

}  // namespace cx::platform
