#pragma once
// Bandwidth throttle files of the older execution path (headless: the same
// files and message, no progress window), the pause-state file, and the
// system's idle state with its marker file, which the pipeline's throttle reads.
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace cx::scheduler {

// The key whose value applies: the idle/active pair when "EnableBandwidthThrottleKey" is on.
QString throttleKeyFor(const QVariantMap& settings, bool idle);
// The settings of the account: its own sub-dictionary when the plist has one.
QVariantMap throttleSettingsFor(const QVariantMap& preferences, const QString& account);

class OlderPathThrottle {
public:
    struct Host {
        QString preferencesPath;  // "DeamonPreferencePath"
        std::function<QString(const QString& key, const QString& account)> path;
        std::function<bool()> isSystemIdle;
        // Tag 100 to the account's applications and to every monitor.
        std::function<void(const QJsonObject&)> send;
    };
    explicit OlderPathThrottle(Host host) : host_(std::move(host)) {}

    // The run's state (the older path sets it).
    void setAccount(const QString& account, bool zebUser) {
        std::lock_guard<std::mutex> g(mutex_);
        account_ = account;
        zebUser_ = zebUser;
    }
    void setRun(const QString& operation, const QString& schedulerUser) {
        std::lock_guard<std::mutex> g(mutex_);
        scheduleOpType_ = operation;
        currentSchedulerUser_ = schedulerUser;
    }
    void setPaused(bool paused) { paused_ = paused; }

    // Applies the rule; true when the value changed (files written, message sent).
    bool bandwidthThrottingValueWriteToFile();
    // "pause.txt" beside the scheduled-job account's value file: "1" or "0".
    void setPauseState(bool paused);
    QString valueFile() const;
    QString currentKey() const;

private:
    Host host_;
    mutable std::mutex mutex_;
    QString account_, scheduleOpType_, currentSchedulerUser_, currentKey_;
    bool zebUser_ = true;
    std::atomic<bool> paused_{false};
};

// Follows the idle source (polled every 60 s): the marker exists exactly while
// the system is idle, and every change is announced once.
class IdleState {
public:
    IdleState(QString markerPath, std::function<std::optional<bool>()> source, std::function<void(bool idle)> changed)
        : marker_(std::move(markerPath)), source_(std::move(source)), changed_(std::move(changed)) {}
    // One poll; an unknown answer changes nothing.
    void poll();
    bool isIdle() const { return idle_.load(); }
    void timerBeginsIdling();
    void timerFinishedIdling();

private:
    QString marker_;
    std::function<std::optional<bool>()> source_;
    std::function<void(bool)> changed_;
    std::atomic<bool> idle_{false};
    std::mutex mutex_;
};

// logind's IdleHint of the whole machine (system bus); nullopt when logind does not answer.
std::optional<bool> logindIdleHint();

}  // namespace cx::scheduler
