#include "daemon/flows/LocalBackupRecorder.h"

#include <mutex>

#include "daemon/operations/CaldrixCoreOperationProgress.h"

namespace cx::flows {
namespace {
std::mutex gMutex;
LocalBackupRecorderFactory gFactory;
}  // namespace

void setLocalBackupRecorderFactory(LocalBackupRecorderFactory factory) {
    std::lock_guard<std::mutex> g(gMutex);
    gFactory = std::move(factory);
}

std::shared_ptr<LocalBackupRecorder> localBackupRecorderFor(const QString& user, int accountKind) {
    LocalBackupRecorderFactory f;
    {
        std::lock_guard<std::mutex> g(gMutex);
        f = gFactory;
    }
    return f ? f(user, accountKind) : nullptr;
}

QVariantMap localBackupRecordForProgress(const CaldrixCoreOperationProgressModel& r) {
    r.resolveDeferredTexts();
    QVariantMap d;
    auto put = [&](const char* key, const QString& v) {
        if (!v.isEmpty()) d.insert(QString::fromLatin1(key), v);
    };
    d.insert(QStringLiteral("filename"), r.filename);
    put("VersionNumber", r.fileVersionNumber);
    put("file_mdt", r.file_mdt);
    if (r.filesize.isValid()) {
        d.insert(QStringLiteral("fileSizeInBytes"), r.fileSizeBytes());
        d.insert(QStringLiteral("filesize"), r.fileSizeBytes());
    }
    put("checkSum", r.checkSum);
    put("folderID", r.folderID);
    put("mpcName", r.mpcName);
    put("encFilename", r.encFilename);
    put("currentFilePercent", r.percentageStr);
    return d;
}

}  // namespace cx::flows
