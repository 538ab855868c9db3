#include "daemon/enumeration/CxXattrWrapper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/platform/NoFollowFs.h"

namespace {

constexpr char kUserPrefix[] = "user.";

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool decodesAsUtf8(const QByteArray& bytes, QString* out) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *out = d.decode(bytes);
    return !d.hasError();
}

// The folder and last name of a path; the folder opened as the flag says.
int openParentOf(const QString& path, QByteArray* name, bool traverseLink) {
    const QString abs = QFileInfo(path).absoluteFilePath();
    const qsizetype slash = abs.lastIndexOf(u'/');
    if (slash < 0 || slash == abs.size() - 1) {
        errno = EINVAL;
        return -1;
    }
    *name = QFile::encodeName(abs.mid(slash + 1));
    const QString parent = slash == 0 ? QStringLiteral("/") : abs.left(slash);
    if (!traverseLink) return cx::platform::openFolderNoFollow(parent);
    return ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int openPath(const QString& path, bool traverseLink) {
    QByteArray name;
    Fd dir(openParentOf(path, &name, traverseLink));
    if (dir.fd < 0) return -1;
    return CxXattrWrapper::openItemAt(dir.fd, name, traverseLink);
}

QByteArray nameList(int fd) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size <= 0) return {};
        QByteArray buf(size, Qt::Uninitialized);
        const ssize_t got = ::flistxattr(fd, buf.data(), buf.size());
        if (got >= 0) return buf.left(got);
        if (errno != ERANGE) return {};
    }
    return {};
}

std::optional<QByteArray> valueOf(int fd, const QByteArray& name) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (size < 0) return std::nullopt;
        QByteArray buf(size, Qt::Uninitialized);
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.constData(), buf.data(), buf.size());
        if (got >= 0) return buf.left(got);
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

// The readable "user." names of a descriptor, as stored (with the prefix).
QList<QByteArray> userNames(int fd) {
    QList<QByteArray> out;
    const QByteArray list = nameList(fd);
    qsizetype at = 0;
    while (at < list.size()) {
        const qsizetype end = list.indexOf('\0', at);
        const QByteArray n = list.mid(at, (end < 0 ? list.size() : end) - at);
        at = end < 0 ? list.size() : end + 1;
        if (n.startsWith(kUserPrefix)) out << n;
    }
    return out;
}

}  // namespace

QByteArray CxXattrWrapper::linuxAttributeName(const QString& name, QString* why) {
    auto refuse = [&](const QString& reason) {
        if (why) *why = reason;
        return QByteArray();
    };
    if (name.isEmpty()) return refuse(QStringLiteral("empty attribute name"));
    if (name.contains(QChar(0))) return refuse(QStringLiteral("attribute name holds a NUL"));
    for (const char* ns : {"security.", "trusted.", "system."})
        if (name.startsWith(QLatin1StringView(ns))) return refuse(QStringLiteral("attribute %1 is outside the user namespace").arg(name));
    QByteArray n = name.toUtf8();
    if (!n.startsWith(kUserPrefix)) n.prepend(kUserPrefix);
    if (n.size() > kMaxNameBytes) return refuse(QStringLiteral("attribute name too long (%1 bytes)").arg(n.size()));
    if (n.size() == qsizetype(sizeof(kUserPrefix) - 1)) return refuse(QStringLiteral("empty attribute name"));
    return n;
}

int CxXattrWrapper::openItemAt(int dirFd, const QByteArray& name, bool traverseLink) {
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    Fd path(::openat(dirFd, name.constData(), O_PATH | O_CLOEXEC | (traverseLink ? 0 : O_NOFOLLOW)));
    if (path.fd < 0) return -1;
    struct stat st {};
    if (::fstat(path.fd, &st) != 0) return -1;
    // Only files and folders carry "user." attributes; a device is never opened.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTSUP;
        return -1;
    }
    // Reopened through the descriptor itself: the same item, whatever happened to the name meanwhile.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(path.fd);
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    const int fd = ::open(self.constData(), flags);
    if (fd < 0) return -1;
    struct stat again {};
    if (::fstat(fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

QVariantMap CxXattrWrapper::allXattributesOfFd(int fd) {
    QVariantMap out;
    if (fd < 0) return out;
    for (const QByteArray& n : userNames(fd)) {
        QString name;
        if (!decodesAsUtf8(n, &name)) continue;
        if (auto v = valueOf(fd, n)) out.insert(name, *v);
    }
    return out;
}

CxXattrWrapper::ApplyResult CxXattrWrapper::setAllXattributesOnFd(const QVariantMap& attributes, int fd) {
    ApplyResult r;
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        QString why;
        const QByteArray n = linuxAttributeName(it.key(), &why);
        if (n.isEmpty()) {
            r.refused << why;
            continue;
        }
        if (it.value().typeId() != QMetaType::QByteArray && it.value().typeId() != QMetaType::QString) {
            r.refused << QStringLiteral("attribute %1 holds no data").arg(it.key());
            continue;
        }
        const QByteArray v = it.value().toByteArray();
        if (v.size() > kMaxValueBytes) {
            r.refused << QStringLiteral("attribute %1 too large (%2 bytes)").arg(it.key()).arg(v.size());
            continue;
        }
        if (fd >= 0 && ::fsetxattr(fd, n.constData(), v.constData(), v.size(), 0) == 0) ++r.applied;
        else ++r.failed;
    }
    return r;
}

QStringList CxXattrWrapper::allKeysAtPathTraverseLink(const QString& path, bool traverseLink) {
    Fd fd(openPath(path, traverseLink));
    QStringList out;
    if (fd.fd < 0) return out;
    for (const QByteArray& n : userNames(fd.fd)) {
        QString name;
        if (decodesAsUtf8(n, &name)) out << name;
    }
    return out;
}

std::optional<QByteArray> CxXattrWrapper::dataForKeyAtPathTraverseLink(const QString& name, const QString& path,
                                                                       bool traverseLink) {
    const QByteArray n = linuxAttributeName(name);
    if (n.isEmpty()) return std::nullopt;
    Fd fd(openPath(path, traverseLink));
    if (fd.fd < 0) return std::nullopt;
    return valueOf(fd.fd, n);
}

bool CxXattrWrapper::setDataForKeyAtPathTraverseLink(const QByteArray& value, const QString& name,
                                                     const QString& path, bool traverseLink, QString* why) {
    const ApplyResult r = [&] {
        Fd fd(openPath(path, traverseLink));
        const int err = errno;
        QVariantMap one{{name, value}};
        ApplyResult res = setAllXattributesOnFd(one, fd.fd);
        if (fd.fd < 0 && why && res.refused.isEmpty()) *why = QString::fromLocal8Bit(std::strerror(err));
        return res;
    }();
    if (!r.refused.isEmpty() && why) *why = r.refused.first();
    return r.applied == 1;
}

bool CxXattrWrapper::removeXAttributeAtPathTraverseLink(const QString& name, const QString& path, bool traverseLink) {
    const QByteArray n = linuxAttributeName(name);
    if (n.isEmpty()) return false;
    Fd fd(openPath(path, traverseLink));
    return fd.fd >= 0 && ::fremovexattr(fd.fd, n.constData()) == 0;
}

QVariantMap CxXattrWrapper::allXattributesTraverseLink(const QString& path, bool traverseLink) {
    Fd fd(openPath(path, traverseLink));
    return allXattributesOfFd(fd.fd);
}

CxXattrWrapper::ApplyResult CxXattrWrapper::setAllXattributesAtPathTraverseLink(const QVariantMap& attributes,
                                                                                const QString& path,
                                                                                bool traverseLink) {
    Fd fd(openPath(path, traverseLink));
    return setAllXattributesOnFd(attributes, fd.fd);
}

bool CxXattrWrapper::isTemporaryFileTraverseLink(const QString& path, bool traverseLink) {
    const QVariantMap all = allXattributesTraverseLink(path, traverseLink);
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        QString text;
        // Finder information pads the codes with zero bytes, which decode as text.
        const QByteArray v = it.value().toByteArray();
        if (decodesAsUtf8(v, &text) && text.contains(QLatin1StringView("brokMACS"))) return true;
    }
    return false;
}
