#include "daemon/core/AccountOwners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "common/SafeNames.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::core {
namespace {

QString errorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString accountFolder(const QString& account) {
    if (!cx::isSafePathComponent(account)) return {};
    const QString p = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RootUserFolder")), {account});
    return p.startsWith(u'/') ? p : QString();
}

// Opens (making it when missing) the folder `name` in `parentFd` without
// following a link; -1 on failure.
int openOrMakeAt(int parentFd, const QByteArray& name, mode_t mode) {
    int fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parentFd, name.constData(), mode) != 0 && errno != EEXIST) return -1;
        fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

}  // namespace

bool AccountOwners::bind(const QString& account, uid_t uid, QString* why) {
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };
    if (path_.isEmpty()) return fail(QStringLiteral("no record of account owners"));
    bool ok = false;
    QVariantMap owners = cx::platform::Plist::readDictionary(path_, &ok);
    if (!ok && QFileInfo::exists(path_)) return fail(QStringLiteral("the record of account owners cannot be read"));
    const QVariant bound = owners.value(account);
    if (bound.isValid()) {
        if (bound.toLongLong() == qint64(uid)) return true;
        return fail(QStringLiteral("the account \"%1\" belongs to another user of this machine").arg(account));
    }
    owners.insert(account, qint64(uid));
    if (!cx::platform::Plist::writeFile(path_, owners, cx::platform::PlistFormat::Xml, 0600))
        return fail(QStringLiteral("the record of account owners cannot be written"));
    return true;
}

std::optional<uid_t> AccountOwners::ownerOf(const QString& account) const {
    const QVariant bound = cx::platform::Plist::readDictionary(path_).value(account);
    if (!bound.isValid()) return std::nullopt;
    return uid_t(bound.toLongLong());
}

QString accountUserFilesFolder(const QString& account, uid_t uid) {
    const QString folder = accountFolder(account);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/user-%1").arg(uid);
}

bool prepareAccountFolders(const QString& account, uid_t uid, gid_t gid, QString* why) {
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };
    const QString folder = accountFolder(account);
    if (folder.isEmpty()) return fail(QStringLiteral("no root-side folder for \"%1\"").arg(account));
    const int parent = cx::platform::openFolderNoFollow(QFileInfo(folder).absolutePath());
    if (parent < 0) return fail(QStringLiteral("%1 cannot be opened: %2").arg(QFileInfo(folder).absolutePath(), errorText()));
    const int fd = openOrMakeAt(parent, QFile::encodeName(QFileInfo(folder).fileName()), 0711);
    ::close(parent);
    if (fd < 0) return fail(QStringLiteral("%1 cannot be opened: %2").arg(folder, errorText()));
    // Root's, whoever had it before: root writes here for the account.
    bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0711) == 0;
    const int own = ok ? openOrMakeAt(fd, QStringLiteral("user-%1").arg(uid).toUtf8(), 0700) : -1;
    ::close(fd);
    if (!ok || own < 0) return fail(QStringLiteral("%1 cannot be prepared: %2").arg(folder, errorText()));
    ok = ::fchown(own, uid, gid) == 0 && ::fchmod(own, 0700) == 0;
    ::close(own);
    if (!ok) return fail(QStringLiteral("the folder of uid %1 in %2 cannot be given to it: %3").arg(uid).arg(folder, errorText()));
    return true;
}

}  // namespace cx::core
