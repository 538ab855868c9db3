#include "daemon/operations/CaldrixBackupSetListsCreator.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

// Opened as the user, without following a link: the answer is what the user
// may read, not what root may.
bool readableRegularFile(const QString& path, quint64* size) {
    cx::core::FsIdentityGuard fs;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st{};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (ok) *size = quint64(st.st_size);
    return ok;
}

bool isRealFolder(const QString& path) {
    cx::core::FsIdentityGuard fs;
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CaldrixBackupSetListsCreator::~CaldrixBackupSetListsCreator() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void CaldrixBackupSetListsCreator::stopProcessFileCreation() { stop_ = true; }

void CaldrixBackupSetListsCreator::startProcessFileCreation(CaldrixCoreOperationManager* manager) {
    thread_ = std::thread([this, manager] { run(manager); });
}

void CaldrixBackupSetListsCreator::run(CaldrixCoreOperationManager* m) {
    cx::core::ScopedUserFileAccess asUser(m->profile());
    const QStringList set = m->operationData() ? m->operationData()->operationSet() : QStringList();
    QStringList list;
    quint64 listBytes = 0;
    qint64 index = 0;
    auto flush = [&] {
        if (list.isEmpty()) return true;
        // The operation folder is root's own: written with the daemon's identity.
        if (!cx::platform::writeFileAtomically(m->pathForOperationFolder() + QStringLiteral("File_%1").arg(index),
                                               list.join(u'\n').toUtf8(), 0644)) {
            TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
                QStringLiteral("Unable to write file list %1").arg(index), true);
            return false;
        }
        m->inputFileCreatedAtIndex(index++, quint64(list.size()), listBytes);
        list.clear();
        listBytes = 0;
        return true;
    };
    auto add = [&](const QString& path) {
        quint64 size = 0;
        // A line feed in a name would split the list line.
        if (path.contains(u'\n') || !readableRegularFile(path, &size)) return true;
        list << path;
        listBytes += size;
        return list.size() < kPathsPerList || flush();
    };
    bool ok = true;
    for (const QString& item : set) {
        if (stop_.load() || !ok) break;
        if (!QFileInfo(item).isAbsolute()) continue;
        if (isRealFolder(item)) {
            QDirIterator it(item, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                            QDirIterator::Subdirectories);
            while (ok && !stop_.load()) {
                QString next;
                {
                    cx::core::FsIdentityGuard fs;
                    if (!it.hasNext()) break;
                    next = it.next();
                }
                ok = add(next);
            }
        } else {
            quint64 size = 0;
            if (readableRegularFile(item, &size)) ok = add(item);
            else missing_ << item;
        }
    }
    if (stop_.load()) return;
    if (ok) ok = flush();
    if (!ok) {
        // The operation ends with the reason, not silently short of files.
        CaldrixOperationErrorDataModel e;
        e.setFailureType(CaldrixOperationErrorDataModel::EFailureCritical);
        e.setErrorDescription(QStringLiteral("Reason: The file lists could not be written."));
        m->updateCriticalError(e);
    }
    m->fileCreationCompleted();
}
