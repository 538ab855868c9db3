#pragma once
// The backup-timer record of one macOS profile, kept by the client registry.
// The timer lives on the main thread and is stopped there.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <mutex>

// What TimerData needs of the daemon controller (it never owns it).
class TimerDataController {
public:
    virtual ~TimerDataController() = default;
    // The per-user settings file (daemon path table id 1) of a console user.
    virtual QString pathForApplicationFileConsoleUser(int fileId, const QString& consoleUser) = 0;
};

class TimerData {
public:
    TimerData() = default;
    ~TimerData();
    TimerData(const TimerData&) = delete;
    TimerData& operator=(const TimerData&) = delete;

    QTimer* startBackupTimer() const;
    void setStartBackupTimer(QTimer* timer);
    long long timerCount() const { return timerCount_; }
    void setTimerCount(long long v) { timerCount_ = v; }
    bool isTimerEnabled() const { return isTimerEnabled_; }
    void setIsTimerEnabled(bool v) { isTimerEnabled_ = v; }
    QString username() const;
    void setUsername(const QString& v);
    TimerDataController* mainController() const { return mainController_; }
    void setMainController(TimerDataController* c) { mainController_ = c; }
    bool isCDPEvent() const { return isCDPEvent_; }
    void setIsCDPEvent(bool v) { isCDPEvent_ = v; }

    // Stops and drops the timer on the main thread, asynchronously.
    void InvalidateTimerData();
    // Reads the enable switch and count of `username` from the console user's settings.
    void checkForTimerDetails(const QString& consoleUser);
    void initiateBackupTimer(const QString&) {}
    void checkForTimerCount(const QString&) {}

private:
    bool hasValidTimer() const;
    mutable std::mutex mutex_;
    QPointer<QTimer> startBackupTimer_;
    QString username_;
    std::atomic<long long> timerCount_{0};
    std::atomic<bool> isTimerEnabled_{false}, isCDPEvent_{false};
    TimerDataController* mainController_ = nullptr;
};
