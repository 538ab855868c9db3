#include "common/platform/SleepWakeMonitor.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QObject>
#include <vector>

namespace cx::platform {

namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

class LogindSleepWakeSource final : public QObject, public SleepWakeSource {
    Q_OBJECT
public:
    bool start(Handler handler, QString* why) override {
        // Without a system bus there is nothing to follow: the bus library is not started at all.
        if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") &&
            !QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) &&
            !QFileInfo::exists(QStringLiteral("/var/run/dbus/system_bus_socket"))) {
            if (why) *why = QStringLiteral("no system bus");
            return false;
        }
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            if (why) *why = QStringLiteral("no system bus: %1").arg(bus.lastError().message());
            return false;
        }
        handler_ = std::move(handler);
        if (!bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(onPrepareForSleep(bool)))) {
            handler_ = nullptr;
            if (why) *why = QStringLiteral("cannot follow logind's PrepareForSleep: %1").arg(bus.lastError().message());
            return false;
        }
        connected_ = true;
        return true;
    }
    void stop() override {
        if (connected_)
            QDBusConnection::systemBus().disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                                                    SLOT(onPrepareForSleep(bool)));
        connected_ = false;
        handler_ = nullptr;
        releaseDelayLock();
    }
    bool takeDelayLock() override {
        if (lock_.isValid()) return true;
        QDBusInterface manager(kService, kPath, kManager, QDBusConnection::systemBus());
        const QDBusReply<QDBusUnixFileDescriptor> reply =
            manager.call(QStringLiteral("Inhibit"), QStringLiteral("sleep"), QStringLiteral("Caldrix"),
                         QStringLiteral("Planning the wake for scheduled backups"), QStringLiteral("delay"));
        if (!reply.isValid()) return false;
        lock_ = reply.value();
        return lock_.isValid();
    }
    // The lock is the descriptor logind handed out; closing it lets the suspend go on.
    void releaseDelayLock() override { lock_ = QDBusUnixFileDescriptor(); }

private slots:
    void onPrepareForSleep(bool start) {
        if (handler_) handler_(start);
    }

private:
    Handler handler_;
    QDBusUnixFileDescriptor lock_;
    bool connected_ = false;
};

}  // namespace

std::unique_ptr<SleepWakeSource> makeLogindSleepWakeSource() { return std::make_unique<LogindSleepWakeSource>(); }

SleepWakeMonitor::SleepWakeMonitor(std::unique_ptr<SleepWakeSource> source) : source_(std::move(source)) {}

SleepWakeMonitor::~SleepWakeMonitor() { stop(); }

bool SleepWakeMonitor::start(QString* why) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (started_) return true;
    if (!source_) {
        if (why) *why = QStringLiteral("no sleep and wake source");
        return false;
    }
    if (!source_->start([this](bool goingToSleep) { deliver(goingToSleep); }, why)) return false;
    started_ = true;
    // Without the lock the machine may sleep before the listeners ran; they still run.
    source_->takeDelayLock();
    return true;
}

void SleepWakeMonitor::stop() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!started_) return;
    started_ = false;
    source_->stop();
    source_->releaseDelayLock();
}

int SleepWakeMonitor::addListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const int id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void SleepWakeMonitor::removeListener(int id) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    listeners_.erase(id);
}

bool SleepWakeMonitor::isAsleep() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return asleep_;
}

void SleepWakeMonitor::deliver(bool goingToSleep) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!started_ || goingToSleep == asleep_) return;  // a repeated announcement
    asleep_ = goingToSleep;
    std::vector<Listener> now;
    for (const auto& [id, l] : listeners_) now.push_back(l);
    const Event e = goingToSleep ? Event::WillSleep : Event::DidWake;
    for (const Listener& l : now)
        if (l) l(e);
    if (goingToSleep)
        source_->releaseDelayLock();
    else
        source_->takeDelayLock();
}

}  // namespace cx::platform

#include "SleepWakeMonitor.moc"
