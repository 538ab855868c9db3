#include "daemon/enumeration/ThumbnailBackupManager.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/transfer/Backup.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, false); }

void walk(const QString& root, const QString& rel, const QString& syncFolder, QStringList* lines) {
    QDir dir(rel.isEmpty() ? root : root + u'/' + rel);
    const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Name);
    for (const QFileInfo& e : entries) {
        const QString r = rel.isEmpty() ? e.fileName() : rel + u'/' + e.fileName();
        if (e.isSymLink()) continue;  // the folder is the daemon's own; a link never belongs there
        if (e.isDir()) {
            if (!r.contains(QLatin1StringView("zeb_temp"))) walk(root, r, syncFolder, lines);
            continue;
        }
        const QString line = u'/' + r;
        if (line.size() <= syncFolder.size() || line.endsWith(QLatin1StringView("chk")) ||
            line.endsWith(QLatin1StringView(".rtf")) || r == QLatin1StringView("thumbnail_progress"))
            continue;
        *lines << line;
    }
}

void removeFolder(const QString& path) {
    const QString abs = QFileInfo(path).absoluteFilePath();
    const qsizetype slash = abs.lastIndexOf(u'/');
    const int dir = cx::platform::openFolderNoFollow(slash <= 0 ? QStringLiteral("/") : abs.left(slash));
    if (dir < 0) return;
    cx::platform::removeTreeAt(dir, QFile::encodeName(abs.mid(slash + 1)));
    ::close(dir);
}

}  // namespace

bool ThumbnailBackupManager::isDirectory(const QString& path) { return QFileInfo(path).isDir(); }

QStringList ThumbnailBackupManager::sourceLinesForFolder(const QString& folder) const {
    QStringList lines;
    walk(folder, QString(), syncFolderPath_, &lines);
    return lines;
}

void ThumbnailBackupManager::backupFolderTo(const QString& folder, const QString& destination) {
    if (folder.isEmpty() || destination.isEmpty()) return;
    const QStringList lines = sourceLinesForFolder(folder);
    if (lines.isEmpty()) {
        // Nothing to send: the folder goes, and this counts as no success.
        removeFolder(folder);
        backupStatus_ = false;
        trace(QStringLiteral("Thumbnail folder %1 held no thumbnail; removed").arg(folder));
    } else {
        // The server keeps the newest copy: each file is stamped with the time of its upload.
        const QDateTime now = cx::platform::Clock::instance().now();
        for (const QString& l : lines) {
            QFile f(folder + l);
            if (f.open(QIODevice::ReadWrite)) f.setFileTime(now, QFileDevice::FileModificationTime);
        }
        const QString source = folder + QStringLiteral("/source.txt");
        if (!cx::platform::writeFileAtomically(source, lines.join(u'\n').toUtf8(), 0600))
            trace(QStringLiteral("Thumbnail source list %1 not written").arg(source));
        QString relative = folder;
        if (syncFolderPath_ != u"/") relative += syncFolderPath_;
        const QVariantMap job{{QStringLiteral("BACKUP_SOURCE_FILE"), source},
                              {QStringLiteral("DESTINATION_PATH"), destination},
                              {QStringLiteral("RELATIVE_PATH"), relative}};
        if (delegate_) delegate_->didThumbnailBackupStarted(this);
        backupImageList(job);
    }
    if (delegate_) delegate_->didThumbnailBackupFinished(this);
}

void ThumbnailBackupManager::backupImageList(const QVariantMap& job) {
    lastAttempts_ = 0;
    QString relative = job.value(QStringLiteral("RELATIVE_PATH")).toString();
    if (relative.isEmpty()) {
        backupStatus_ = false;
        return;
    }
    while (relative.size() > 1 && relative.endsWith(u'/')) relative.chop(1);
    const QString destination = job.value(QStringLiteral("DESTINATION_PATH")).toString();
    const QString source = job.value(QStringLiteral("BACKUP_SOURCE_FILE")).toString();
    const bool dedup = accountKind_ == 1 || accountKind_ == 2;
    const QString serverPath = dedup ? QStringLiteral("/") : destination;
    const QString nickName = dedup ? destination.section(u'/', -1, -1, QString::SectionSkipEmpty) : QString();
    const QString errorFile = relative + QStringLiteral("/error.rtf");
    int result = -1;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        cx::platform::writeFileAtomically(errorFile, QByteArray(), 0600);
        Backup runner(executorPath_, userName_, password_, port_, serverIP_, errorFile, relative + u'/', serverPath,
                      false, isZebUser_, isDefaultKey_, privateKey_, Backup::kOnlineBackup);
        runner.setNewServerIP(newServerIP_);
        runner.setUploadLogFlag(false);
        runner.setThumbnailUploadFlag(true);
        runner.setNickName(nickName);
        runner.setDeviceID(deviceID_);
        ++lastAttempts_;
        result = runner.BackupDataServerPath(source, destination);
        if (result == 0) break;
        trace(QStringLiteral("Thumbnail upload of %1: attempt %2 failed: %3").arg(relative).arg(attempt).arg(runner.lastErrors()));
        // The wait follows every failure, the last one too; a cancel cuts it short.
        qint64 left = cx::platform::Clock::instance().scaledMs(kRetryWaitMs);
        while (!isUploadCanceled_ && left > 0) {
            QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, 50)));
            left -= 50;
        }
        if (isUploadCanceled_) break;
    }
    isUploadCanceled_ = false;
    backupStatus_ = result == 0;
    if (result != 0)
        trace(QStringLiteral("Thumbnail upload of %1 failed after %2 attempts; the folder is kept").arg(relative).arg(lastAttempts_));
}
