#include "daemon/scheduler/RemoteFolderAndKeys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "common/SafeNames.h"
#include "daemon/foundation/StringExtensions.h"

namespace cx::scheduler {

namespace {

bool isSymbol(QChar c) {
    switch (c.category()) {
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other: return true;
    default: return false;
    }
}

template <class Pred>
QString trimBoth(QString s, Pred drop) {
    qsizetype a = 0, b = s.size();
    while (a < b && drop(s.at(a))) ++a;
    while (b > a && drop(s.at(b - 1))) --b;
    return s.mid(a, b - a);
}

}  // namespace

QString getRemoteFolderName(const QString& computerName) {
    QString name = computerName;
    QStringList parts = name.split(u' ');
    if (!parts.isEmpty() && parts.last().startsWith(u'(') && parts.last().endsWith(u')')) {
        parts.removeLast();
        name = parts.join(u' ');
    }
    static const QString removed = QStringLiteral("$%^`~!#&*()[]?;<>\u2019 '");
    for (const QChar c : removed) name.remove(c);
    if (name.isEmpty()) return {};
    name = trimBoth(name, [](QChar c) { return !c.isLetterOrNumber(); });
    name = trimBoth(name, isSymbol);
    name = trimBoth(name, [](QChar c) { return c.isMark(); });
    return name;
}

PrivateKeyRead privateKeyValueForUser(const QString& account, const QString& rootFolder, const QString& encKeyPath) {
    PrivateKeyRead r;
    if (!cx::isSafePathComponent(account) || rootFolder.isEmpty()) {
        r.error = QStringLiteral("No private key: \"%1\" is not a valid account name").arg(account);
        return r;
    }
    r.encoded = !encKeyPath.isEmpty() && QFileInfo::exists(encKeyPath + QStringLiteral("ENCL"));
    const QString store = QStringLiteral("%1/%2/%3").arg(rootFolder, account,
                                                         r.encoded ? QStringLiteral("P6R6V5T8Z9Q5V6J5TZFJ")
                                                                   : QStringLiteral("C4Y5L7I5W6P1Y7Q9"));
    const int fd = ::open(QFile::encodeName(store).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno == ENOENT ? QStringLiteral("The private key store of %1 is missing (%2)").arg(account, store)
                                  : QStringLiteral("The private key store %1 cannot be opened: %2")
                                        .arg(store, QString::fromLocal8Bit(strerror(errno)));
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        ::close(fd);
        r.error = QStringLiteral("The private key store %1 is not a file of root's; not used").arg(store);
        return r;
    }
    // Only root may read it.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        r.error = QStringLiteral("The private key store %1 cannot be read").arg(store);
        return r;
    }
    r.key = tarvexExtension::decryptedString(QString::fromUtf8(f.readAll()));
    if (r.key.isEmpty()) r.error = QStringLiteral("The private key store %1 is empty").arg(store);
    return r;
}

PrivateKeySessionFile::PrivateKeySessionFile(const QString& account, const QString& rootFolder,
                                             const QString& encKeyPath, const QString& rootUserFolder,
                                             const QDateTime& now) {
    const PrivateKeyRead key = privateKeyValueForUser(account, rootFolder, encKeyPath);
    if (!key.error.isEmpty()) {
        error_ = key.error;
        return;
    }
    if (rootUserFolder.isEmpty() || !QDir().mkpath(rootUserFolder)) {
        error_ = QStringLiteral("No folder for the private key session file of %1").arg(account);
        return;
    }
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
    const QByteArray bytes = key.key.toUtf8();
    for (int n = 0; n < 100; ++n) {
        const QString path = n == 0 ? QStringLiteral("%1/%2_k.txt").arg(rootUserFolder, stamp)
                                    : QStringLiteral("%1/%2-%3_k.txt").arg(rootUserFolder, stamp).arg(n);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error_ = QStringLiteral("The private key session file %1 cannot be made: %2")
                         .arg(path, QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        ::fchmod(fd, 0600);
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        if (!written) {
            ::unlink(QFile::encodeName(path).constData());
            error_ = QStringLiteral("The private key session file %1 cannot be written").arg(path);
            return;
        }
        path_ = path;
        return;
    }
    error_ = QStringLiteral("No free name for a private key session file in %1").arg(rootUserFolder);
}

PrivateKeySessionFile::~PrivateKeySessionFile() { remove(); }

void PrivateKeySessionFile::remove() {
    if (!path_.isEmpty()) ::unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

}  // namespace cx::scheduler
