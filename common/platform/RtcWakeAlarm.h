#pragma once
// Wakes the machine at a time through the real-time clock's alarm, the sysfs
// file /sys/class/rtc/rtc0/wakealarm (seconds since the epoch; writable by
// root only). An alarm already set must be cleared ("0") before a new one is
// taken, so every setting clears first. The file is given for tests.
#include <QDateTime>
#include <QString>

namespace cx::platform {

class RtcWakeAlarm {
public:
    static QString defaultPath();  // "/sys/class/rtc/rtc0/wakealarm"
    explicit RtcWakeAlarm(QString path = defaultPath()) : path_(std::move(path)) {}

    // Sets the alarm at `when` (real time); false with a clear error when the
    // machine has no such alarm, the time is not in the future or the write fails.
    bool setAlarm(const QDateTime& when, QString* error = nullptr) const;
    bool clear(QString* error = nullptr) const;
    const QString& path() const { return path_; }

private:
    bool write(const QByteArray& value, QString* error) const;
    QString path_;
};

}  // namespace cx::platform
