#pragma once
#include <optional>
// The scheduler inside the daemon: its host over the controller, the
// coordinator, the operation logs and the account script, and the pipeline's
// end-of-job hooks. Built by cx::Daemon after the controller, taken down before it.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "daemon/core/URLRequest.h"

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
    // Continuous protection's entry of deduplicating accounts, and what their enumerators ask before it.
    void initiateCDPBackup(const QString& account, const QString& profile);
    bool isCDPEnabled(const QString& account, const QString& profile);
    std::optional<QString> checkCDPAccount(const QString& account, const QString& profile);
    void writeLogsForCDPOperationSkip(const QString& account, const QString& profile, const QString& reason);
    void setCDPEnumeratorSink(std::function<void(const QString& user, const QString& profile, const QVariantMap& record)> sink);
    // What the scheduler's services need of the daemon's other parts.
    struct DaemonParts {
        // 0 no online enumeration object, 1 checksums running, 2 finished.
        std::function<int(const QString& user, const QString& profile)> checksumState;
        std::function<void(const QString& user, const QString& profile)> copyMainDBToCacheDB;
        std::function<void(const QVariantMap& request)> startEnumeration;
        std::function<void(const QVariantMap& request)> checkForBackup;
        // A form POST through the daemon's web client; true when it got through.
        std::function<bool(const URLRequest& request)> postForm;
    };
    void setDaemonParts(DaemonParts parts);
    // The controller's 30-second update tick (update request, verify selection).
    void checkForUpdate();
    // The continuous-protection settings message ("CDPTimer") and the stop of a local backup for the online one.
    void addMessageHandlers(cx::core::MessageHandlerRegistry& registry);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace cx
