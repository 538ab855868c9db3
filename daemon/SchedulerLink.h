#pragma once
// The scheduler inside the daemon: its host over the controller, the
// coordinator, the operation logs and the account script, and the pipeline's
// end-of-job hooks. Built by cx::Daemon after the controller, taken down before it.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class CaldrixCoreOperationsCoordinator;
class CaldrixDaemonController;

namespace cx::scheduler {
class CaldrixSchedulerController;
}

namespace cx::core {
class MessageHandlerRegistry;
}

namespace cx {

class SchedulerLink {
public:
    SchedulerLink(CaldrixDaemonController& controller, CaldrixCoreOperationsCoordinator& coordinator);
    ~SchedulerLink();  // stops the scheduler thread first
    cx::scheduler::CaldrixSchedulerController& scheduler();
    // Ends the thread; the controller's calls still reach an idle scheduler.
    void stop();
    // Changes of deduplicating accounts go to the profile's online enumerator through this.
    void setCDPEnumeratorSink(std::function<void(const QString& user, const QString& profile, const QVariantMap& record)> sink);
    // The continuous-protection settings message ("CDPTimer").
    void addMessageHandlers(cx::core::MessageHandlerRegistry& registry);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace cx
