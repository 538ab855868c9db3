#include "daemon/transfer/DaemonCredentialFolder.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::transfer {

QString daemonCredentialFolderFor(const QString& stateFolder) {
    if (stateFolder.isEmpty() || !stateFolder.startsWith(u'/')) return {};
    return QDir::cleanPath(stateFolder) + QStringLiteral("/Credentials");
}

bool installDaemonCredentialFolder(QString* why) {
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };
    const QString state = TvLocalizedString(QStringLiteral("ApplicationRootFolderPath"));
    const QString folder = daemonCredentialFolderFor(state);
    if (folder.isEmpty()) return fail(QStringLiteral("no state folder in the path table"));
    const QByteArray parent = QFile::encodeName(QDir::cleanPath(state));
    if (!QDir().mkpath(QDir::cleanPath(state))) return fail(QStringLiteral("cannot create %1").arg(state));
    struct stat st {};
    if (::lstat(parent.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return fail(QStringLiteral("%1 is not a folder of the daemon's user closed to others").arg(state));
    const QByteArray f = QFile::encodeName(folder);
    if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    if (::lstat(f.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(QStringLiteral("%1 is not a private folder of the daemon's user").arg(folder));
    setCredentialFolder(folder);
    return true;
}

}  // namespace cx::transfer
