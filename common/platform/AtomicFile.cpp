#include "common/platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

namespace cx::platform {

namespace {

bool fail(QString* error, const QString& what) {
    if (error) *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool syncFolder(const QByteArray& folder) {
    const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    // Some file systems cannot sync a folder; nothing more can be done there.
    const bool ok = ::fsync(dfd) == 0 || errno == EINVAL;
    ::close(dfd);
    return ok;
}

}  // namespace

bool writeFileAtomically(const QString& path, const QByteArray& bytes, const FileAccess& access, QString* error) {
    // A relative path means a missing path-table key (the key itself comes back);
    // it would land in whatever folder the process runs in.
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) {
        if (error) *error = QStringLiteral("not an absolute path: \"%1\"").arg(path);
        return false;
    }
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    QByteArray tmpl = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, QStringLiteral("cannot create a temporary file beside %1").arg(path));
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    QString step = QStringLiteral("cannot write %1").arg(path);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    // Owner before mode: a chown may clear mode bits. Both are set on the hidden
    // file, so the file never appears under its name with other rights.
    if (ok && (access.owner || access.group)) {
        ok = ::fchown(fd, access.owner ? *access.owner : static_cast<uid_t>(-1),
                      access.group ? *access.group : static_cast<gid_t>(-1)) == 0;
        if (!ok) step = QStringLiteral("cannot set the owner of %1").arg(path);
    }
    if (ok && ::fchmod(fd, static_cast<mode_t>(access.mode < 0 ? 0644 : access.mode)) != 0) {
        ok = false;
        step = QStringLiteral("cannot set the mode of %1").arg(path);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0 && ok) ok = false;
    // rename() replaces a symlink at the target itself; it never writes through it.
    if (ok && ::rename(tmpl.constData(), target.constData()) != 0) {
        ok = false;
        step = QStringLiteral("cannot replace %1").arg(path);
    }
    if (!ok) {
        const int e = errno;
        ::unlink(tmpl.constData());
        errno = e;
        return fail(error, step);
    }
    if (!syncFolder(folder)) return fail(error, QStringLiteral("%1 replaced, but its folder could not be synced").arg(path));
    return true;
}

bool syncParentFolder(const QString& path) {
    if (path.isEmpty()) return false;
    return syncFolder(QFile::encodeName(QFileInfo(path).absolutePath()));
}

}  // namespace cx::platform
