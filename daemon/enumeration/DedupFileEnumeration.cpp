#include "daemon/enumeration/DedupFileEnumeration.h"

#include "common/LinuxLocations.h"
#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Volumes.h"
#include "common/platform/Plist.h"
#include "daemon/enumeration/CloudDriveHelper.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/Pacing.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvLogger.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/transfer/CxCommandExcecuter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using cx::enumeration::EnumerationDatabase;
using cx::platform::SerialQueue;

namespace {

constexpr int kMessageTag = 100;

QString numberText(quint64 n) { return QString::number(n); }

QString withoutLeadingZeroes(const QString& s) {
    qsizetype i = 0;
    while (i + 1 < s.size() && s.at(i) == '0') ++i;
    return s.mid(i);
}

bool lstatPath(const QString& path, struct stat* st) {
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

// An input list is scratch for the run that follows: it appears whole under its
// name (written beside it, then renamed) but is not synced to the disk, which
// cost two flushes per list and gains nothing (a crash ends the walk anyway).
bool writeInputList(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray part = target + ".part";
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(part.constData(), target.constData()) == 0) return true;
    ::unlink(part.constData());
    return false;
}

bool hasProxyCredentials(const QString& proxyArgument) {
    // "--proxy=user:password@host:port" carries a secret; "--proxy=:@host:port" does not.
    const QString v = proxyArgument.mid(QStringLiteral("--proxy=").size());
    const qsizetype at = v.lastIndexOf('@');
    return at > 0 && v.left(at) != QLatin1String(":");
}

}  // namespace

// ============================================================================ creation

DedupFileEnumeration::DedupFileEnumeration()
    : rules_(cx::enumeration::ExclusionRules::Variant::Enumeration),
      // Made here, not by the walk: a stop from another thread may reach it at any time.
      fileListFetcher_(std::make_unique<FolderEnumerator>()) {
    makeQueues();
}

DedupFileEnumeration::~DedupFileEnumeration() {
    stopEnum_ = true;
    // The change timer and change passes reach this object: both end first.
    stopCDPTimer();
    if (opQueueCDPDedup_) {
        opQueueCDPDedup_->cancelAllOperations();
        opQueueCDPDedup_->waitUntilAllOperationsAreFinished();
        opQueueCDPDedup_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(runnerMutex_);
        if (runner_ && runner_->isRunning()) {
            trace("Stopping File calculation Utility");
            runner_->stopProcess();
        }
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (auto* q : {&opQueueCLUEnumeration_, &inputFileWriteQueue_, &dbInsertQueue_})
        if (*q) (*q)->cancelAllOperations();
    opQueueCLUEnumeration_.reset();
    inputFileWriteQueue_.reset();
    dbInsertQueue_.reset();
}

void DedupFileEnumeration::makeQueues() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!opQueueCLUEnumeration_) {
        opQueueCLUEnumeration_ = std::make_shared<SerialQueue>("opQueueCLUEnumeration");
        // The cache-database flow feeds the checksum runs 4000 files at a time
        // whenever the lookup/run queue has become empty.
        opQueueCLUEnumeration_->setOnBecameEmpty([this] {
            QStringList take;
            {
                std::lock_guard<std::mutex> l(newFilesMutex_);
                if (isCacheDBFlow_ && arrDedupEnumNewFiles_.size() >= kBatch) {
                    take = arrDedupEnumNewFiles_.mid(0, kBatch);
                    arrDedupEnumNewFiles_.remove(0, kBatch);
                }
            }
            if (take.isEmpty()) {
                handleEnumerationCompletion(true);
                return;
            }
            mChecksumConsideredFileCount_ += take.size();
            startCheckSumCalculationForDedupUser(take);
        });
    }
    if (!inputFileWriteQueue_) inputFileWriteQueue_ = std::make_shared<SerialQueue>("inputFileWriteQueue");
    if (!dbInsertQueue_) dbInsertQueue_ = std::make_shared<SerialQueue>("dbInsertQueue");
}

// ============================================================================ helpers

EnumerationDatabase* DedupFileEnumeration::database() {
    return host_ ? host_->dbControllerForUserprofileName(userName_, profileName_) : nullptr;
}

int DedupFileEnumeration::kindAskedNow() { return host_ ? host_->typeOfUser(userName_) : 0; }

void DedupFileEnumeration::trace(const QString& text, bool flush) const {
    TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, flush);
}

void DedupFileEnumeration::sleepSeconds(double seconds) const {
    if (!(seconds > 0)) return;
    const qint64 ms = cx::platform::Clock::instance().scaledMs(std::max<qint64>(1, std::llround(seconds * 1000)));
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DedupFileEnumeration::sendMessage(const QString& type, const QVariant& data) {
    if (!host_ || !host_->hasMainController()) return;
    host_->sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser({{"type", type}, {"data", data}}, kMessageTag,
                                                                      profileName_, userName_);
}

QString DedupFileEnumeration::sizeCachePath() const {
    return cx::enumeration::homeUserPath("DedupBackupsetSize", profileName_, userName_);
}

QString DedupFileEnumeration::countCachePath() const {
    return cx::enumeration::homeUserPath("BackupsetSizePath", profileName_, userName_);
}

void DedupFileEnumeration::didSkipUnreadableItem(const QString& path, const QString& reason) {
    // The backup job reports these as skipped.
    cx::enumeration::recordUnreadableItem(userName_, path, reason);
}

void DedupFileEnumeration::didRefuseItemName(const QString& path, const QString& reason, const struct stat&) {
    noteWalkItem(path, reason, int(cx::enumeration::WalkItemKind::RefusedName));
}

void DedupFileEnumeration::didFindEmptyFolder(const QString& path) {
    noteWalkItem(path, FolderEnumerator::emptyFolderReason(), int(cx::enumeration::WalkItemKind::PassedOver));
}

void DedupFileEnumeration::noteWalkItem(const QString& path, const QString& reason, int kind) {
    bool full;
    {
        std::lock_guard<std::mutex> lock(walkItemsMutex_);
        walkItems_.append({path, reason, static_cast<cx::enumeration::WalkItemKind>(kind)});
        full = walkItems_.size() >= 1000;
    }
    if (full) flushWalkItems();
}

void DedupFileEnumeration::flushWalkItems() {
    QList<cx::enumeration::WalkItem> take;
    {
        std::lock_guard<std::mutex> lock(walkItemsMutex_);
        take.swap(walkItems_);
    }
    if (!take.isEmpty() && !cx::enumeration::recordWalkItems(userName_, take))
        trace(QString("Could not keep %1 items the walk left out for user %2").arg(take.size()).arg(userName_), true);
}

QString DedupFileEnumeration::newlinePlistPath() const {
    if (!cx::isSafePathComponent(userName_)) return QString();
    return cx::enumeration::filledPath("FilePathForNewineFilesList", {userName_});
}

QString DedupFileEnumeration::enumerationTempPath() const {
    // Root's own working folder: the lists name the user's files and are read by
    // a root-started program, so they never live in the user's home.
    if (!cx::isSafePathComponent(userName_)) return QString();
    const QString root = TvLocalizedString("ApplicationRootFolderPath");
    if (!root.startsWith('/')) return QString();
    return QDir::cleanPath(root + '/' + userName_ + "/CheckSum") + '/';
}

void DedupFileEnumeration::setWalkerDelaysFromSettings() {
    if (!fileListFetcher_) return;
    const QVariantMap s = cx::platform::Plist::readDictionary(TvLocalizedString("FileEnumerationSettings"));
    bool ok = false;
    const double f = s.value("filedelay").toDouble(&ok);
    fileListFetcher_->setSleepForFileEnum(ok && f >= 0 ? f : FolderEnumerator::kDefaultFileDelay);
    const double d = s.value("folderdelay").toDouble(&ok);
    fileListFetcher_->setSleepForFolderEnum(ok && d >= 0 ? d : FolderEnumerator::kDefaultFolderDelay);
    fileListFetcher_->setFixedPauses(cx::foundation::fixedPausesWanted());
}

QStringList DedupFileEnumeration::ejectedVolumesSet() const {
    std::lock_guard<std::mutex> lock(ejectedMutex_);
    return ejectedVolumesSet_;
}

// ============================================================================ the walk

QStringList DedupFileEnumeration::readBackupSet(int kind) {
    const bool online = backupType_ == QLatin1String("Online");
    if (online && (kind == 1 || kind == 2)) {
        const QString path = cx::enumeration::homeUserPath("DedupBackupsetOrder", profileName_, userName_);
        for (int i = 0; i < 3 && !QFileInfo::exists(path); ++i) {
            if (stopEnum_) return {};
            sleepSeconds(5);
        }
        QStringList out;
        for (int attempt = 0; attempt < 2; ++attempt) {
            out.clear();
            const QVariantMap order = cx::enumeration::readUserDictionary(profileName_, path);
            // Every integer key, in numeric order: a gap is logged, never a reason
            // to drop the items that follow it.
            QMap<qint64, QString> byIndex;
            for (auto it = order.cbegin(); it != order.cend(); ++it) {
                bool ok = false;
                const qint64 n = it.key().toLongLong(&ok);
                if (!ok || n < 0) {
                    trace(QString("Warning: Ignoring backup set order key %1").arg(it.key()));
                    continue;
                }
                byIndex.insert(n, it.value().toString());
            }
            qint64 expected = 0;
            for (auto it = byIndex.cbegin(); it != byIndex.cend(); ++it) {
                for (; expected < it.key(); ++expected)
                    trace(QString("Warning: Missing value for key %1").arg(expected));
                expected = it.key() + 1;
                if (it.value().isEmpty())
                    trace(QString("Warning: Missing value for key %1").arg(it.key()));
                else
                    out << it.value();
            }
            if (!out.isEmpty()) {
                trace(QString("backupSetFiles count is %1").arg(out.size()));
                return out;
            }
            if (attempt == 0) {
                sleepSeconds(2);
                trace(QString("Waiting for files to be added in backup set retryCount is %1").arg(attempt));
            }
        }
        return out;
    }
    const char* key = online ? "BackupsetPath" : "LocalBackupsetPath";
    QStringList out;
    for (const QVariant& v : cx::enumeration::readUserPlist(profileName_,
                                                           cx::enumeration::homeUserPath(key, profileName_, userName_))
                                 .toList())
        if (!v.toString().isEmpty()) out << v.toString();
    return out;
}

void DedupFileEnumeration::startEnumeration() {
    stopEnum_ = false;
    stopCleanedUp_ = false;
    runEnumeration();
}

void DedupFileEnumeration::runEnumeration() {
    if (stopEnum_) {
        trace(QString("%1Backup Enumeration stopped before it began for loggineduser: %2 in profile:  %3")
                  .arg(backupType_, userName_, profileName_));
        isEnumerationProgress_ = false;
        return;
    }
    // Work of an earlier, stopped walk ends before this one starts.
    for (auto q : {opQueueCLUEnumeration_, inputFileWriteQueue_, dbInsertQueue_}) {
        q->cancelAllOperations();
        q->waitUntilAllOperationsAreFinished();
    }
    {
        // Batches of a stopped walk are not written into this one.
        std::lock_guard<std::mutex> lock(pendingInsertsMutex_);
        pendingInserts_.clear();
    }
    fileCountUpdationForDedup_ = 0;
    mTotalBytes_ = 0;
    isLargeBackupEnable_ = true;
    const int K = kindAskedNow();
    walkKind_ = K;
    trace(QString("======== StartEnumeration Method Entry ShouldSkipCacheDB:%1 isRealDedupUser:%2 ============ ")
              .arg(host_ && host_->ShouldSkipCacheDBCheck() ? 1 : 0)
              .arg(K == 1 ? 1 : 0));
    if (!isCDPEnumerationRunning_) clearData();
    executorPath_ = cx::enumeration::pathTemplate("ExecuterPathDedupZeb");
    if (!checkDedupStatusFromPlist()) {
        trace("======== StartEnumeration Method Exit ============ ");
        return;
    }
    isEnumerationProgress_ = true;
    isBackupInitiatedChecksum_ = false;
    // stopEnum_ stays as the request left it: a stop sent right after the start is kept.
    insertFailed_ = false;
    checksumFailedFileCount_ = 0;
    completionDone_ = false;
    {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        mSelectedFilePaths_.clear();
        mFileAttributes_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(newFilesMutex_);
        arrDedupEnumNewFiles_.clear();
    }
    mChecksumConsideredFileCount_ = 0;
    mChecksumSkippedFileCount_ = 0;
    fileCountUpdation_ = 0;
    fileSizeUpdation_ = 0;
    TvLogger::clearLogs(TvLocalizedString("InteractiveSessionLog"));

    const bool dedup = isDedupKind(K) || kindAskedNow() == 2;
    deletePlistData();
    const QStringList S = readBackupSet(K);
    {
        std::lock_guard<std::mutex> lock(ejectedMutex_);
        backupSetForEnumeration_ = S;
    }
    if (S.isEmpty()) {
        isEnumerationProgress_ = false;
        if (dedup) updateUIfileSize(0, 0);
        if (host_ && host_->hasMainController()) {
            if (dedup) {
                host_->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(backupType_, profileName_,
                                                                                       userName_, true, false);
                if (host_->validateBackupTimer(profileName_)) host_->invalidateBackupTimerForProfile(profileName_);
            }
        }
        return;
    }
    isValidBackupSet_ = true;
    if (host_ && host_->hasMainController())
        host_->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(backupType_, profileName_, userName_,
                                                                               false, false);
    initializeExcludeDictionary();
    setBackupSetForCleanup();
    trace(QString("%1 Enumeration Started for loggineduser: %2 in profile:  %3").arg(backupType_, userName_, profileName_),
          false);
    if (dedup) updateUIfileSize(0, 0);

    fileListFetcher_->loadSettings();
    fileListFetcher_->setDelegate(this);
    fileListFetcher_->setReadAsUser(profileName_);  // only what the profile's user may read
    {
        std::lock_guard<std::mutex> lock(walkItemsMutex_);
        walkItems_.clear();
    }
    cx::enumeration::clearUnreadableItems(userName_);
    armWalker();

    if (dedup) {
        {
            std::lock_guard<std::mutex> lock(lockNewLineFile_);
            arrNewLineFilesDedup_.clear();
        }
        removeCheckSumTempFilePaths();
        createEnumerationTempFilePaths();
        {
            std::lock_guard<std::mutex> lock(countMutex_);
            enumerationCurrentFileCount_ = 0;
            enumerationCheckSumFileCount_ = 0;
            scheduledRuns_ = 0;
        }
        checksumCreationStatus_ = kChecksumRunning;
        updateServerRoot();
        if (K == 1) {
            shouldSkipSyncCheck_ = !(host_ && host_->isAccountDBDownloadedForUser(userName_));
            trace(shouldSkipSyncCheck_ ? "SYNCTEST:Skipping sync module during enumeration"
                                       : "SYNCTEST:Sync module will run with enumeration");
        }
        EnumerationDatabase* db = database();
        // Into an empty table the checksum indexes are built once, when the pass ends.
        if (db) db->setAsideChecksumIndexes();
        isCacheDBFlow_ = db && db->isCacheDBExists() && !(host_ && host_->ShouldSkipCacheDBCheck());
        trace(QString("ENUMERATION_TIME> ENUMERATION STARTED Cache DB Flow:%1\n").arg(isCacheDBFlow_ ? 1 : 0));
    } else {
        isCacheDBFlow_ = false;
    }
    if (kindAskedNow() == 0) {
        if (EnumerationDatabase* db = database()) db->addRootToZebUserFolderforProfileNameforBackupType(profileName_, 0);
        setWalkerDelaysFromSettings();
    }
    beginBulkRecords();
    fileListFetcher_->getFolderSizeForDedup(S);
    // A stopped walk does not reach the end of didEndCalculation.
    dbInsertQueue_->waitUntilAllOperationsAreFinished();
    endBulkRecords();
    if (dedup) restoreChecksumIndexes();
    trace("======== StartEnumeration Method Exit ============ ");
}

void DedupFileEnumeration::beginBulkRecords() {
    endBulkRecords();
    EnumerationDatabase* db = database();
    if (!db) return;
    db->beginBulkFileRecords();
    bulkDatabase_ = db;
}

void DedupFileEnumeration::endBulkRecords() {
    EnumerationDatabase* db = bulkDatabase_.exchange(nullptr);
    // Only the database the walk began on, and only while the host still hands it out.
    if (db && db == database()) db->endBulkFileRecords();
}

void DedupFileEnumeration::startEnumerationForSelectedFoldersOrFiles(const QStringList& paths) {
    isEnumerationProgress_ = true;
    QStringList items;
    for (const QString& p : paths)
        if (!items.contains(p)) items << p;
    if (EnumerationDatabase* db = database()) {
        const QVariantMap totals = db->getFileCountAndFileSizeForProfileforBackupType(profileName_, "Online");
        fileCountUpdation_ = totals.value("fileCount").toLongLong();
        fileSizeUpdation_ = totals.value("fileSize").toLongLong();
    }
    if (items.isEmpty()) {
        isEnumerationProgress_ = false;
        return;
    }
    trace(QString("Enumeration Started for files/folders Exclusively for loggineduser: %1 in profile:  %2")
              .arg(userName_, profileName_));
    fileListFetcher_->setDelegate(this);
    fileListFetcher_->setReadAsUser(profileName_);  // only what the profile's user may read
    armWalker();
    fileListFetcher_->getFolderSizeForDedup(items);
}

void DedupFileEnumeration::armWalker() {
    fileListFetcher_->shouldEnumerateFolder(true);
    // A stop that came in before the walker was armed (requestStop stores the
    // flag first, then disarms) must not be undone by arming it.
    if (stopEnum_) fileListFetcher_->shouldEnumerateFolder(false);
}

void DedupFileEnumeration::requestStop() {
    stopEnum_ = true;
    fileListFetcher_->shouldEnumerateFolder(false);
    std::lock_guard<std::mutex> lock(runnerMutex_);
    if (runner_ && runner_->isRunning()) runner_->stopProcess();
}

void DedupFileEnumeration::waitForQueuedWork() {
    for (auto q : {opQueueCLUEnumeration_, inputFileWriteQueue_, dbInsertQueue_}) {
        if (stopEnum_) q->cancelAllOperations();
        q->waitUntilAllOperationsAreFinished();
    }
}

void DedupFileEnumeration::stopEnumeration() {
    requestStop();
    if (stopCleanedUp_.exchange(true)) return;
    trace(QString("%1Backup Enumeration stoped for loggineduser: %2 in profile:  %3").arg(backupType_, userName_, profileName_),
          false);
    cleanup();
    fileListFetcher_->stopEnumeration();
    removeCheckSumTempFilePaths();
    std::lock_guard<std::mutex> lock(lockNewLineFile_);
    listOfFileNamesWithNewLine_.clear();
}

void DedupFileEnumeration::deletePlistData() {
    if (kindAskedNow() == 0) return;
    const QString path = sizeCachePath();
    const QVariantMap cache = cx::enumeration::readUserDictionary(profileName_, path);
    if (cache.isEmpty()) return;
    QVariantMap out;
    for (auto it = cache.cbegin(); it != cache.cend(); ++it) {
        struct stat st {};
        QString isFile = it.value().toMap().value("IsFile").toString();
        if (lstatPath(it.key(), &st)) isFile = S_ISDIR(st.st_mode) ? "0" : "1";
        out.insert(it.key(), QVariantMap{{"IsFile", isFile}});
    }
    cx::enumeration::writeUserPlist(profileName_, path, out);
}

void DedupFileEnumeration::updateUIfileSize(qint64 count, qint64 bytes) {
    if (stopEnum_ || isCDPEnumerationRunning_) return;
    QVariantMap data{{"fileCount", count},
                     {"fileSize", TvUtility::formatedFileSizeAsString(QVariant(bytes))},
                     {"backuptype", backupType_},
                     {"UserName", userName_}};
    if (!profileName_.isEmpty()) data.insert("profile", profileName_);
    sendMessage("UpdateFileCount", data);
}

void DedupFileEnumeration::startBackupWhenEnumerationCompleted(bool fromChangeEvents) {
    if (!host_ || !host_->hasMainController() || !host_->isDedupServerForUserName(userName_) ||
        !host_->respondsToInitiateBackupTimer() || host_->isScheduleJobForTimeInterval(profileName_, userName_))
        return;
    if (const auto running = host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_)) {
        const int t = running->value("operationDetailedType").toInt();
        if (t != 1 && t != 8 && t != 9) return;
    }
    std::lock_guard<std::mutex> lock(backupTimerMutex_);
    if (host_->validateBackupTimer(profileName_)) return;
    sleepSeconds(5);
    host_->initiateBackupTimer({{"profileName", profileName_}, {"userName", userName_}, {"isCDP", fromChangeEvents}});
}

// ============================================================================ walker notices

void DedupFileEnumeration::didFoundFile(const QString& path) {
    if (path.isEmpty()) return;
    struct stat st {};
    noteFoundFile(path, lstatPath(path, &st) ? &st : nullptr);
}

void DedupFileEnumeration::didFoundFileWithAttributes(const QString& path, const struct stat& st) {
    if (path.isEmpty()) return;
    noteFoundFile(path, &st);
}

// st: the item's lstat, nullptr when it could not be read.
void DedupFileEnumeration::noteFoundFile(const QString& path, const struct stat* found) {
    const bool ok = found != nullptr;
    struct stat st {};
    if (ok) st = *found;
    const qint64 size = ok ? static_cast<qint64>(st.st_size) : 0;
    const bool hasNewline = path.contains('\n');
    if (hasNewline) {
        std::lock_guard<std::mutex> lock(lockNewLineFile_);
        listOfFileNamesWithNewLine_ << path;
    }
    if (hasNewline) appendNewlinePaths(false);
    if (ok) {
        const bool inStore = path.contains(QLatin1String(cx::locations::kBackupStoreFolderName));
        // Links, sockets and other special files are never content to back up.
        if ((S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
             S_ISBLK(st.st_mode)) &&
            !inStore) {
            // Named for the backup, which reports what it leaves out.
            if (!hasNewline)
                noteWalkItem(path, FolderEnumerator::passedOverReason(st.st_mode), int(cx::enumeration::WalkItemKind::PassedOver));
            return;
        }
        if (cx::enumeration::ExclusionRules::mayBeCloudPlaceholder(st) &&
            ::lgetxattr(QFile::encodeName(path).constData(), "user.com.dropbox.placeholder", nullptr, 0) >= 0)
            return;
    }
    const bool dedup = isDedupKind(walkKind_);
    qsizetype pending;
    if (dedup && hasNewline) {
        {
            std::lock_guard<std::mutex> lock(lockNewLineFile_);
            arrNewLineFilesDedup_ << path;
        }
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        pending = mSelectedFilePaths_.size();
    } else {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        mSelectedFilePaths_.insert(path);
        // Kept with the path so the batch need not read the file again.
        if (ok) mFileAttributes_.insert(path, {size, static_cast<qint64>(st.st_mtim.tv_sec)});
        pending = mSelectedFilePaths_.size();
    }
    ++fileCountForCurrentFolder_;
    sizeForCurrentFolder_ += size;
    mTotalBytes_ += size;
    ++fileCountUpdationForDedup_;

    const qsizetype threshold = isLargeSetEnable_ ? kLargeSetBatch : kBatch;
    if (pending >= threshold && !stopEnum_) {
        InsertFilesInDataBase();
    } else if (isLargeBackupEnable_ && isLargeSetEnable_ && !stopEnum_ && pending == kFirstLargeBatch) {
        isLargeBackupEnable_ = false;
        InsertFilesInDataBase();
    }
    {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        pending = mSelectedFilePaths_.size();
    }
    if (pending % kProgressEvery == 0 && !isCDPEnumerationRunning_ &&
        !(host_ && host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_)))
        sendEnumFileDetailsForFile(path);
}

void DedupFileEnumeration::appendNewlinePaths(bool force) {
    QStringList take;
    {
        std::lock_guard<std::mutex> lock(lockNewLineFile_);
        if (listOfFileNamesWithNewLine_.isEmpty() && !force) return;
        if (!force && listOfFileNamesWithNewLine_.size() < kNewlineFlushCount) return;
        take = listOfFileNamesWithNewLine_;
        listOfFileNamesWithNewLine_.clear();
    }
    const QString path = newlinePlistPath();
    if (path.isEmpty()) return;
    QVariantMap plist = cx::platform::Plist::readDictionary(path);
    QVariantList list = plist.value("OnlineNewlineFilesList").toList();
    if (take.isEmpty() && list.isEmpty()) return;
    for (const QString& p : take) list << p;
    plist.insert("OnlineNewlineFilesList", list);
    QDir().mkpath(QFileInfo(path).path());
    cx::platform::Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0600);
}

QVariantMap DedupFileEnumeration::sizeEntryFor(const QString& item, const QVariantMap& previous) const {
    QVariantMap e;
    struct stat st {};
    if (lstatPath(item, &st)) {
        e.insert("IsFile", S_ISDIR(st.st_mode) ? "0" : "1");
        if (!S_ISDIR(st.st_mode) && S_ISREG(st.st_mode)) {
            const int fd = ::open(QFile::encodeName(item).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            else if (errno == EPERM || errno == EACCES)
                e.insert("fileStatus", false);
        }
    } else if (previous.contains("IsFile")) {
        e.insert("IsFile", previous.value("IsFile"));
    }
    if (fileListFetcher_ && fileListFetcher_->permissionDeniedFolders().contains(item)) e.insert("fileStatus", false);
    return e;
}

void DedupFileEnumeration::writeSizeInPlist(const QString& entry) {
    if (isCDPEnumerationRunning_ && !backupSetForEnumeration_.contains(entry)) return;
    if (walkKind_ == 0 && kindAskedNow() == 0) return;
    const QString path = sizeCachePath();
    QVariantMap cache = cx::enumeration::readUserDictionary(profileName_, path);
    QVariantMap e = sizeEntryFor(entry, cache.value(entry).toMap());
    e.insert("fileSize", sizeForCurrentFolder_);
    e.insert("fileCount", fileCountForCurrentFolder_);
    cache.insert(entry, e);
    cx::enumeration::writeUserPlist(profileName_, path, cache);
    QVariantMap counts = cx::enumeration::readUserDictionary(profileName_, countCachePath());
    counts.insert(entry, numberText(static_cast<quint64>(fileCountForCurrentFolder_)));
    cx::enumeration::writeUserPlist(profileName_, countCachePath(), counts);
    if (++backupSetDetailsUpdationCount_ >= 3) {
        if (host_ && host_->hasMainController())
            host_->updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
                1, userName_, profileName_, QVariant(), false, false);
        backupSetDetailsUpdationCount_ = 0;
    }
}

void DedupFileEnumeration::didCalculateSizeofFolder(const QVariantMap& entryToSize) {
    for (const QVariant& v : entryToSize) mTotalBackupSize_ += v.toULongLong();
}

void DedupFileEnumeration::backupsetFileFolderDoesNotExistDuringEnumeration(const QString& entry) {
    // An entry on another disk that is gone or cannot be written marks that disk as ejected.
    const QString volume = cx::platform::Volumes::volumeFolderForPath(entry);
    if (volume.isEmpty()) return;
    const bool mounted = cx::platform::Volumes::isMountPoint(volume);
    if (mounted && ::access(QFile::encodeName(volume).constData(), R_OK | W_OK) == 0) return;
    std::lock_guard<std::mutex> lock(ejectedMutex_);
    if (!ejectedVolumesSet_.contains(volume)) ejectedVolumesSet_ << volume;
}

bool DedupFileEnumeration::shouldExcludeFromEnumerationForFolder(const QString& path) {
    return excludedByRules(path, nullptr);
}

bool DedupFileEnumeration::shouldExcludeItemFromEnumeration(const QString& path, const struct stat& st) {
    return excludedByRules(path, &st);
}

// The walker's question for one item: getBackupSetAfterFiltration of that item alone.
bool DedupFileEnumeration::excludedByRules(const QString& path, const struct stat* known) {
    if (stopEnum_) {
        didExclude_ = true;
        return true;
    }
    if (rules_.allExcludeCount()) return false;
    const bool excluded = rules_.isRootStarInExcludeList() || !rules_.shouldConsiderForBackup(path, known);
    if (!excluded && !stopEnum_) return false;
    if (excluded && !stopEnum_)
        TvLogger::logTarvexSession(
            QString("Excluded files set form Backup: Profile:%1, User:%2 : %3").arg(profileName_, userName_, path));
    didExclude_ = true;
    return true;
}

bool DedupFileEnumeration::shouldExcludeSymbolicLink(const QString& path) { return rules_.shouldExcludeSymbolicLink(path); }

void DedupFileEnumeration::resetFileSizeCount() {
    fileCountForCurrentFolder_ = 0;
    sizeForCurrentFolder_ = 0;
}

void DedupFileEnumeration::updateLargeSetStatus(bool isLarge) { isLargeSetEnable_ = isLarge; }

void DedupFileEnumeration::didEndUpdateRM() {
    if (host_ && host_->hasMainController())
        host_->updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
            1, userName_, profileName_, QVariant(), false, true);
}

QVariantMap DedupFileEnumeration::didFetchEnumerationResultForPath(const QString& entry) {
    return {{"fileCount", fileCountForCurrentFolder_}, {"totalSize", sizeForCurrentFolder_}, {"path", entry}};
}

void DedupFileEnumeration::writeSizeInPlistForBatch(const QVariantList& results) {
    if (kindAskedNow() == 0) return;
    QVariantMap cache = cx::enumeration::readUserDictionary(profileName_, sizeCachePath());
    QVariantMap counts = cx::enumeration::readUserDictionary(profileName_, countCachePath());
    for (const QVariant& r : results) {
        const QVariantMap m = r.toMap();
        if (!m.contains("fileCount") || !m.contains("totalSize") || !m.contains("path")) continue;
        const QString p = m.value("path").toString();
        if (isCDPEnumerationRunning_ && !backupSetForEnumeration_.contains(p)) continue;
        QVariantMap e = sizeEntryFor(p, cache.value(p).toMap());
        e.insert("fileSize", m.value("totalSize").toULongLong());
        e.insert("fileCount", m.value("fileCount"));
        cache.insert(p, e);
        counts.insert(p, QString::number(m.value("fileCount").toULongLong()));
    }
    cx::enumeration::writeUserPlist(profileName_, sizeCachePath(), cache);
    cx::enumeration::writeUserPlist(profileName_, countCachePath(), counts);
    if (++backupSetDetailsUpdationCount_ >= 6) {
        if (host_ && host_->hasMainController())
            host_->updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
                1, userName_, profileName_, QVariant(), false, true);
        backupSetDetailsUpdationCount_ = 0;
    }
}

void DedupFileEnumeration::didEndCalculation() {
    trace(QString("Enumeration process completed with stopEnum : %1").arg(stopEnum_ ? 1 : 0));
    appendNewlinePaths(true);
    flushWalkItems();
    if (stopEnum_) {
        // A stopped walk is over: nothing may read it as still running.
        isEnumerationProgress_ = false;
        return;
    }
    if (host_ && host_->hasMainController()) {
        host_->updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
            1, userName_, profileName_, QVariantMap(), true, isLargeSetEnable_);
        if (!isCDPEnumerationRunning_)
            host_->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(backupType_, profileName_, userName_,
                                                                                   true, false);
    }
    bool pending;
    {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        pending = !mSelectedFilePaths_.isEmpty();
    }
    if (pending) InsertFilesInDataBase();
    const bool dedup = isDedupKind(walkKind_) || kindAskedNow() == 2;
    if (isCacheDBFlow_) {
        opQueueCLUEnumeration_->waitUntilAllOperationsAreFinished();
        for (;;) {
            QStringList take;
            {
                std::lock_guard<std::mutex> lock(newFilesMutex_);
                const qsizetype n = isLargeSetEnable_ ? kLargeSetBatch : kBatch;
                if (stopEnum_ || arrDedupEnumNewFiles_.size() < n) break;
                take = arrDedupEnumNewFiles_.mid(0, n);
                arrDedupEnumNewFiles_.remove(0, n);
            }
            mChecksumConsideredFileCount_ += take.size();
            startCheckSumCalculationForDedupUser(take);
        }
        QStringList rest;
        {
            std::lock_guard<std::mutex> lock(newFilesMutex_);
            rest = arrDedupEnumNewFiles_;
            arrDedupEnumNewFiles_.clear();
        }
        if (!rest.isEmpty()) {
            mChecksumConsideredFileCount_ += rest.size();
            startCheckSumCalculationForDedupUser(rest);
            trace(QString("ENUMERATION_> FILE_> profile -> [%1], user->[%2] Remaining fileCount->[%3]\n")
                      .arg(profileName_, userName_)
                      .arg(rest.size()));
        }
    }
    trace(QString("ENUMERATION_> FILE_> profile -> [%1], user->[%2], func->[%3] DID_END_FILE received and "
                  "enumerationFileCount->[%4]\n")
              .arg(profileName_, userName_, "didEndCalculation")
              .arg(enumerationFileCount_.load()));
    trace(QString("Total no. of files inserted in DB after Enumeration %1 and size %2.")
              .arg(fileCountUpdationForDedup_.load())
              .arg(TvUtility::formatedFileSizeAsString(QVariant(mTotalBytes_.load()))));
    updateMissingPermissionFoldersInPlist();
    if (fileListFetcher_) fileListFetcher_->clearData();
    dbInsertQueue_->waitUntilAllOperationsAreFinished();
    inputFileWriteQueue_->waitUntilAllOperationsAreFinished();
    // Every record of the walk is written: the database's indexes are whole again
    // before anyone is told the walk is over. A deduplicating walk's rows come
    // from its checksum pass: its indexes come back when the pass ends.
    if (!dedup) endBulkRecords();
    isEnumerationProgress_ = false;

    if (dedup) {
        QStringList newline;
        {
            std::lock_guard<std::mutex> lock(lockNewLineFile_);
            newline = arrNewLineFilesDedup_;
            arrNewLineFilesDedup_.clear();
        }
        if (!newline.isEmpty()) {
            bool inserted = false;
            handleFileNamesWithNewlinefromCDPisInserted(newline, isCDPInitatedEnumeration_, &inserted);
        }
    }
    if (insertFailed_)
        trace(QString("%1Backup enumeration ended with records not written for user: %2 in profile: %3")
                  .arg(backupType_, userName_, profileName_));
    if (!dedup) {
        // Totals of the walk for the clients of an account that does not deduplicate.
        updateUIfileSize(fileCountUpdation_, fileSizeUpdation_);
    }
    if (dedup && checksumCreationStatus_ != kChecksumRunning && enumerationFileCount_ == 0) {
        checksumCreationStatus_ = kChecksumCompleted;
        trace("No Files found");
    }
    if (dedup && checksumCreationStatus_ != kChecksumRunning && host_ &&
        (!host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_) ||
         host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_)
                 ->value("operationDetailedType")
                 .toInt() == 1))
        host_->performCDPOperationOnBackupOrEnumerationCompletion();
    if (dedup) calculateChecksumForRemainingFiles();
    isCDPEnumerationRunning_ = false;
    startBackupWhenEnumerationCompleted(false);
}

// ============================================================================ exclusions

void DedupFileEnumeration::initializeExcludeDictionary() {
    rules_.setUserName(userName_);
    rules_.setProfileName(profileName_);
    rules_.initializeExcludeDictionary();
}

QStringList DedupFileEnumeration::getBackupSetAfterFiltration(const QStringList& paths) {
    if (rules_.allExcludeCount()) return paths;
    QStringList out, excluded;
    if (rules_.isRootStarInExcludeList()) {
        excluded = paths;
    } else {
        for (const QString& p : paths) {
            if (stopEnum_) break;
            if (out.contains(p) || !rules_.shouldConsiderForBackup(p))
                excluded << p;
            else
                out << p;
        }
    }
    if (!stopEnum_ && !excluded.isEmpty())
        TvLogger::logTarvexSession(QString("Excluded files set form Backup: Profile:%1, User:%2 : %3")
                                       .arg(profileName_, userName_, excluded.join('\n')));
    return out;
}

bool DedupFileEnumeration::isPathExcluded(const QString& path) {
    if (rules_.allExcludeCount()) return false;
    if (rules_.isRootStarInExcludeList()) return true;
    if (path.contains(QLatin1String("/.Trashes/")) || path.contains(QLatin1String("/.Trash/")) ||
        cx::locations::isTrashPath(path, true))
        return true;
    return !rules_.shouldConsiderForBackup(path);
}

bool DedupFileEnumeration::isAlias(const QString& path) { return cx::enumeration::ExclusionRules::isAlias(path); }

// ============================================================================ batches

void DedupFileEnumeration::InsertFilesInDataBase() {
    if (!checkDedupStatusFromPlist()) {
        stopEnumeration();
        sendMessage("refreshView", QVariantMap{{"UserName", userName_}});
        return;
    }
    QStringList B;
    QHash<QString, QPair<qint64, qint64>> A;
    {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        B = QStringList(mSelectedFilePaths_.cbegin(), mSelectedFilePaths_.cend());
        mSelectedFilePaths_.clear();
        A.swap(mFileAttributes_);
    }
    if (isDedupKind(walkKind_) || kindAskedNow() == 2) {
        if (!isCDPEnumerationRunning_ && !cdpChecksumStatus_) updateUIfileSize(fileCountUpdationForDedup_, mTotalBytes_);
        if (isCacheDBFlow_) {
            opQueueCLUEnumeration_->async([this, B, A] { cacheLookup(B, A); });
        } else {
            mChecksumConsideredFileCount_ += B.size();
            startCheckSumCalculationForDedupUser(B);
        }
        return;
    }
    insertRecordsOfAccount(B, A);
}

void DedupFileEnumeration::cacheLookup(const QStringList& B, const QHash<QString, QPair<qint64, qint64>>& A) {
    if (stopEnum_) {
        trace("ENUMERATION_> Stopping cachedb checks since self.stopEnum is YES\n");
        return;
    }
    QVariantMap keys;
    for (const QString& p : B) {
        qint64 size = 0, mtime = 0;
        if (A.contains(p)) {
            size = A.value(p).first;
            mtime = A.value(p).second;
        } else {
            struct stat st {};
            if (lstatPath(p, &st)) {
                size = st.st_size;
                mtime = st.st_mtim.tv_sec;
            }
        }
        const qsizetype slash = p.lastIndexOf('/');
        const QString folder = slash <= 0 ? QStringLiteral("'/'") : "'" + p.left(slash) + "/'";
        keys.insert(p, QString("'%1':%2:%3:%4").arg(p.mid(slash + 1), folder).arg(size).arg(cx::enumeration::lmdText(mtime)));
    }
    EnumerationDatabase* db = database();
    const QString type = QStringLiteral("Online");
    const QVariant result =
        db ? db->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType({keys}, profileName_, type) : QVariant();
    QVariantList matches;
    if (result.isValid() && result.typeId() == QMetaType::QVariantMap) {
        const QVariantMap r = result.toMap();
        matches = r.value("matchingRecords").toList();
        QStringList missing;
        for (const QVariant& v : r.value("notMatchingRecords").toList()) missing << v.toString();
        std::lock_guard<std::mutex> lock(newFilesMutex_);
        arrDedupEnumNewFiles_ << missing;
    } else {
        std::lock_guard<std::mutex> lock(newFilesMutex_);
        arrDedupEnumNewFiles_ << B;
    }
    if (!matches.isEmpty() && db) {
        // A hit's row is written once, with the checksum the cache holds.
        std::vector<cx::backupsetdb::ChecksumRow> rows;
        rows.reserve(size_t(matches.size()));
        for (const QVariant& m : matches) rows.push_back(cx::backupsetdb::ChecksumRow::fromRecord(m.toMap()));
        if (!db->writeChecksumRowsforProfileNameforBackupType(rows, profileName_, type, false, true)) {
            // The stored checksums could not be reused: those files get a fresh run.
            QStringList again;
            for (const auto& r : rows) again << r.path;
            std::lock_guard<std::mutex> lock(newFilesMutex_);
            arrDedupEnumNewFiles_ << again;
            return;
        }
        mChecksumSkippedFileCount_ += matches.size();
    }
}

void DedupFileEnumeration::insertRecordsOfAccount(const QStringList& B,
                                                  const QHash<QString, QPair<qint64, qint64>>& A) {
    cx::backupsetdb::EnumeratedFileRecords records;
    records.reserve(B.size());
    int n = 0;
    for (const QString& p : B) {
        if (stopEnum_) break;
        if (p.isEmpty()) continue;
        qint64 size = 0, mtime = 0;
        const auto known = A.constFind(p);
        if (known != A.cend()) {
            size = known->first;
            mtime = known->second;
        } else {
            struct stat st {};
            if (lstatPath(p, &st)) {
                size = st.st_size;
                mtime = st.st_mtim.tv_sec;
            }
        }
        records.append({p, cx::enumeration::lmdText(mtime), size, false});
        if (!isCDPEnumerationRunning_) {
            fileSizeUpdation_ += size;
            ++fileCountUpdation_;
        }
        if (n++ % 500 == 0) std::this_thread::yield();
    }
    if (!stopEnum_) {
        // Largest first; sizes are read once, not per comparison.
        std::vector<std::pair<qint64, qsizetype>> order;
        order.reserve(records.size());
        for (qsizetype i = 0; i < records.size(); ++i) order.emplace_back(records[i].fileSize, i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        cx::backupsetdb::EnumeratedFileRecords sorted;
        sorted.reserve(records.size());
        for (const auto& o : order) sorted << std::move(records[o.second]);
        records = std::move(sorted);
        // At most three batches wait or run; the walk goes on as soon as one is written.
        if (dbInsertQueue_->operationCount() > 2) dbInsertQueue_->waitUntilOperationCountAtMost(2);
        {
            std::lock_guard<std::mutex> lock(pendingInsertsMutex_);
            pendingInserts_ << records;
        }
        dbInsertQueue_->async([this] {
            cx::backupsetdb::EnumeratedFileRecords records;
            {
                std::lock_guard<std::mutex> lock(pendingInsertsMutex_);
                for (const auto& batch : pendingInserts_) records += batch;
                pendingInserts_.clear();
            }
            if (records.isEmpty()) return;  // an earlier operation wrote this batch
            sleepSeconds(0.001);
            EnumerationDatabase* db = database();
            bool ok = db && db->addEnumeratedFileRecords(records, profileName_, backupType_);
            if (!ok && db && !stopEnum_) ok = db->addEnumeratedFileRecords(records, profileName_, backupType_);
            if (!ok) {
                insertFailed_ = true;
                trace(QString("%1Backup Failed to insert in DB for user: %2 in profile: %3").arg(backupType_, userName_, profileName_));
            }
        });
        if (!(isDedupKind(walkKind_))) updateUIfileSize(fileCountUpdation_, fileSizeUpdation_);
    }
    if (host_ && host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_) &&
        fileListFetcher_ && fileListFetcher_->sleepForFolderEnum() != 0.01)
        setWalkerDelaysFromSettings();
}

// ============================================================================ checksums

QStringList DedupFileEnumeration::checksumArguments(bool skipChecksums, quint64 n) const {
    const QString dir = enumerationTempPath();
    const QString in = dir + QString("input_%1.txt").arg(n);
    const QString out = dir + QString("OutData_%1.txt").arg(n);
    const QString err = dir + QString("ErrorData_%1.txt").arg(n);
    const QString proxy = host_ ? host_->proxyArgument() : QStringLiteral("--proxy=");
    if (skipChecksums)
        return {"--create-chk", "--no-checksum", "--server-root=" + serverRoot_, "--files-from=" + in, "--o=" + out,
                "--e=" + err, "--app-id=MAC", proxy, "--xml-output"};
    return {"--create-chk", "--lower-limit=999999", "--size-limit=4294967295", "--server-root=" + serverRoot_,
            "--files-from=" + in, "--o=" + out, "--e=" + err, "--app-id=MAC", proxy, "--xml-output"};
}

void DedupFileEnumeration::startCheckSumCalculationForDedupUser(const QStringList& paths) {
    auto q = inputFileWriteQueue_;
    q->async([this, paths] {
        if (stopEnum_) {
            trace("ENUMERATION_> Stopping input file write checks since self.stopEnum is YES\n");
            return;
        }
        const QString dir = enumerationTempPath();
        if (dir.isEmpty()) {
            recordFilesWithoutChecksum(paths, "no checksum working folder");
            return;
        }
        QDir().mkpath(dir);
        const QString file = dir + QString("input_%1.txt").arg(enumerationFileCount_.load());
        if (!writeInputList(file, paths.join('\n').toUtf8())) {
            // No list, no run: the batch's files are kept without checksum and the walk ends with failures.
            recordFilesWithoutChecksum(paths, "checksum input list not written: " + file);
            return;
        }
        ++enumerationFileCount_;
        calculateChecksum();
    });
}

quint64 DedupFileEnumeration::findChecksumFileNumer() {
    std::lock_guard<std::mutex> lock(countMutex_);
    return enumerationCheckSumFileCount_++;
}

void DedupFileEnumeration::calculateChecksum() {
    auto q = opQueueCLUEnumeration_;
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        // One run per written list, and only while the run queue is idle.
        if (!q->isIdle() || scheduledRuns_ >= enumerationFileCount_) return;
        if (stopEnum_) {
            trace(QString("ENUMERATION_> profile -> [%1] Stopping enumeration since self.stopEnum is YES\n").arg(profileName_));
            return;
        }
        ++scheduledRuns_;
    }
    q->async([this] {
        for (;;) {
            const quint64 n = findChecksumFileNumer();
            findCheckSumForDedupUserfileNumerfromCDP({{"DEDUP_CDP_IS_FROM_TEMP", false}}, n, isCDPInitatedEnumeration_);
            ++enumerationCurrentFileCount_;
            trace(QString("ENUMERATION_> profile -> [%1]  Incremented enumerationCurrentFileCount->[%2]\n")
                      .arg(profileName_)
                      .arg(enumerationCurrentFileCount_.load()));
            // A list written while this one ran goes next, without waiting for
            // the next batch or the end-of-walk loop to ask for it.
            std::lock_guard<std::mutex> lock(countMutex_);
            if (stopEnum_ || scheduledRuns_ >= enumerationFileCount_) break;
            ++scheduledRuns_;
        }
    });
}

bool DedupFileEnumeration::findCheckSumForDedupUserfileNumerfromCDP(const QVariantMap& run, quint64 n, bool fromCDP) {
    if (stopEnum_) {
        trace("ENUMERATION_> Stopping findCheckSumForDedupUserCDP  since self.stopEnum is YES\n");
        return false;
    }
    fileCount_ = 0;
    if (executorPath_.isEmpty()) executorPath_ = cx::enumeration::pathTemplate("ExecuterPathDedupZeb");
    const bool r = invokeCheckSumCalculationCommandForDedupUsershouldUpdatefromCDPTempfileNumerfromCDP(
        false, false, run.value("DEDUP_CDP_IS_FROM_TEMP").toBool(), n, fromCDP);
    QStringList newline;
    {
        std::lock_guard<std::mutex> lock(lockNewLineFile_);
        newline = arrNewLineFilesDedup_;
        arrNewLineFilesDedup_.clear();
    }
    if (!newline.isEmpty()) {
        bool inserted = false;
        handleFileNamesWithNewlinefromCDPisInserted(newline, fromCDP, &inserted);
    }
    isBackupInitiatedChecksum_ = false;
    if (fileCount_ != 0)
        trace(QString("1:CHECKSUM UPDATED in tvfile for user: %1 profile : %2 count : %3 ")
                  .arg(userName_, profileName_)
                  .arg(fileCount_.load()));
    return r;
}

QStringList DedupFileEnumeration::readInputList(quint64 n) const {
    QFile f(enumerationTempPath() + QString("input_%1.txt").arg(n));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString text = QString::fromUtf8(f.readAll());
    return text.isEmpty() ? QStringList() : text.split('\n');
}

bool DedupFileEnumeration::invokeCheckSumCalculationCommandForDedupUsershouldUpdatefromCDPTempfileNumerfromCDP(
    bool skipChecksums, bool updateOnly, bool fromTemp, quint64 n, bool fromCDP) {
    if (!checkDedupStatusFromPlist()) {
        stopEnumeration();
        return false;
    }
    const QString dir = enumerationTempPath();
    const QString in = dir + QString("input_%1.txt").arg(n);
    const QString out = dir + QString("OutData_%1.txt").arg(n);
    const QString err = dir + QString("ErrorData_%1.txt").arg(n);
    const QStringList listed = readInputList(n);
    QStringList args = checksumArguments(skipChecksums || kindAskedNow() == 2, n);
    if (stopEnum_) return false;

    QString failure;
    for (int attempt = 1; attempt <= kChecksumAttempts; ++attempt) {
        QFile::remove(out);
        QFile::remove(err);
        auto runner = std::make_shared<CxCommandExcecuter>();
        runner->setCommandString(executorPath_);
        runner->shouldShowprogress(false);
        QString argFile;
        if (hasProxyCredentials(args.value(args.size() - 2))) {
            // A proxy password never travels on a command line: the arguments go
            // through an owner-only argument file in root's working folder.
            argFile = dir + QString("args_%1.txt").arg(n);
            QStringList fileArgs = args;
            fileArgs.removeAll("--app-id=MAC");
            cx::platform::writeFileAtomically(argFile, fileArgs.join('\n').toUtf8(), 0600);
            runner->setCommandArguments({argFile});
            runner->setIsUtf8Commnd(true);
        } else {
            runner->setCommandArguments(args);
        }
        {
            std::lock_guard<std::mutex> lock(runnerMutex_);
            runner_ = runner;
        }
        QString stderrText;
        qint32 pid = 0;
        runner->excecutewithProcessID(&stderrText, &pid);
        {
            std::lock_guard<std::mutex> lock(runnerMutex_);
            runner_.reset();
        }
        if (!argFile.isEmpty()) QFile::remove(argFile);
        QFile ef(err);
        if (ef.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(ef.readAll());
            if (!text.trimmed().isEmpty()) trace(QString("CheckSum Calculation Error From CLU = %1\n").arg(text));
        }
        if (stopEnum_) {
            trace(QString("ENUMERATION_> profile -> [%1], user->[%2] Stop Enum is YES After calling CLU for file->[%3]\n")
                      .arg(profileName_, userName_)
                      .arg(n));
            return false;
        }
        if (!stderrText.isEmpty()) {
            failure = stderrText;
            trace(QString("ENUMERATION_> CheckSum Calculation Error From CxCommandExecutor = %1").arg(stderrText));
            continue;
        }
        if (QFileInfo(out).size() <= 0 && !listed.isEmpty()) {
            // No output for a list of files: read as a failed run, not as "nothing to do".
            bool anyRegular = false;
            for (const QString& p : listed) {
                struct stat st {};
                if (lstatPath(p, &st) && S_ISREG(st.st_mode)) anyRegular = true;
            }
            if (anyRegular) {
                failure = QStringLiteral("no output");
                trace(QString("ENUMERATION_> CheckSum Calculation gave no output for list %1 (attempt %2)").arg(n).arg(attempt));
                continue;
            }
        }
        QFile::remove(in);
        QFile::remove(err);
        return parseCheckSumOutputForDedupUsershouldUpdatefromCDPTempfromCDP(out, updateOnly, fromTemp, fromCDP, listed);
    }
    recordFilesWithoutChecksum(listed, failure);
    QFile::remove(in);
    QFile::remove(out);
    QFile::remove(err);
    return false;
}

void DedupFileEnumeration::recordFilesWithoutChecksum(const QStringList& paths, const QString& why) {
    std::vector<cx::backupsetdb::ChecksumRow> records;
    for (const QString& p : paths) {
        struct stat st {};
        if (p.isEmpty() || !lstatPath(p, &st) || !S_ISREG(st.st_mode)) continue;
        cx::backupsetdb::ChecksumRow r;
        r.path = p;
        r.checksum = QLatin1String("");
        r.lmd = cx::enumeration::lmdText(st.st_mtim.tv_sec);
        r.size = st.st_size;
        r.fileSeekId = r.folderSeekId = r.fullPathSeekId = QLatin1String("");
        records.push_back(std::move(r));
    }
    if (records.empty()) return;
    checksumFailedFileCount_ += qint64(records.size());
    trace(QString("ENUMERATION_> profile -> [%1], user->[%2] Checksum run failed (%3): %4 files kept without checksum "
                  "for a later run\n")
              .arg(profileName_, userName_, why)
              .arg(records.size()));
    if (EnumerationDatabase* db = database())
        db->writeChecksumRowsforProfileNameforBackupType(records, profileName_, "Online", true, false);
}

bool DedupFileEnumeration::parseCheckSumOutputForDedupUsershouldUpdatefromCDPTempfromCDP(const QString& outputPath,
                                                                                        bool updateOnly, bool fromTemp,
                                                                                        bool fromCDP,
                                                                                        const QStringList& listed) {
    if (outputPath.isEmpty()) {
        trace(QString("ENUMERATION_> profile -> [%1], user->[%2] NIL Data received, returning\n").arg(profileName_, userName_));
        return false;
    }
    if (stopEnum_) {
        trace(QString("ENUMERATION_> profile -> [%1], user->[%2] Stop Enum is YES, returning\n").arg(profileName_, userName_));
        return false;
    }
    QFile f(outputPath);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QString content = QString::fromUtf8(f.readAll());
    f.close();
    if (content.isEmpty()) return false;
    const int type = kindAskedNow();
    const bool serverMatched = type == 1 && !shouldSkipSyncCheck_;
    // Typed rows, one per file, the last line winning; bound as they are by the writer.
    auto inserts = std::make_shared<std::vector<cx::backupsetdb::ChecksumRow>>();
    QHash<QString, size_t> byPath;
    qint64 lines = 0, excludedCount = 0;
    bool realChecksum = false;
    const QString empty = QLatin1String("");
    for (QStringView line : QStringView(content).split(u'\n')) {
        if (line.isEmpty()) continue;
        ++lines;
        if (stopEnum_) break;
        const qsizetype colon = line.lastIndexOf(u':');
        if (colon < 0) continue;
        const QList<QStringView> fields = line.mid(colon + 1).split(u'$');
        if (fields.size() < 6) {
            trace(QString("CDP_> parseCheckSumOutput Output string not proper :: %1").arg(line));
            continue;
        }
        cx::backupsetdb::ChecksumRow r;
        r.path = line.left(colon).toString();
        r.checksum = fields[0].isEmpty() ? empty : fields[0].toString();
        r.lmd = cx::enumeration::lmdText(static_cast<qint64>(fields[1].toDouble()));
        r.size = withoutLeadingZeroes(fields[2].toString()).toLongLong();
        r.fileSeekId = fields[3].isEmpty() ? empty : fields[3].toString();
        r.folderSeekId = fields[4].isEmpty() ? empty : fields[4].toString();
        r.fullPathSeekId = fields[5].isEmpty() ? empty : fields[5].toString();
        if (type == 2) {
            r.considered = 1;
        } else if (fields[0] != QLatin1String("NA")) {
            realChecksum = true;
        }
        const auto at = byPath.constFind(r.path);
        if (at != byPath.cend()) {
            (*inserts)[*at] = std::move(r);
        } else {
            byPath.insert(r.path, inserts->size());
            inserts->push_back(std::move(r));
        }
    }
    if (stopEnum_) {
        trace(QString("ENUMERATION_> profile -> [%1], user->[%2], Stop Enum is YES, returning\n").arg(profileName_, userName_));
        return false;
    }
    if (serverMatched && realChecksum && host_ && !inserts->empty())
        host_->syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(userName_, profileName_,
                                                                    cx::backupsetdb::checksumRecords(*inserts));
    const qsizetype written = qsizetype(inserts->size());
    if (!inserts->empty()) {
        if (updateOnly) {
            if (EnumerationDatabase* db = database())
                db->updateSeekIDInTvfileforProfileNameforBackupType(cx::backupsetdb::checksumRecords(*inserts),
                                                                    profileName_, "Online");
        } else {
            fileCount_ += written;
            // The rows are written on the insert queue while the next list's run
            // computes its checksums; at most one more list waits to be written.
            if (dbInsertQueue_->operationCount() > 1) dbInsertQueue_->waitUntilOperationCountAtMost(1);
            dbInsertQueue_->async([this, inserts] {
                EnumerationDatabase* db = database();
                const bool ok =
                    db && db->writeChecksumRowsforProfileNameforBackupType(*inserts, profileName_, "Online", false, false);
                if (ok) {
                    enumerationDBInsertedFileCount_ += qint64(inserts->size());
                } else {
                    checksumFailedFileCount_ += qint64(inserts->size());
                    trace(QString("ENUMERATION_> profile -> [%1], user->[%2] Checksum records of %3 files could not be written\n")
                              .arg(profileName_, userName_)
                              .arg(inserts->size()));
                }
            });
        }
    }
    // Listed files that came back without a usable line stay for a later run.
    QStringList missing;
    for (const QString& p : listed)
        if (!p.isEmpty() && !byPath.contains(p)) missing << p;
    if (!missing.isEmpty()) recordFilesWithoutChecksum(missing, "no checksum line");
    QFile::remove(outputPath);
    (void)fromTemp;
    (void)fromCDP;
    return !(written == 0 || written == excludedCount);
}

void DedupFileEnumeration::handleFileNamesWithNewlinefromCDPisInserted(const QStringList& paths, bool fromCDP,
                                                                      bool* inserted) {
    if (stopEnum_) {
        trace(QString("user:%1 profile:%2 New line insert returning since Enumeration stopped").arg(userName_, profileName_));
        return;
    }
    std::vector<cx::backupsetdb::ChecksumRow> records;
    records.reserve(size_t(paths.size()));
    int excludedCount = 0;
    for (const QString& p : paths) {
        cx::backupsetdb::ChecksumRow r;
        r.path = p;
        r.checksum = r.lmd = r.fileSeekId = r.folderSeekId = r.fullPathSeekId = QLatin1String("");
        r.size = 0;
        if (fromCDP && isPathExcluded(p)) {
            r.excluded = 1;
            r.backupStatus = 0;
            ++excludedCount;
        }
        records.push_back(std::move(r));
    }
    if (stopEnum_) {
        trace(QString("user:%1 profile:%2 New line insert returning since Enumeration stopped").arg(userName_, profileName_));
        return;
    }
    EnumerationDatabase* db = database();
    const bool ok = db && db->writeChecksumRowsforProfileNameforBackupType(records, profileName_, "Online", true, false);
    if (!ok) trace(QString("Checksum insert failed for user: %1 \n").arg(userName_));
    if (qsizetype(records.size()) != excludedCount && inserted) *inserted = *inserted || ok;
}

void DedupFileEnumeration::calculateChecksumForRemainingFiles() {
    while (enumerationCurrentFileCount_ < enumerationFileCount_) {
        if (stopEnum_) break;
        opQueueCLUEnumeration_->waitUntilAllOperationsAreFinished();
        calculateChecksum();
        sleepSeconds(0.01);
    }
    trace(QString("ENUMERATION_> profile -> [%1] Before calling Enumeration Completion opQueueCLUEnumeration operation "
                  "count  = %2 , isEnumerationProgress = %3, enumerationFileCount = %4 , enumerationCurrentFileCount = %5\n")
              .arg(profileName_)
              .arg(opQueueCLUEnumeration_->operationCount())
              .arg(isEnumerationProgress_ ? 1 : 0)
              .arg(enumerationFileCount_.load())
              .arg(enumerationCurrentFileCount_.load()));
    opQueueCLUEnumeration_->waitUntilAllOperationsAreFinished();
    dbInsertQueue_->waitUntilAllOperationsAreFinished();
    // Every row of the pass is written: the indexes are whole before it is reported complete.
    endBulkRecords();
    restoreChecksumIndexes();
    handleEnumerationCompletion();
}

void DedupFileEnumeration::restoreChecksumIndexes() {
    if (EnumerationDatabase* db = database()) db->restoreChecksumIndexes();
}

void DedupFileEnumeration::handleEnumerationCompletion(bool fromObserver) {
    std::lock_guard<std::mutex> lock(completionMutex_);
    // Checksum rows still being written (dbInsertQueue) keep the pass open.
    const bool busy = (fromObserver ? opQueueCLUEnumeration_->pendingCount() > 0 : opQueueCLUEnumeration_->operationCount() > 0) ||
                      dbInsertQueue_->operationCount() > 0;
    if (busy || isEnumerationProgress_ || enumerationFileCount_ > enumerationCurrentFileCount_ || stopEnum_ ||
        completionDone_ || checksumCreationStatus_ != kChecksumRunning)
        return;
    completionDone_ = true;
    const qint64 failed = checksumFailedFileCount_;
    checksumCreationStatus_ = failed > 0 ? kChecksumEndedWithFailures : kChecksumCompleted;
    removeCheckSumTempFilePaths();
    if (EnumerationDatabase* db = database()) db->removeCacheDB();
    if (host_) host_->setShouldSkipCacheDBCheck(false);
    {
        std::lock_guard<std::mutex> l(countMutex_);
        enumerationCheckSumFileCount_ = 0;
    }
    if (failed > 0)
        trace(QString("ENUMERATION_> profile -> [%1] Enumeration ended with %2 files still without checksum; they stay "
                      "for a later run enumerationFileCount=[%3] enumerationCurrentFileCount=[%4]\n")
                  .arg(profileName_)
                  .arg(failed)
                  .arg(enumerationFileCount_.load())
                  .arg(enumerationCurrentFileCount_.load()));
    else
        trace(QString("ENUMERATION_> profile -> [%1] Completed Enumeration and inserted all data to Database "
                      "enumerationFileCount=[%2] enumerationCurrentFileCount=[%3]\n")
                  .arg(profileName_)
                  .arg(enumerationFileCount_.load())
                  .arg(enumerationCurrentFileCount_.load()));
    if (isCDPInitatedEnumeration_) {
        cdpChecksumStatus_ = false;
        isCDPInitatedEnumeration_ = false;
    }
    trace(QString("ENUMERATION_TIME> CHECKSUM_TOTAL = [%1], CHECKSUM_SKIPPED = [%2], CHECKSUM_CONSIDERED = [%3]\n")
              .arg(fileCountUpdationForDedup_.load())
              .arg(mChecksumSkippedFileCount_.load())
              .arg(mChecksumConsideredFileCount_.load()));
    trace("ENUMERATION_TIME> ENUMERATION COMPLETED\n");
}

void DedupFileEnumeration::createEnumerationTempFilePaths() {
    enumerationFileCount_ = 0;
    createCheckSumTempFilePaths();
}

void DedupFileEnumeration::removeEnumerationTempFilePaths() { removeCheckSumTempFilePaths(); }

void DedupFileEnumeration::createCheckSumTempFilePaths() {
    removeCheckSumTempFilePaths();
    const QString dir = enumerationTempPath();
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
}

void DedupFileEnumeration::removeCheckSumTempFilePaths() {
    const QString dir = enumerationTempPath();
    if (!dir.isEmpty()) QDir(dir).removeRecursively();
}

void DedupFileEnumeration::updateServerRoot() {
    if (!cx::isSafePathComponent(userName_)) return;
    const QVariantMap info = cx::platform::Plist::readDictionary(cx::enumeration::filledPath("DeviceInfoPath", {userName_}));
    if (serverRoot_.isEmpty()) serverRoot_ = info.value("server_root").toString();
    if (deviceId_.isEmpty()) deviceId_ = info.value("device_id").toString();
}

bool DedupFileEnumeration::checkDedupStatusFromPlist() {
    const QString path = host_ ? host_->dedupUserStatusPlistPath() : QString();
    if (path.isEmpty() || !QFileInfo::exists(path)) return true;
    const QVariantMap m = cx::enumeration::readUserDictionary(profileName_, path);
    return !(m.contains("EnumerationStatus") && m.value("EnumerationStatus").toString() == QLatin1String("0"));
}

void DedupFileEnumeration::cleanup() {
    isBackupInitiatedChecksum_ = false;
    // The queues stay: the next walk of this object uses them again.
    dbInsertQueue_->cancelAllOperations();
    inputFileWriteQueue_->cancelAllOperations();
    serverRoot_.clear();
    deviceId_.clear();
    std::lock_guard<std::mutex> lock(runnerMutex_);
    if (runner_ && runner_->isRunning()) {
        trace("Stopping File calculation Utility from cleanup");
        runner_->stopProcess();
    }
}

void DedupFileEnumeration::sendEnumFileDetailsForFile(const QString& path) {
    if (stopEnum_) return;
    qint64 count;
    if (isDedupKind(walkKind_)) {
        count = fileCountUpdationForDedup_;
    } else {
        std::lock_guard<std::mutex> lock(mLockforSelectedFile_);
        count = fileCountUpdation_ + mSelectedFilePaths_.size();
    }
    sendMessage("enumDisplayFile",
                QVariantList{QVariantMap{{"profile", profileName_}, {"UserName", userName_}, {"fileName", path}},
                             QVariantMap{{"fileCount", count},
                                         {"fileSize", TvUtility::formatedFileSizeAsString(QVariant(mTotalBytes_.load()))},
                                         {"backuptype", backupType_},
                                         {"profile", profileName_},
                                         {"UserName", userName_}}});
}

// ============================================================================ bookkeeping

void DedupFileEnumeration::volumeUnmounted(const QString& volume) {
    if (volume.isEmpty()) return;
    for (const QString& e : backupSetForEnumeration()) {
        if (!e.startsWith(volume)) continue;
        trace(QString("Volume UnMounted observed by enumerator : %1").arg(volume));
        std::lock_guard<std::mutex> lock(ejectedMutex_);
        if (!ejectedVolumesSet_.contains(volume)) ejectedVolumesSet_ << volume;
        return;
    }
}

QStringList DedupFileEnumeration::fetchAndSendForrEnumertionForDisk(const QString& volume) {
    if (volume.isEmpty() || kindAskedNow() == 0) return {};
    TvUtility::updateListOfNetworkDevices();
    QStringList again;
    bool qualified = false;
    for (const QString& entry : backupSetForEnumeration()) {
        if (!entry.startsWith(volume) || shouldExcludeFromEnumerationForFolder(entry) || TvUtility::IsNetworkDrive(entry))
            continue;
        trace(QString("Volume Mounted %1 ,restarting enum for backupset : %2").arg(volume, entry));
        qualified = true;
        if (!stopEnum_) again << entry;
    }
    if (qualified) {
        std::lock_guard<std::mutex> lock(ejectedMutex_);
        ejectedVolumesSet_.removeAll(volume);
    }
    return again;
}

void DedupFileEnumeration::updateMissingPermissionFoldersInPlist() {
    if (!isCDPEnumerationRunning_ && fileListFetcher_) {
        const QString path = cx::enumeration::homeUserPath("PermissionDeniedFolderFilePath", profileName_, userName_);
        cx::enumeration::removeUserFile(profileName_, path);
        const QStringList list = fileListFetcher_->permissionDeniedFolders();
        if (!list.isEmpty()) {
            cx::enumeration::writeUserPlist(profileName_, path, list);
            trace(QString("Permission denied folder(s)(%1)").arg(list.join(", ")));
        }
    }
    updateMissingOSPermissionFoldersInPlist();
}

void DedupFileEnumeration::updateMissingOSPermissionFoldersInPlist() {
    if (!fileListFetcher_) return;
    const QString path = cx::enumeration::homeUserPath("OSPermissionDeniedFolderFilePath", profileName_, userName_);
    if (!isCDPEnumerationRunning_) cx::enumeration::removeUserFile(profileName_, path);
    const QStringList list = fileListFetcher_->osPermissionDeniedFolders();
    if (!list.isEmpty()) {
        cx::enumeration::writeUserPlist(profileName_, path, list);
        trace(QString("OS Permission denied folder(s)(%1)").arg(list.join(", ")));
    }
}

void DedupFileEnumeration::clearData() {
    const QString path = newlinePlistPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    trace("====== ClearData : Removing all newline files from plist in Online backup ===== ");
    QVariantMap plist = cx::platform::Plist::readDictionary(path);
    plist.insert("OnlineNewlineFilesList", QVariantList());
    cx::platform::Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0600);
}

void DedupFileEnumeration::addNewLineFileInPlist(const QString& file) {
    const QString path = newlinePlistPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    trace("----  AddNewLineFileInPlist method called  : Writing files with '\n' char in plist ----");
    QVariantMap plist = cx::platform::Plist::readDictionary(path);
    QVariantList list = plist.value("OnlineNewlineFilesList").toList();
    if (!list.contains(file)) list << file;
    plist.insert("OnlineNewlineFilesList", list);
    cx::platform::Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0600);
}

namespace {
// The path itself and what lies under it; a sibling sharing a prefix stays.
bool removeUnder(QVariantList* list, const QString& path) {
    const qsizetype before = list->size();
    list->removeIf([&](const QVariant& v) {
        const QString s = v.toString();
        return s == path || s.startsWith(path.endsWith('/') ? path : path + '/');
    });
    return list->size() != before;
}
}  // namespace

void DedupFileEnumeration::removeNewlineFileInPlist(const QString& file) {
    const QString path = newlinePlistPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    QVariantMap plist = cx::platform::Plist::readDictionary(path);
    if (!plist.contains("OnlineNewlineFilesList")) return;
    QVariantList list = plist.value("OnlineNewlineFilesList").toList();
    if (removeUnder(&list, file))
        trace("----  RemoveNewlineFileInPlist method called  :  Removing files with '\n' char from plist ----");
    plist.insert("OnlineNewlineFilesList", list);
    cx::platform::Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0600);
}

void DedupFileEnumeration::removeNewlineFileInPlistForAllBackupTypes(const QString& file) {
    const QString path = newlinePlistPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    QVariantMap plist = cx::platform::Plist::readDictionary(path);
    for (const char* key : {"OnlineNewlineFilesList", "CDPBackupeNewlineFilesList"}) {
        if (!plist.contains(key)) continue;
        QVariantList list = plist.value(key).toList();
        removeUnder(&list, file);
        plist.insert(key, list);
        cx::platform::Plist::writeFile(path, plist, cx::platform::PlistFormat::Xml, 0600);
    }
}

void DedupFileEnumeration::setBackupSetForCleanup() {
    const QVariantMap cache = cx::enumeration::readUserDictionary(profileName_, sizeCachePath());
    trace(QString("Modifying backupset for archive cleanup & cdp.Backupset before modification %1").arg(cache.keys().join(", ")),
          false);
    QStringList items;
    for (auto it = cache.cbegin(); it != cache.cend(); ++it) {
        QString p = it.key();
        if (it.value().toMap().value("IsFile").toString() == QLatin1String("0") && p != QLatin1String("/") && !p.endsWith('/'))
            p += '/';
        items << p;
    }
    QStringList partitions;
    for (const QVariant& v : cx::platform::Plist::readFile(TvLocalizedString("systemDiskPartitionDetails")).toList())
        if (v.toString() != QLatin1String("/")) partitions << v.toString();
    QStringList out;
    for (const QString& p : items) {
        if (!partitions.isEmpty() && cx::locations::isUnderVolumesRoot(p)) {
            bool listed = false;
            for (const QString& part : partitions)
                if (p.startsWith(part)) listed = true;
            if (!listed) continue;
        }
        out << p;
    }
    trace(QString("Backupset after Modification : %1").arg(out.join(", ")), false);
    backupSetForArchiveCleanup_ = out;
}

QString DedupFileEnumeration::getNewFolderNameWithOldNamerenameSequence(const QString& path,
                                                                       const QList<QPair<QString, QString>>& renames) {
    QString result = path;
    for (const auto& r : renames) {
        const QString oldF = r.first;
        if ((path + '/').startsWith(oldF + '/') && result.startsWith(oldF)) result = r.second + result.mid(oldF.size());
    }
    return result;
}

void DedupFileEnumeration::updateExcludeFiledForNewFolderNames(const QStringList& folders) {
    EnumerationDatabase* db = database();
    if (!db) return;
    for (const QString& folder : folders) {
        quint64 offset = 0;
        while (!stopEnum_) {
            const QVariantMap page =
                db->fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(offset, profileName_, backupType_, folder);
            if (page.isEmpty()) break;
            const QStringList kept = getBackupSetAfterFiltration(page.keys());
            const QSet<QString> keptSet(kept.cbegin(), kept.cend());
            QVariantMap changes;
            for (auto it = page.cbegin(); it != page.cend(); ++it) {
                if (stopEnum_) return;
                const int stored = it.value().toInt();
                if (cx::locations::isTrashPath(it.key(), true))
                    changes.insert(it.key(), true);
                else if (keptSet.contains(it.key()) && stored == 1)
                    changes.insert(it.key(), false);
                else if (!keptSet.contains(it.key()) && stored == 0)
                    changes.insert(it.key(), true);
            }
            offset += page.size();
            db->updateExcludeStateinDBForFilePathsforProfileNameforBackupType(changes, profileName_, backupType_);
            sleepSeconds(1);
        }
    }
}
