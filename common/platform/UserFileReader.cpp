#include "common/platform/UserFileReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"

namespace cx::platform {

UserFileRead readUserFile(const QString& path, const QString& userName, qint64 maxBytes) {
    UserFileRead r;
    auto fail = [&](const QString& why) {
        r.why = why;
        return r;
    };
    if (path.isEmpty()) return fail(QStringLiteral("no file was named"));
    std::optional<FsIdentity> id;
    if (!userName.isEmpty()) {
        id = fsIdentityOf(userName);
        if (!id) return fail(QStringLiteral("unknown user %1").arg(userName));
    }
    int fd = -1;
    int err = 0;
    {
        ScopedThreadFsIdentity as(id ? &*id : nullptr);
        if (as.failed()) return fail(QStringLiteral("cannot take on the identity of %1").arg(userName));
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        err = errno;
    }
    if (fd < 0) {
        r.missing = err == ENOENT;
        return fail(err == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                 : QStringLiteral("%1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("%1 is not a regular file").arg(path));
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        return fail(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
    }
    // The size may change while it is read: never more than the cap.
    QByteArray out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            ::close(fd);
            return fail(QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
        }
        if (n == 0) break;
        if (out.size() + n > maxBytes) {
            ::close(fd);
            return fail(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
        }
        out.append(buf, n);
    }
    ::close(fd);
    r.ok = true;
    r.bytes = std::move(out);
    return r;
}

QVariant readUserPlist(const QString& path, const QString& userName, bool* ok, QString* why) {
    if (ok) *ok = false;
    const UserFileRead r = readUserFile(path, userName);
    if (!r.ok) {
        if (why) *why = r.why;
        return {};
    }
    bool parsed = false;
    QVariant v = Plist::fromData(r.bytes, &parsed);
    if (!parsed && why) *why = QStringLiteral("%1 is not a property list").arg(path);
    if (ok) *ok = parsed;
    return v;
}

bool writeUserPlist(const QString& path, const QString& userName, const QVariant& value, int mode) {
    if (path.isEmpty()) return false;
    std::optional<FsIdentity> id;
    if (!userName.isEmpty()) {
        id = fsIdentityOf(userName);
        if (!id) return false;
    }
    ScopedThreadFsIdentity as(id ? &*id : nullptr);
    if (as.failed()) return false;
    const QString folder = QFileInfo(path).path();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) return false;
    return Plist::writeFile(path, value, PlistFormat::Xml, mode);
}

}  // namespace cx::platform
