#include "daemon/execution/OlderXattrs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <sys/stat.h>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/enumeration/CxXattrBackupManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/transfer/ZebOperationManager.h"

namespace cx::execution {

namespace {

const QString kStore = QStringLiteral("Backups.backupdb");

void trace(const QString& t) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(t, true); }

bool isRealFolder(const QString& p) {
    struct stat st {};
    return ::lstat(QFile::encodeName(p).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The side folder is the daemon's own: removed without following a link and made again 0700.
bool freshSideRoot(const QString& root) {
    const QFileInfo fi(root);
    if (const int dir = cx::platform::openFolderNoFollow(fi.absolutePath()); dir >= 0) {
        cx::platform::removeTreeAt(dir, QFile::encodeName(fi.fileName()));
        ::close(dir);
    }
    if (!QDir().mkpath(root)) return false;
    return ::chmod(QFile::encodeName(root).constData(), 0700) == 0;
}

}  // namespace

QStringList backupXattributes(const OlderXattrBackup& job, const QStringList& backupSet, CxXattrBackupManager& manager) {
    QStringList handled;
    if (!freshSideRoot(job.sideRoot)) {
        trace(QStringLiteral("Unable to write the file:(%1)").arg(job.sideRoot));
        return handled;
    }
    int n = 0;
    for (QString path : backupSet) {
        if (path.startsWith(job.volumesPrefix) && isRealFolder(path + u'/' + kStore)) path += u'/' + kStore;
        if (!path.contains(kStore)) continue;
        QStringList parts = QDir::cleanPath(path).split(u'/');
        while (!parts.isEmpty() && parts.last() != kStore) parts.removeLast();
        if (parts.isEmpty()) continue;
        const QString store = parts.join(u'/');
        const QString destination = QDir::cleanPath(QStringLiteral("/%1/%2").arg(job.destinationPath, store));
        const QString side = QStringLiteral("%1/%2").arg(job.sideRoot).arg(++n);
        if (::mkdir(QFile::encodeName(side).constData(), 0700) != 0) trace(QStringLiteral("Unable to write the file:(%1)").arg(side));
        const auto r = manager.storeXattributesForTimeMachineInFile(store, side, job.localUser);
        if (!r.ok) trace(QStringLiteral("Extended attributes of %1 not saved: %2").arg(store, r.why));
        manager.backupFileTo(side, destination);
        handled << store;
    }
    return handled;
}

QStringList searchXattributesIn(const QStringList& restoredPaths, const QString& restoreLocation, bool storageAccount,
                                CxXattrBackupManager& manager, const QString& localUser) {
    QStringList folders;
    if (restoreLocation.isEmpty()) return folders;
    for (const QString& p : restoredPaths) {
        const QStringList parts = p.split(u'/', Qt::SkipEmptyParts);
        if (parts.isEmpty()) continue;
        const QString part = storageAccount ? parts.last() : parts.first();
        if (part == u"." || part == u"..") continue;
        const QString folder = restoreLocation + u'/' + part;
        folders << folder;
        restoreXattributes(folder, restoreLocation, manager, localUser);
    }
    return folders;
}

void restoreXattributes(const QString& folder, const QString& restoreLocation, CxXattrBackupManager& manager,
                        const QString& localUser) {
    if (QFileInfo(folder).fileName() == kStore) {
        manager.resetXattributesForTimeMachine(folder, localUser);
        return;
    }
    if (restoreLocation.isEmpty() || !isRealFolder(folder)) return;
    QSet<QChar> trim;
    for (const QChar c : restoreLocation) trim.insert(c);
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (name.startsWith(u'.')) continue;
        const QString item = folder + u'/' + name;
        if (!isRealFolder(item)) continue;  // files and links have no store folder inside
        if (name == kStore) {
            manager.resetXattributesForTimeMachine(item, localUser);
            continue;
        }
        qsizetype b = 0, e = item.size();
        while (b < e && trim.contains(item.at(b))) ++b;
        while (e > b && trim.contains(item.at(e - 1))) --e;
        if (item.mid(b, e - b).split(u'/', Qt::SkipEmptyParts).size() <= 5) restoreXattributes(item, restoreLocation, manager, localUser);
    }
}

QStringList backupXattributesAfterOlderBackup(const QStringList& backupSet, const cx::transfer::OlderAccount& account,
                                              const QString& executable, CxXattrBackupManager& manager) {
    if (!cx::isSafePathComponent(account.user)) return {};
    bool any = false;
    for (const QString& p : backupSet) any = any || p.contains(kStore) || p.startsWith(QStringLiteral("/Volumes"));
    if (!any) return {};  // nothing to do: the side folder is left alone
    const QString root = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RootUserFolder")), {account.user});
    if (root.isEmpty()) return {};
    manager.SetUserName(account.user);
    manager.SetPassword(account.encodedPassword);
    manager.SetServerIP(account.serverName);
    manager.setNewServerIP(account.serverIP);
    manager.SetPortStr(QStringLiteral("--port=") + account.port);
    manager.SetZebUser(true);
    manager.SetDefaultKeyFlag(account.privateKey.isEmpty());
    manager.SetPrivateKeyPath(account.privateKey);
    manager.SetExecutorPath(executable);
    manager.setMIsLocalBackup(false);
    const bool dedup = account.userType == 1 || account.userType == 2;
    OlderXattrBackup job{root + QStringLiteral("/TimeMachine"), dedup ? QString() : account.mpcName, account.profile};
    return backupXattributes(job, backupSet, manager);
}

QStringList restoreXattributesAfterOlderRestore(const QString& profile, const QString& user, bool storageAccount,
                                                CxXattrBackupManager& manager) {
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(user)) return {};
    const QString set = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RestoresetPath")), {home, user});
    const QStringList items = cx::platform::readUserPlist(set, profile).toMap().keys();
    const QString userFolder = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("UserFolder")), {home, user});
    const cx::platform::UserFileRead where = cx::platform::readUserFile(userFolder + QStringLiteral("/RestorePath"), profile, 64 * 1024);
    const QString location = where.ok ? QDir::cleanPath(QString::fromUtf8(where.bytes).trimmed()) : QString();
    if (items.isEmpty() || !location.startsWith(u'/')) return {};
    return searchXattributesIn(items, location, storageAccount, manager, profile);
}

}  // namespace cx::execution
