#include "daemon/enumeration/ThumbnailController.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

bool removeEntry(const QString& parent, const QByteArray& name) {
    const int dir = cx::platform::openFolderNoFollow(parent);
    if (dir < 0) return false;
    const bool ok = cx::platform::removeTreeAt(dir, name).ok;
    ::close(dir);
    return ok;
}

}  // namespace

// ------------------------------------------------------------ controller

ThumbnailController::ThumbnailController(const QString& folder, const QVariantMap& details)
    : folder_(folder), details_(details) {
    auto text = [&](const char* k) { return details_.value(QLatin1StringView(k)).toString(); };
    backupManager_.setBackupDelegate(this);
    backupManager_.SetUserName(text("username"));
    backupManager_.SetPassword(text("password"));
    backupManager_.SetServerIP(text("server"));
    backupManager_.setNewServerIP(text("serverIP"));
    backupManager_.SetPortStr(text("port"));
    if (details_.value(QStringLiteral("isZebUser")).toBool()) backupManager_.SetZebUser(true);
    backupManager_.SetDefaultKeyFlag(details_.value(QStringLiteral("isDefaultKey")).toBool());
    backupManager_.SetPrivateKeyPath(text("privateKeyPath"));
    backupManager_.SetExecutorPath(text("ExePath"));
    backupManager_.setSyncFolderPath(text("SyncFolderPath"));
    backupManager_.setDeviceID(text("deviceID"));
    backupManager_.setAccountKind(details_.value(QStringLiteral("accountKind")).toInt());
    generator_.setDelegate(this);
    generator_.setInternediateSize1(QSizeF(1280, 960));
    generator_.setIntermediateSize2(QSizeF(135, 135));
    generator_.setIntermediateSize3(QSizeF(40, 40));
    generator_.setDestinationFolder(folder_);
    generator_.setImageOwner(text("localUser"));
}

ThumbnailController::~ThumbnailController() { join(); }

void ThumbnailController::join() {
    if (upload_.joinable() && upload_.get_id() != std::this_thread::get_id()) upload_.join();
}

void ThumbnailController::startThumbnailGenerationAndUploadForFiles(const QStringList& images, bool lastBatch) {
    for (const QString& i : images) generator_.saveSourceFilesList(i);
    if (lastBatch) generator_.writeSourceFilesList();
    generator_.setDestinationFolder(folder_);
    generator_.generateThumbnailsSync();
}

void ThumbnailController::didThumbnailGeneratorFinished(ThumbnailGenerator*) {
    const QString destination = u'/' + details_.value(QStringLiteral("destination")).toString();
    upload_ = std::thread([this, destination] { backupManager_.backupFolderTo(folder_, destination); });
}

void ThumbnailController::didThumbnailGenerationFailed(ThumbnailGenerator*) {
    removeThumbnailFolder();
    finish();
}

void ThumbnailController::didThumbnailBackupStarted(ThumbnailBackupManager*) {
    cx::platform::writeFileAtomically(folder_ + QStringLiteral("/thumbnail_progress"), QByteArray(), 0600);
}

void ThumbnailController::didThumbnailBackupFinished(ThumbnailBackupManager* m) {
    if (m->isBackupSuccess()) removeThumbnailFolder();
    else trace(QStringLiteral("Thumbnail folder %1 kept after a failed upload; removed when stale").arg(folder_));
    removeStaleThumbnailFolders(QFileInfo(folder_).absolutePath(), QFileInfo(folder_).fileName());
    finish();
}

void ThumbnailController::finish() {
    if (delegate_) delegate_->didThumbnailOperationFinished(this);
}

void ThumbnailController::removeThumbnailFolder() {
    const QFileInfo fi(folder_);
    if (fi.exists()) removeEntry(fi.absolutePath(), QFile::encodeName(fi.fileName()));
}

namespace {
// An absolute path without "." or ".." components (joined to the folder, it stays inside it).
bool cleanAbsolute(const QString& p) {
    if (!p.startsWith(u'/')) return false;
    for (const QString& c : p.split(u'/', Qt::SkipEmptyParts))
        if (c == u"." || c == u"..") return false;
    return true;
}
}  // namespace

bool ThumbnailController::resolveForRenameFrom(const QString& oldPath, const QString& newPath) {
    if (!cleanAbsolute(oldPath) || !cleanAbsolute(newPath)) return false;
    const QString from = folder_ + QDir::cleanPath(oldPath), to = folder_ + QDir::cleanPath(newPath);
    if (from == to) return false;
    bool moved = false;
    for (const QString& suffix : {QString(), QStringLiteral("_THINT"), QStringLiteral("_THSML"), QStringLiteral("_THTIN")}) {
        struct stat st {};
        const QByteArray f = QFile::encodeName(from + suffix);
        if (::lstat(f.constData(), &st) != 0) continue;
        // The new parents are made inside the folder, never through a link.
        if (!QDir().mkpath(QFileInfo(to).absolutePath())) return false;
        if (::rename(f.constData(), QFile::encodeName(to + suffix).constData()) == 0) moved = true;
        else trace(QStringLiteral("Thumbnail item %1 not moved to %2").arg(from + suffix, to + suffix));
    }
    return moved;
}

int ThumbnailController::removeStaleThumbnailFolders(const QString& parent, const QString& keep) {
    const int dir = cx::platform::openFolderNoFollow(parent);
    if (dir < 0) return 0;
    const qint64 now = cx::platform::Clock::instance().nowMs() / 1000;
    int removed = 0;
    for (const QByteArray& n : cx::platform::entryNamesAt(dir)) {
        if (!n.startsWith("Thumbs_") || QFile::decodeName(n) == keep) continue;
        struct stat st {};
        if (::fstatat(dir, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (now - st.st_mtim.tv_sec < kStaleFolderSeconds) continue;
        if (cx::platform::removeTreeAt(dir, n).ok) {
            ++removed;
            trace(QStringLiteral("Stale thumbnail folder %1/%2 removed").arg(parent, QFile::decodeName(n)));
        }
    }
    ::close(dir);
    return removed;
}
