#include "daemon/flows/CaldrixBackupProcessesFilesCreator.h"

#include <QFileInfo>

#include "common/SafeNames.h"
#include "common/TransferNames.h"
#include "common/platform/Plist.h"
#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/flows/CaldrixEngineFileLists.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::flows {

CaldrixBackupProcessesFilesCreator::CaldrixBackupProcessesFilesCreator()
    : excludeController_(std::make_unique<CaldrixOperationFileExcludeController>()) {}

CaldrixBackupProcessesFilesCreator::~CaldrixBackupProcessesFilesCreator() = default;

void CaldrixBackupProcessesFilesCreator::writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("[%1] %2 ").arg(context_.operationNameForTrace, text), flush);
}

QString CaldrixBackupProcessesFilesCreator::userFilePath(const char* key, bool withHome) const {
    if (!cx::isSafePathComponent(userName_)) return {};
    QStringList args;
    if (withHome) {
        if (context_.profileHome.isEmpty()) return {};
        args << context_.profileHome;
    }
    args << userName_;
    return cx::PathRules::fillStandardized(TvLocalizedString(QString::fromLatin1(key)), args);
}

void CaldrixBackupProcessesFilesCreator::initializeExcludeController() {
    excludeController_->setUserName(userName_);
    excludeController_->setProfileName(profileName_);
    excludeController_->initializeExcludeDictionary();
    excludeController_->setOperationType(context_.operationType);
    excludeController_->setOperationStartType(context_.operationStartType);
}

void CaldrixBackupProcessesFilesCreator::checkForMissingBackupsetContent() {
    QStringList files, folders;
    bool excludedSeen = false;
    auto excluded = [&](const QString& p) {
        if (!excludeController_->isPathExcluded(p)) return false;
        if (!excludedSeen && delegate_) delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDExcludeDuringEnumeration"));
        excludedSeen = true;
        return true;
    };
    if (context_.operationType == 0 && context_.operationDetailedType != 1) {
        // A file of the user's home: read with the user's identity.
        const QString path = userFilePath("DedupBackupsetSize", true);
        const QVariantMap sizes = path.isEmpty() ? QVariantMap() : cx::enumeration::readUserDictionary(profileName_, path);
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            if (QFileInfo::exists(it.key()) || QFileInfo(it.key()).isSymLink() || excluded(it.key())) continue;
            const QVariant isFile = it.value().toMap().value(QStringLiteral("IsFile"));
            if (isFile.toString() == QLatin1String("0"))
                folders << it.key();
            else
                files << it.key();
        }
    } else if (context_.operationType == 1 || context_.operationDetailedType == 1) {
        for (const QString& p : operationSet_) {
            if (QFileInfo::exists(p) || QFileInfo(p).isSymLink() || excluded(p)) continue;
            if (QFileInfo(p).suffix().isEmpty())
                folders << p;
            else
                files << p;
        }
    }
    {
        std::lock_guard<std::mutex> g(missingMutex_);
        missingFileBackupsetContent_ = files;
        missingFolderBackupsetContent_ = folders;
    }
    if (!folders.isEmpty()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Backupset content missing before starting creating engine files, folder missing content %1, "
                           "missing file contents %2")
                .arg(folders.join(QLatin1String(", ")), files.join(QLatin1String(", "))),
            true);
        if (delegate_) delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDMissingBackupsetContent"));
    }
}

QStringList CaldrixBackupProcessesFilesCreator::missingFileBackupsetContent() const {
    std::lock_guard<std::mutex> g(missingMutex_);
    return missingFileBackupsetContent_;
}
QStringList CaldrixBackupProcessesFilesCreator::missingFolderBackupsetContent() const {
    std::lock_guard<std::mutex> g(missingMutex_);
    return missingFolderBackupsetContent_;
}
QVariantList CaldrixBackupProcessesFilesCreator::missingSyncFileBackupsetContentDetails() const {
    std::lock_guard<std::mutex> g(missingMutex_);
    return missingSyncFileBackupsetContentDetails_;
}

bool CaldrixBackupProcessesFilesCreator::writeFileForEngineWithFileListwithFileIndexwithFileName(const QStringList& list,
                                                                                               quint64 index,
                                                                                               const QString& name) {
    totalFilesWriteIntoInputFile_ += list.size();
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("%1_%2 number of inputFile %3").arg(name).arg(index).arg(list.size()),
                                               false);
    const QString path = engineInputFilePath(pathForOperationFolder_, name, index);
    QString error;
    if (!writeEngineInputFile(path, list, &error)) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Error occured while creating file list: %1 error:%2").arg(path, error), true);
        if (delegate_) delegate_->didFailToWriteFileListwithFilesreason(list, QStringLiteral("Reason: The file list could not be written (%1).").arg(error));
        return false;
    }
    if (delegate_)
        delegate_->didCreateFileWithIndexandCummulativeStaticsandFileName(
            index,
            QVariantMap{{QStringLiteral("totalFilesConsidered"), totalFilesConsidered_},
                        {QStringLiteral("totalFileSizeConsidered"), totalFileSizeConsidered_}},
            name);
    return true;
}

bool recordNewlineFileInPlist(const QString& user, const QString& key, const QString& path) {
    if (!cx::isSafePathComponent(user)) return false;
    const QString file = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("FilePathForNewineFilesList")), {user});
    if (file.isEmpty()) return false;
    QVariantMap all = cx::platform::Plist::readDictionary(file);
    QVariantList list = all.value(key).toList();
    if (list.contains(path)) return true;
    list << path;
    all.insert(key, list);
    return cx::platform::Plist::writeFile(file, all);
}

QString newlineFileSkipReason() { return cx::transferNameSkipReason(cx::TransferNameProblem::LineBreak); }

void CaldrixBackupProcessesFilesCreator::refuseFile(const QString& path, const QString& reason, bool failureCountedLater) {
    ++refusedFileCount_;
    if (delegate_) delegate_->didRefuseFilewithReason(path, reason, failureCountedLater);
}

void CaldrixBackupProcessesFilesCreator::passOverItem(const QString& path, const QString& reason) {
    ++passedOverCounts_[reason];
    if (delegate_) delegate_->didSkipFilewithReason(path, reason);
}

void CaldrixBackupProcessesFilesCreator::reportPassedOverItems() {
    if (passedOverCounts_.isEmpty()) return;
    QStringList parts;
    for (auto it = passedOverCounts_.cbegin(); it != passedOverCounts_.cend(); ++it)
        parts << QStringLiteral("%1 (%2)").arg(it.value()).arg(it.key());
    passedOverCounts_.clear();
    if (delegate_) delegate_->didPassOverItemsWithSummary(QStringLiteral("Items not backed up: %1").arg(parts.join(QLatin1String(", "))));
}

}  // namespace cx::flows
