#include "common/platform/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

namespace cx::platform {

bool writeFileAtomically(const QString& path, const QByteArray& bytes, int mode) {
    // A relative path means a missing path-table key (the key itself comes back);
    // it would land in whatever folder the process runs in.
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) return false;
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    QByteArray tmpl = QFile::encodeName(info.absolutePath()) + "/." +
                      QFile::encodeName(info.fileName()) + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    if (ok && ::fchmod(fd, static_cast<mode_t>(mode < 0 ? 0644 : mode)) != 0) ok = false;
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmpl.constData(), target.constData()) != 0) ok = false;
    if (!ok) ::unlink(tmpl.constData());
    return ok;
}

}  // namespace cx::platform
