#include "daemon/localdb/ArchiveCleanupEntries.h"

#include <QFile>
#include <QRunnable>
#include <QThreadPool>

#include <mutex>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

std::mutex gFactoryMutex;
std::function<ArchiveCleanupTarget(const QString&, const QString&)> gFactory;

void removeAsProfile(const QString& path, const QString& profile) {
    cx::core::ScopedUserFileAccess scope(profile);
    cx::core::FsIdentityGuard identity;
    ::unlink(QFile::encodeName(path).constData());  // removes a link itself, never its target
}

}  // namespace

void setArchiveCleanupTargetFactory(std::function<ArchiveCleanupTarget(const QString&, const QString&)> f) {
    std::lock_guard<std::mutex> g(gFactoryMutex);
    gFactory = std::move(f);
}

void removeEntriesFromTvfileCleanupNow(const QString& user, const QString& profile, int accountKind,
                                       const QString& profileHome) {
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        daemonTrace(QStringLiteral("Clean-up entries not removed: bad account or profile name"));
        return;
    }
    ArchiveCleanupTarget target;
    {
        std::lock_guard<std::mutex> g(gFactoryMutex);
        if (gFactory) target = gFactory(user, profile);
    }
    const QString online = QStringLiteral("Online");
    if (accountKind != 0) {
        const QString list = cx::operations::tablePath(QStringLiteral("RestoreDeletedFilesList"), {profileHome, user});
        if (list.isEmpty()) return;
        const auto r = cx::platform::readUserFile(list, profile);
        if (r.ok && target.removeDeletedFiles)
            target.removeDeletedFiles(QString::fromUtf8(r.bytes).split(u'\n'), profile, online);
        else if (!r.ok && !r.missing)
            daemonTrace(QStringLiteral("Deleted-files list %1 not read: %2").arg(list, r.why));
        removeAsProfile(list, profile);
        return;
    }
    const QString list = cx::operations::tablePath(QStringLiteral("RestoreDeletedFilesProductionList"), {profileHome, user});
    if (list.isEmpty()) return;
    bool ok = false;
    QString why;
    const QVariantMap byMachine = cx::platform::readUserPlist(list, profile, &ok, &why).toMap();
    if (!ok && !why.isEmpty()) daemonTrace(QStringLiteral("Deleted-files list %1 not read: %2").arg(list, why));
    if (target.removeDeletedProductionFiles)
        for (auto it = byMachine.begin(); it != byMachine.end(); ++it)
            target.removeDeletedProductionFiles(it.value().toStringList(), profile, online, it.key());
    removeAsProfile(list, profile);
}

void removeEntriesFromTvfile_cleanupAfterRestoreDeleteForUserforProfileName(const QString& user, const QString& profile,
                                                                            int accountKind, const QString& profileHome) {
    QThreadPool::globalInstance()->start(
        [user, profile, accountKind, profileHome] { removeEntriesFromTvfileCleanupNow(user, profile, accountKind, profileHome); });
}

}  // namespace cx::localdb
