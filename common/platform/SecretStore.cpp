#include "common/platform/SecretStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/rand.h>

#include "common/platform/AtomicFile.h"
#include "common/SafeNames.h"

namespace cx::platform {

namespace {

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

}  // namespace

SecretStore::SecretStore(QString folder) : folder_(QDir::cleanPath(std::move(folder))) {}

bool SecretStore::ensureFolder(bool create, QString* error) const {
    if (folder_.isEmpty() || !QDir::isAbsolutePath(folder_)) {
        setError(error, QStringLiteral("protected storage folder is not an absolute path"));
        return false;
    }
    const QByteArray path = QFile::encodeName(folder_);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (errno != ENOENT || !create) {
            setError(error, QStringLiteral("protected storage folder missing: %1").arg(folder_));
            return false;
        }
        const QString parent = QFileInfo(folder_).absolutePath();
        if (!QDir().mkpath(parent) || (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)) {
            setError(error, QStringLiteral("cannot create protected storage folder %1: %2")
                                .arg(folder_, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        if (::lstat(path.constData(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, QStringLiteral("protected storage folder is not a folder: %1").arg(folder_));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        setError(error, QStringLiteral("protected storage folder has another owner: %1").arg(folder_));
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        setError(error, QStringLiteral("cannot restrict protected storage folder %1").arg(folder_));
        return false;
    }
    return true;
}

std::optional<QByteArray> SecretStore::read(const QString& name, QString* error) const {
    if (!cx::isSafePathComponent(name)) {
        setError(error, QStringLiteral("invalid secret name"));
        return std::nullopt;
    }
    if (!ensureFolder(false, error)) return std::nullopt;
    const QByteArray path = QFile::encodeName(folder_ + '/' + name);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("secret %1 not readable: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        setError(error, QStringLiteral("secret %1 refused: not a private file of this user").arg(name));
        return std::nullopt;
    }
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            setError(error, QStringLiteral("secret %1 read failed").arg(name));
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > (1 << 20)) {  // secrets are small; refuse anything else
            ::close(fd);
            setError(error, QStringLiteral("secret %1 too large").arg(name));
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

std::optional<QString> SecretStore::readText(const QString& name, QString* error) const {
    auto bytes = read(name, error);
    if (!bytes) return std::nullopt;
    if (bytes->endsWith("\r\n")) bytes->chop(2);
    else if (bytes->endsWith('\n')) bytes->chop(1);
    return QString::fromUtf8(*bytes);
}

bool SecretStore::write(const QString& name, const QByteArray& value, QString* error) const {
    if (!cx::isSafePathComponent(name)) {
        setError(error, QStringLiteral("invalid secret name"));
        return false;
    }
    if (!ensureFolder(true, error)) return false;
    if (!writeFileAtomically(folder_ + '/' + name, value, 0600)) {
        setError(error, QStringLiteral("secret %1 could not be written").arg(name));
        return false;
    }
    return true;
}

std::optional<QByteArray> SecretStore::readOrCreate(const QString& name, const std::function<QByteArray()>& makeValue,
                                                    QString* error) const {
    if (!cx::isSafePathComponent(name)) {
        setError(error, QStringLiteral("invalid secret name"));
        return std::nullopt;
    }
    const QByteArray path = QFile::encodeName(folder_ + '/' + name);
    struct stat st {};
    if (ensureFolder(true, error) && ::lstat(path.constData(), &st) != 0 && errno == ENOENT) {
        const QByteArray value = makeValue ? makeValue() : QByteArray();
        if (value.isEmpty()) {
            setError(error, QStringLiteral("no value for secret %1").arg(name));
            return std::nullopt;
        }
        // Exclusive create, so two processes starting at once agree on one value.
        QByteArray tmp = path + ".XXXXXX";
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) {
            setError(error, QStringLiteral("secret %1 could not be created").arg(name));
            return std::nullopt;
        }
        bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, value.constData(), size_t(value.size())) == value.size() &&
                  ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        // link() fails when another process created the secret first.
        ok = ok && ::link(tmp.constData(), path.constData()) == 0;
        ::unlink(tmp.constData());
        // The new secret must outlive a crash: other files are keyed with it.
        if (ok) syncParentFolder(QFile::decodeName(path));
        if (ok) return value;
    }
    return read(name, error);
}

QByteArray randomBytes(int count) {
    if (count <= 0) return {};
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) return {};
    return out;
}

QString randomText(int count, const QString& alphabet) {
    if (count <= 0 || alphabet.isEmpty() || alphabet.size() > 256) return {};
    QString out;
    out.reserve(count);
    // Rejection sampling keeps every character equally likely.
    const int limit = 256 - (256 % int(alphabet.size()));
    while (out.size() < count) {
        const QByteArray chunk = randomBytes(count * 2);
        if (chunk.isEmpty()) return {};
        for (char c : chunk) {
            const int v = static_cast<unsigned char>(c);
            if (v >= limit) continue;
            out.append(alphabet.at(v % alphabet.size()));
            if (out.size() == count) break;
        }
    }
    return out;
}

}  // namespace cx::platform
