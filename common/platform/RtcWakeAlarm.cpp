#include "common/platform/RtcWakeAlarm.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::platform {

QString RtcWakeAlarm::defaultPath() { return QStringLiteral("/sys/class/rtc/rtc0/wakealarm"); }

bool RtcWakeAlarm::write(const QByteArray& value, QString* error) const {
    auto fail = [&](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (path_.isEmpty()) return fail(QStringLiteral("no wake alarm file is configured"));
    const QByteArray name = QFile::encodeName(path_);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return fail(QStringLiteral("this machine has no real-time clock wake alarm (%1: %2)")
                        .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("%1 is not the wake alarm file").arg(path_));
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot open %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
    const ssize_t n = ::write(fd, value.constData(), size_t(value.size()));
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (n != value.size() || !closed)
        return fail(QStringLiteral("cannot set %1 to %2: %3")
                        .arg(path_, QString::fromLatin1(value.trimmed()),
                             QString::fromLocal8Bit(std::strerror(n < 0 ? writeErrno : EIO))));
    return true;
}

bool RtcWakeAlarm::clear(QString* error) const { return write("0\n", error); }

bool RtcWakeAlarm::setAlarm(const QDateTime& when, QString* error) const {
    if (!when.isValid()) {
        if (error) *error = QStringLiteral("no wake time");
        return false;
    }
    const qint64 at = when.toSecsSinceEpoch();
    if (at <= QDateTime::currentSecsSinceEpoch()) {
        if (error) *error = QStringLiteral("the wake time %1 is not in the future").arg(when.toString(Qt::ISODate));
        return false;
    }
    // The kernel refuses a new alarm while one is set.
    if (!clear(error)) return false;
    return write(QByteArray::number(at) + '\n', error);
}

}  // namespace cx::platform
