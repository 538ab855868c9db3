#include "daemon/backupsetdb/DatabaseKeys.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cx::backupsetdb {

namespace {
constexpr int kSaltSize = 16;  // the cipher's file header
constexpr int kKeySize = 32;   // AES-256
// New files are known by name: the first open may reach the folder another way
// (through the held folder descriptor) than the preparation did.
QString fileName(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace

DatabaseKeys::DatabaseKeys(QByteArray accountKey, int kdfIter)
    : accountKey_(std::move(accountKey)), kdfIter_(kdfIter) {}

DatabaseKeys::Header DatabaseKeys::readSalt(const QString& path, QByteArray* salt) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Header::Missing : Header::Unreadable;
    struct stat st {};
    Header h = Header::Unreadable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            h = Header::Missing;
        } else {
            salt->resize(kSaltSize);
            if (::pread(fd, salt->data(), kSaltSize, 0) == kSaltSize) h = Header::Salt;
        }
    }
    ::close(fd);
    return h;
}

QByteArray DatabaseKeys::derive(const QByteArray& salt) const {
    QByteArray key(kKeySize, '\0');
    if (PKCS5_PBKDF2_HMAC_SHA1(accountKey_.constData(), int(accountKey_.size()),
                               reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), kdfIter_,
                               kKeySize, reinterpret_cast<unsigned char*>(key.data())) != 1)
        return {};
    return key;
}

QByteArray DatabaseKeys::rawKey(const QByteArray& key, const QByteArray& salt) const {
    return QByteArrayLiteral("x'") + key.toHex() + salt.toHex() + QByteArrayLiteral("'");
}

QByteArray DatabaseKeys::keyFor(const QString& path) { return keyFor(path, false); }

QByteArray DatabaseKeys::keyFor(const QString& path, bool forLater) {
    if (accountKey_.isEmpty()) return accountKey_;
    QByteArray salt;
    const Header h = readSalt(path, &salt);
    if (h == Header::Unreadable) return accountKey_;
    {
        std::lock_guard l(mutex_);
        // A salt prepared for a new file is used by its first open only.
        if (h == Header::Missing) salt = forLater ? QByteArray() : newSaltByPath_.take(fileName(path));
        else newSaltByPath_.remove(fileName(path));
        if (!salt.isEmpty()) {
            auto known = keyBySalt_.constFind(salt);
            if (known != keyBySalt_.cend()) return rawKey(*known, salt);
        }
    }
    if (salt.isEmpty()) {
        salt.resize(kSaltSize);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1) return accountKey_;
    }
    const QByteArray key = derive(salt);
    if (key.isEmpty()) return accountKey_;
    std::lock_guard l(mutex_);
    keyBySalt_.insert(salt, key);
    if (h == Header::Missing && forLater) newSaltByPath_.insert(fileName(path), salt);
    return rawKey(key, salt);
}

void DatabaseKeys::prepare(const QStringList& paths) {
    if (accountKey_.isEmpty() || paths.size() < 2) return;
    std::vector<std::future<void>> runs;
    for (const QString& p : paths)
        if (!p.isEmpty()) runs.push_back(std::async(std::launch::async, [this, p] { keyFor(p, true); }));
    for (auto& r : runs) r.wait();
}

}  // namespace cx::backupsetdb
