#pragma once
// The daemon's one owner: builds every subsystem in dependency order with its
// collaborators passed in, links them to the controller, and takes them down
// in the reverse order. main.cpp makes one; tests may make their own.
#include <QDeadlineTimer>
#include <memory>

class CaldrixCoreOperationsCoordinator;
class CaldrixDaemonController;
class UserDS;
class UserRecordSetup;

namespace cx::enumeration {
class SizeCalculationInstallation;
struct EnumerationInstallation;
}
namespace cx::core {
class JobSideServices;
}
namespace cx::oplogs {
class WebRequestServices;
class PeriodicCleanupInstallation;
class CleaningLogUpload;
}
namespace cx::operations {
class CoreOperationsLink;
class OlderPathControllers;
}
namespace cx::platform {
class SleepWakeMonitor;
class SleepWakeSource;
}
namespace cx::scheduler {
class CaldrixControllerHousekeeping;
}
namespace cx::remote {
class RemoteManagement;
}

namespace cx {

class SchedulerLink;

class Daemon {
public:
    // How long the ordered shutdown waits for operations and children before
    // it ends them by force.
    static constexpr qint64 kShutdownDeadlineMs = 20000;

    // registry: the client registry (default: the process's one).
    explicit Daemon(UserDS* registry = nullptr);
    ~Daemon();  // shuts down first when run() was called and shutdown() was not
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Start-up of the controller (awakeFromNib); the run loop does the rest.
    void run();
    // Reverse order: stop accepting requests, cancel the operations and wait
    // for them and the children, let the walks end, join the threads and
    // tasks, unlink the subsystems. Idempotent; call with the run loop ended.
    void shutdown(qint64 deadlineMs = kShutdownDeadlineMs);

    // Where sleep and wake come from (default: logind); before run().
    void setSleepWakeSource(std::unique_ptr<cx::platform::SleepWakeSource> source);

    CaldrixDaemonController& controller() { return *controller_; }
    CaldrixCoreOperationsCoordinator& coordinator() { return *coordinator_; }

private:
    // Declared in construction order; destroyed in the reverse.
    std::unique_ptr<CaldrixDaemonController> controller_;
    std::unique_ptr<cx::enumeration::EnumerationInstallation> enumeration_;
    // Sign-in's credential move, beside the enumeration starts in one request link.
    std::unique_ptr<UserRecordSetup> records_;
    std::unique_ptr<cx::oplogs::WebRequestServices> web_;
    // The older path's job maker; outlives the requests that hold its jobs.
    std::unique_ptr<cx::operations::OlderPathControllers> olderPath_;
    std::unique_ptr<cx::core::JobSideServices> requests_;
    // The background size calculators the size triggers of requests_ start.
    std::unique_ptr<cx::enumeration::SizeCalculationInstallation> sizeCalculators_;
    std::unique_ptr<cx::oplogs::PeriodicCleanupInstallation> periodicCleanup_;
    std::unique_ptr<cx::oplogs::CleaningLogUpload> cleaningUpload_;
    std::unique_ptr<CaldrixCoreOperationsCoordinator> coordinator_;
    std::unique_ptr<cx::operations::CoreOperationsLink> operations_;
    // 9 the scheduler thread; ended first at shutdown, destroyed before the coordinator.
    std::unique_ptr<SchedulerLink> scheduler_;
    // The controller's housekeeping (also held by the scheduler) and the sleep and wake it follows.
    std::shared_ptr<cx::scheduler::CaldrixControllerHousekeeping> housekeeping_;
    std::unique_ptr<cx::platform::SleepWakeSource> sleepWakeSource_;
    std::unique_ptr<cx::platform::SleepWakeMonitor> sleepWake_;
    // 13 remote-management sessions: started after start-up, stopped first at shutdown.
    std::unique_ptr<cx::remote::RemoteManagement> remote_;
    bool running_ = false;
    bool shutDown_ = false;
};

}  // namespace cx
