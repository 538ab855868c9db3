#include "daemon/restore/CaldrixRestoreProcessesFilesCreator.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>

#include "common/platform/AtomicFile.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+Formatting.h"

namespace cx::restore {

const char kRelativeListMarker[] = "$$$$$$$$$$$$$$###############";

namespace {
void trace(const QString& t) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(QStringLiteral("[Restore] ") + t, true); }
constexpr int kListLimit = 999;
constexpr int kPendingBatch = 2000;

// One stored component of a destination disk's database: a plain name only.
bool isPlainComponent(const QString& c) {
    return !c.isEmpty() && !c.contains(u'/') && c != u"." && c != u".." && canonicalRestorePath(u'/' + c).ok;
}
QString parentOf(const QString& p) {
    const qsizetype i = p.lastIndexOf(u'/');
    return i <= 0 ? QStringLiteral("/") : p.left(i);
}
}  // namespace

CaldrixRestoreProcessesFilesCreator::CaldrixRestoreProcessesFilesCreator(Settings s)
    : s_(std::move(s)), restrictions_(s_.profile) {}

CaldrixRestoreProcessesFilesCreator::~CaldrixRestoreProcessesFilesCreator() {
    stopProcessFileCreation();
    if (thread_.joinable()) thread_.join();
}

void CaldrixRestoreProcessesFilesCreator::note(const QString& n) {
    if (sink_.skipNote) sink_.skipNote(n);
}

void CaldrixRestoreProcessesFilesCreator::setRestorSetWithFetchedDetailsOrFilesforFilesSizes(const QVariantList& entries) {
    QStringList files;
    for (const QVariant& v : entries) {
        const QVariantMap e = v.toMap();
        QString name = e.value("FileName").toString();
        if (name.isEmpty()) continue;
        if (s_.operationType == 3 && s_.serverType == 1 && !s_.serverRoot.isEmpty() && !name.startsWith(s_.serverRoot))
            name = name == u"/" ? s_.serverRoot : s_.serverRoot + u'/' + name;
        if (s_.operationDetailedType == 5 && e.contains("fileVersion"))
            name += QStringLiteral("_TVVER00") + e.value("fileVersion").toString();
        operationSet_ << name;
        const bool isFolder = e.value("FileType").toString() == u"Folder";
        if ((s_.operationDetailedType == 6 || s_.operationDetailedType == 7) && s_.versionRestoreType == 1) continue;
        QString why;
        if (s_.isRTOEnabled) why = restrictions_.checkForRestoreRestrictedPathisFolder(name, isFolder, s_.operationType, s_.serverRoot);
        // Every restore, not only one to the original location, refuses paths that are not sound.
        const CanonicalPath c = canonicalRestorePath(s_.operationType == 3 && s_.serverType == 1 ? name.mid(s_.serverRoot.size()) : name);
        if (why.isEmpty() && !c.ok)
            why = skipNote(name, QStringLiteral("%1 (%2)").arg(QLatin1StringView(CaldrixRestorePathRestrictions::kInvalidReason), c.why));
        if (!why.isEmpty()) {
            note(why);
            continue;
        }
        const QString clean = s_.operationType == 3 && s_.serverType == 1 ? name : c.path;
        if (isFolder) {
            folderRestoreSet_ << clean;
        } else {
            files << clean;
            totalFilesConsidered_ += 1;
            totalFileSizeConsidered_ += static_cast<quint64>(std::max<qint64>(0, e.value("fileSize").toLongLong()));
        }
    }
    if (s_.operationType == 3) {
        std::sort(files.begin(), files.end());
        totalFilesConsidered_ = 0;
        totalFileSizeConsidered_ = 0;
    }
    fileRestoreSet_ = files;
}

void CaldrixRestoreProcessesFilesCreator::startProcessFileCreation(CaldrixCoreOperationManager*) {
    trace(QStringLiteral("Start process file creation for Restore Process"));
    thread_ = std::thread([this] { run(); });
}

void CaldrixRestoreProcessesFilesCreator::stopProcessFileCreation() {
    if (shouldStop_.exchange(true)) return;
    trace(QStringLiteral("Stop process file creation for Restore"));
    if (search_) search_->cancelSearch();
}

void CaldrixRestoreProcessesFilesCreator::run() {
    if ((s_.operationDetailedType == 6 || s_.operationDetailedType == 7) && s_.versionRestoreType == 1) {
        totalFilesConsidered_ += 1;
        totalFileSizeConsidered_ += static_cast<quint64>(s_.versionSizeInBytes);
        QStringList one{versionedName(s_.versionFileName, s_.versionForRestore + 1) /* unused latest */};
        one = {s_.versionFileName + (s_.versionForRestore < 10    ? QStringLiteral("_TVVER00")
                                     : s_.versionForRestore < 100 ? QStringLiteral("_TVVER0")
                                                                  : QStringLiteral("_TVVER")) +
               QString::number(s_.versionForRestore)};
        writeList(one, {});
        complete();
        return;
    }
    search_ = std::make_unique<CaldrixRestoreSearchController>(s_.search);
    search_->setIsRestoreQuickSearch(s_.quickSearch);
    if (shouldStop_.load()) search_->cancelSearch();
    if (s_.operationType == 3) localFlow();
    else onlineFlow();
}

QString CaldrixRestoreProcessesFilesCreator::versionedName(const QString& name, qint64 latest) const {
    const qint64 d = latest - s_.versionForRestore;
    if (s_.versionForRestore < 1 || d < 1 || d > 29) return name;
    return name + (d < 10 ? QStringLiteral("_TVVER00") : QStringLiteral("_TVVER0")) + QString::number(d);
}

void CaldrixRestoreProcessesFilesCreator::onlineFlow() {
    if (shouldStop_.load()) return;
    removeRestoreSearchRowIndex(s_.search);
    trace(QStringLiteral("Start Online Restore for files and search for Filtered folders"));
    if (!fileRestoreSet_.isEmpty()) {
        QStringList list{QString::fromLatin1(kRelativeListMarker)};
        list += fileRestoreSet_;
        fileRestoreSet_.clear();
        splitFileListWithFilesArray(list);
    }
    for (const QString& folder : folderRestoreSet_) {
        if (shouldStop_.load()) return;
        if (!searchOnlineFolder(folder)) return;
    }
    if (shouldStop_.load()) return;
    if (totalFilesConsidered_.load() > 0) complete();
    else completeWithNoFiles();
}

bool CaldrixRestoreProcessesFilesCreator::searchOnlineFolder(const QString& folder) {
    currentPathForSearch_ = folder;
    search_->setPathRoot(folder == u"/" ? QStringLiteral("/") : folder + u'/');
    search_->setSearchKey(QString());
    const quint64 before = totalFilesConsidered_.load();
    const quint64 hitsBefore = search_->FileCount();
    for (;;) {
        QString error;
        const auto outcome = search_->startSearchWithProcessLib([this](const QVariantList& rows) { addOnlineRows(rows); }, &error);
        if (outcome == CaldrixRestoreSearchController::Outcome::Cancelled || shouldStop_.load()) return false;
        if (outcome == CaldrixRestoreSearchController::Outcome::Failed) {
            trace(QStringLiteral("Search did fail with error with error string %1").arg(error));
            QString reason;
            const QString l = error.toLower();
            if (l.contains(QLatin1StringView("device is deleted/removed")))
                reason = loadLanguageString(QStringLiteral("Reason: %@.")).replace(QStringLiteral("%@"), QStringLiteral("Device deleted or removed from account"));
            else if (l.contains(QLatin1StringView("account has been cancelled")))
                reason = loadLanguageString(QStringLiteral("Reason: Account has been cancelled."));
            else
                reason = loadLanguageString(QStringLiteral("Reason: Unable to connect to server."));
            fail(reason);
            return false;
        }
        if (search_->isRestoreQuickSearch() && search_->canContinueRestoreSearch()) {
            search_->resetSearchOutputFlags();
            continue;
        }
        if (search_->isRestoreQuickSearch() && !search_->isRestoreSearchCompleted()) {
            fail(loadLanguageString(QStringLiteral("Reason: Unable to connect to server.")));
            return false;
        }
        break;
    }
    trace(QStringLiteral("Search did finish successfully"));
    if (search_->FileCount() == hitsBefore && totalFilesConsidered_.load() == before && s_.operationDetailedType != 6 &&
        s_.operationDetailedType != 7) {
        CaldrixOperationErrorDataModel e;
        e.setFailureType(CaldrixOperationErrorDataModel::EFailureFailure);
        e.setErrorDescription(QStringLiteral("Empty Folder encountered: [%1] %2").arg(TvUtility::getSessionLogTime().toUpper(), folder));
        if (sink_.fileError) sink_.fileError(e);
    }
    flushPending(true);
    return true;
}

void CaldrixRestoreProcessesFilesCreator::addOnlineRows(const QVariantList& rows) {
    if (shouldStop_.load()) return;
    for (const QVariant& v : rows) {
        const QVariantMap r = v.toMap();
        const QString name = r.value("FileName").toString();
        if (name.isEmpty() || name.endsWith(u'/')) continue;
        // A server path is used only in its canonical form.
        QString base = name;
        const qsizetype tv = base.lastIndexOf(QLatin1StringView("_TVVER"));
        const CanonicalPath c = canonicalRestorePath(base);
        if (!c.ok) {
            note(skipNote(name, QStringLiteral("%1 (%2)").arg(QLatin1StringView(CaldrixRestorePathRestrictions::kInvalidReason), c.why)));
            continue;
        }
        QString line = c.path;
        Q_UNUSED(tv);
        if (s_.operationDetailedType == 6 || s_.operationDetailedType == 7) line = versionedName(line, r.value("VersionInfo").toLongLong());
        if (s_.isRTOEnabled) {
            const QString why = restrictions_.isRTORestrictedForSearchdFile(c.path, s_.operationType, s_.serverRoot);
            if (!why.isEmpty()) {
                note(why);
                continue;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        searchedFilePath_ << line;
        totalFilesConsidered_ += 1;
        totalFileSizeConsidered_ += static_cast<quint64>(std::max<qint64>(0, r.value("FileSize").toLongLong()));
    }
    flushPending(false);
}

void CaldrixRestoreProcessesFilesCreator::addLocalRows(const QVariantList& rows) {
    if (shouldStop_.load()) return;
    for (const QVariant& v : rows) {
        const QVariantMap r = v.toMap();
        if (r.value("FileName").toString().endsWith(u'/')) continue;
        const QString mpc = r.value("mpcName").toString(), folderID = r.value("folderID").toString(),
                      enc = r.value("encFilename").toString();
        const bool versions = s_.operationDetailedType == 6 || s_.operationDetailedType == 7;
        // Names read from a destination disk never leave the folder they belong to.
        if ((!versions && !isPlainComponent(mpc)) || !isPlainComponent(folderID) || !isPlainComponent(enc)) {
            note(skipNote(r.value("FilePath", r.value("FileName")).toString(),
                          QStringLiteral("%1 (a stored name of the destination is not a plain name)")
                              .arg(QLatin1StringView(CaldrixRestorePathRestrictions::kInvalidReason))));
            continue;
        }
        QString line = versions ? versionedName(u'/' + folderID + u'/' + enc, r.value("VersionInfo").toLongLong())
                                : mpc + u'/' + folderID + u'/' + enc;
        if (s_.isRTOEnabled && r.contains("FilePath")) {
            const QString why = restrictions_.isRTORestrictedForSearchdFile(r.value("FilePath").toString(), s_.operationType, s_.serverRoot);
            if (!why.isEmpty()) {
                note(why);
                continue;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        searchedFilePath_ << line;
        totalFilesConsidered_ += 1;
        totalFileSizeConsidered_ += static_cast<quint64>(std::max<qint64>(0, r.value("FileSize").toLongLong()));
    }
    flushPending(false);
}

void CaldrixRestoreProcessesFilesCreator::localFlow() {
    trace(QStringLiteral("Start search for Local Restore"));
    // Files of the set, gathered by parent folder (the set is sorted).
    QList<QPair<QString, QStringList>> groups;
    for (const QString& f : fileRestoreSet_) {
        const QString parent = parentOf(f), name = f.mid(f.lastIndexOf(u'/') + 1);
        if (groups.isEmpty() || groups.last().first != parent) groups.append({parent, {}});
        groups.last().second << name;
    }
    if (groups.isEmpty() && folderRestoreSet_.isEmpty()) {
        completeWithNoFiles();
        return;
    }
    auto one = [&](const QVariantMap& request, const QString& root) {
        QString error;
        const quint64 hitsBefore = search_->FileCount();
        const auto o = search_->startLocalSearch(s_.localDatabasePath, request,
                                                 [this](const QVariantList& rows) { addLocalRows(rows); }, &error);
        if (o == CaldrixRestoreSearchController::Outcome::Cancelled || shouldStop_.load()) return false;
        if (o == CaldrixRestoreSearchController::Outcome::Failed) {
            trace(QStringLiteral("Local database search failed: %1").arg(error));
            fail(loadLanguageString(QStringLiteral("Reason: The backup database on the destination cannot be read.")));
            return false;
        }
        if (search_->FileCount() == hitsBefore && s_.operationDetailedType != 6 && s_.operationDetailedType != 7) {
            CaldrixOperationErrorDataModel e;
            e.setFailureType(CaldrixOperationErrorDataModel::EFailureFailure);
            e.setErrorDescription(QStringLiteral("Empty Folder encountered: [%1] %2").arg(TvUtility::getSessionLogTime().toUpper(), root));
            if (sink_.fileError) sink_.fileError(e);
        }
        flushPending(true);
        return true;
    };
    currentPathForSearch_ = QStringLiteral("/");
    for (const auto& g : groups) {
        QString rel = g.first.mid(1);
        QVariantMap data{{rel, g.second}};
        if (!one({{"operationType", 3}, {"data", data}, {"RTO_ENABLED", s_.isRTOEnabled}}, g.first)) return;
    }
    for (const QString& folder : folderRestoreSet_) {
        QVariantMap request{{"RTO_ENABLED", s_.isRTOEnabled}};
        if ((s_.operationDetailedType == 6 || s_.operationDetailedType == 7))
            request.insert("operationType", 2), request.insert("data", QVariantMap{{"RootPath", folder}, {"folderVersionInfo", QString::number(s_.versionForRestore)}});
        else
            request.insert("operationType", 5), request.insert("data", folder);
        if (!one(request, folder)) return;
    }
    if (totalFilesConsidered_.load() > 0) complete();
    else completeWithNoFiles();
}

void CaldrixRestoreProcessesFilesCreator::flushPending(bool all) {
    QStringList take;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (searchedFilePath_.isEmpty() || (!all && searchedFilePath_.size() < kPendingBatch)) return;
        take.swap(searchedFilePath_);
    }
    splitFileListWithFilesArray(take);
}

QString CaldrixRestoreProcessesFilesCreator::firstLine(bool relative) const {
    if (relative) return QString::fromLatin1(kRelativeListMarker);
    if (s_.operationType == 3) return QStringLiteral("//");
    if (s_.serverType == 3 && currentPathForSearch_.mid(currentPathForSearch_.lastIndexOf(u'/') + 1).contains(QLatin1StringView("BackUp_nightly.")))
        return currentPathForSearch_;
    return parentOf(currentPathForSearch_);
}

void CaldrixRestoreProcessesFilesCreator::splitFileListWithFilesArray(QStringList paths) {
    bool relative = false;
    if (!paths.isEmpty() && paths.first() == QLatin1StringView(kRelativeListMarker)) {
        paths.removeFirst();
        relative = true;
    }
    const QString head = firstLine(relative);
    QStringList A{head}, B{head};
    const bool makeRelative = !relative && !s_.isRTOEnabled && s_.operationType != 3 && s_.serverType != 3;
    const QString searched = currentPathForSearch_;
    const QString lastComp = searched.mid(searched.lastIndexOf(u'/') + 1);
    for (int k = 0; k < paths.size(); ++k) {
        if (shouldStop_.load()) return;
        QString p = paths.at(k);
        if (makeRelative && !searched.isEmpty() && searched != u"/" && p.startsWith(searched + u'/'))
            p = u'/' + lastComp + p.mid(searched.size());  // only as a prefix
        else if (makeRelative && searched == u"/")
            p = p.startsWith(u'/') ? p : u'/' + p;
        QString line = s_.operationType == 3 ? p : (p.startsWith(u'/') ? p : u'/' + p);
        QStringList& L = (k % 2 == 0) ? A : B;
        L << line;
        if (A.size() > kListLimit) writeList(A, s_.serverType == 3 ? QStringLiteral("*") : QString());
        if (B.size() > kListLimit) writeList(B, s_.serverType == 3 ? QStringLiteral("*") : QString());
    }
    if (shouldStop_.load()) return;
    if (A.size() >= 2) writeList(A, s_.serverType == 3 ? QStringLiteral("*") : QString());
    if (B.size() >= 2) writeList(B, s_.serverType == 3 ? QStringLiteral("*") : QString());
}

void CaldrixRestoreProcessesFilesCreator::writeList(QStringList& list, const QString& snapshotLine) {
    QStringList out = list;
    if (!snapshotLine.isEmpty()) out << snapshotLine;
    // Lists are numbered without gaps: the engines take them in index order.
    const qint64 n = processFilesCreatedCount_.load();
    const QString path = QStringLiteral("%1/%2_%3").arg(pathForOperationFolder_.endsWith(u'/') ? pathForOperationFolder_.chopped(1) : pathForOperationFolder_,
                                                        QStringLiteral("File")).arg(n);
    trace(QStringLiteral("File_%1 number of inputFile %2").arg(n).arg(out.size()));
    const bool written = cx::platform::writeFileAtomically(path, out.join(u'\n').toUtf8(), 0600);
    if (written) processFilesCreatedCount_.fetch_add(1);
    else trace(QStringLiteral("Error occured while creating file list: %1 error:%2").arg(path, QStringLiteral("write failed")));
    // The first line names the base, not a file (a version list holds its one file alone).
    const quint64 listFiles = quint64(std::max<qsizetype>(1, list.size() - 1));
    if (!list.isEmpty()) {
        const QString head = list.first();
        list = QStringList{head};
    }
    const quint64 files = totalFilesConsidered_.load(), bytes = totalFileSizeConsidered_.load();
    const quint64 df = files - reportedFiles_, db = bytes - reportedBytes_;
    reportedFiles_ = files;
    reportedBytes_ = bytes;
    if (!written) {
        if (sink_.listFailed)
            sink_.listFailed(listFiles, df, db, QStringLiteral("The restore list %1 could not be written").arg(path));
        return;
    }
    if (sink_.listWritten) sink_.listWritten(n, df, db);
}

void CaldrixRestoreProcessesFilesCreator::complete(const QString& errorString) {
    // Counts of files that went into no list (all restricted later) are not reported twice.
    if (sink_.completed)
        sink_.completed({{"totalFilesConsidered", totalFilesConsidered_.load()},
                         {"totalFileSizeConsidered", totalFileSizeConsidered_.load()},
                         {"ErrorString", errorString}});
}

void CaldrixRestoreProcessesFilesCreator::completeWithNoFiles() {
    trace(QStringLiteral("There are no files from search"));
    CaldrixOperationErrorDataModel e;
    e.setFailureType(CaldrixOperationErrorDataModel::EFailureCritical);
    e.setErrorDescription(loadLanguageString(QStringLiteral("Reason: There are no files to restore")));
    QVariantMap err{{"errorDescription", e.errorDescription()}, {"FailureType", e.FailureType()}};
    if (sink_.completed) sink_.completed({{"errorData", err}});
}

void CaldrixRestoreProcessesFilesCreator::fail(const QString& reason) {
    CaldrixOperationErrorDataModel e;
    e.setFailureType(CaldrixOperationErrorDataModel::EFailureCritical);
    e.setErrorDescription(reason);
    endedWithCriticalError_ = true;
    if (sink_.fileError) sink_.fileError(e);
}

}  // namespace cx::restore
