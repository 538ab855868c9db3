#pragma once
// The controller that owns one staging folder "Thumbs_<user>_<time>_<n>" under
// the user's root-owned folder, generates one batch of thumbnails into it,
// uploads it and removes it. Batches come from ThumbnailOperation, run by the
// per-user queue ThumbnailOperationManager.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <thread>

#include "daemon/enumeration/ThumbnailBackupManager.h"
#include "daemon/enumeration/ThumbnailGenerator.h"

class ThumbnailController;

class ThumbnailControllerDelegate {
public:
    virtual ~ThumbnailControllerDelegate() = default;
    virtual void didThumbnailOperationFinished(ThumbnailController*) {}
};

class ThumbnailController : public ThumbnailGeneratorDelegate, public ThumbnailBackupManagerDelegate {
public:
    // A staging folder older than this is its own controller's leftover.
    static constexpr qint64 kStaleFolderSeconds = 14400;

    // initWithDestinationFoler:andUserDetails:
    ThumbnailController(const QString& folder, const QVariantMap& details);
    ~ThumbnailController() override;

    void setDelegate(ThumbnailControllerDelegate* d) { delegate_ = d; }
    QString destinationFolder() const { return folder_; }
    // startThumbnailGenerationAndUploadForFiles::
    void startThumbnailGenerationAndUploadForFiles(const QStringList& images, bool lastBatch);
    void removeThumbnailFolder();
    // Moves what the folder holds for an image or folder renamed on disk to
    // its new place (the item itself and an image's three thumbnails); false
    // when nothing is there for the old path or a path is not absolute and clean.
    bool resolveForRenameFrom(const QString& oldPath, const QString& newPath);
    // Waits for the upload thread (the queue reaps finished controllers).
    void join();

    ThumbnailGenerator& generator() { return generator_; }
    ThumbnailBackupManager& backupManager() { return backupManager_; }

    void didThumbnailGeneratorFinished(ThumbnailGenerator*) override;
    void didThumbnailGenerationFailed(ThumbnailGenerator*) override;
    void didThumbnailBackupStarted(ThumbnailBackupManager*) override;
    void didThumbnailBackupFinished(ThumbnailBackupManager*) override;

    // Removes the "Thumbs_" folders of `parent` (other than `keep`) untouched for the stale age.
    static int removeStaleThumbnailFolders(const QString& parent, const QString& keep);

private:
    void finish();

    QString folder_;
    QVariantMap details_;
    ThumbnailGenerator generator_;
    ThumbnailBackupManager backupManager_;
    ThumbnailControllerDelegate* delegate_ = nullptr;
    std::thread upload_;
};
