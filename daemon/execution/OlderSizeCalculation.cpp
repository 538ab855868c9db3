#include "daemon/execution/OlderSizeCalculation.h"

#include <QDir>
#include <optional>
#include "daemon/core/UserFileAccess.h"
#include <QFile>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

namespace cx::execution {

OlderSizeCalculation::OlderSizeCalculation(Host host, cx::transfer::OlderExclusionRules rules, QVariantMap accountEntry)
    : host_(std::move(host)), rules_(std::move(rules)), entry_(std::move(accountEntry)) {}

OlderSizeCalculation::~OlderSizeCalculation() {
    running_ = false;
    waitForFolderThreads();
}

void OlderSizeCalculation::waitForFolderThreads() {
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> g(lock_);
        all.swap(threads_);
    }
    for (auto& t : all)
        if (t.joinable()) t.join();
}

qint64 OlderSizeCalculation::suspendTime() const { return std::max<qint64>(0, countOfFolderSizeCalculation_.load()); }

void OlderSizeCalculation::calculateSizeInBackground(const QStringList& backupSet, bool continuous, bool local, bool fat) {
    if (continuous) return;
    QStringList collected;
    {
        std::lock_guard<std::mutex> g(lock_);
        backupSet_ = backupSet;
        for (const QString& p : backupSet) {
            if (rules_.shouldExclude(p)) table_.insert(p, 0);
            else collected << p;
        }
    }
    if (host_.calculateSizeForFilePaths) host_.calculateSizeForFilePaths(collected, local && fat);
}

void OlderSizeCalculation::didCalculateSizeForFolder(quint64 size, const QString& folder) {
    if (folder.isEmpty()) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        table_.insert(folder, size);
        totalBackupSize_ += size;
        totalSize_ = totalBackupSize_;
    }
    if (host_.trace) host_.trace(QStringLiteral("didCalculateSize completed for local backup"));
}

void OlderSizeCalculation::markCalculating(const QString& path) {
    std::lock_guard<std::mutex> g(lock_);
    table_.insert(path, kSizeCalculation);
}

void OlderSizeCalculation::sizeCalculationDidFailForFolder(const QString& folder) {
    std::lock_guard<std::mutex> g(lock_);
    // Joined by the destructor (and waitForFolderThreads), never left running behind this object.
    threads_.emplace_back([this, folder] {
        if (running_) {
            quint64 size = 0;
            {
                // The user's tree is sized with the user's rights.
                cx::core::ScopedUserFileAccess scope(profile_);
                std::optional<cx::core::FsIdentityGuard> identity;
                if (!profile_.isEmpty()) identity.emplace();
                size = calculateSizeOfFile(folder);
            }
            if (!folder.isEmpty()) {
                std::lock_guard<std::mutex> g2(lock_);
                table_.insert(folder, size);
            }
            --countOfFolderSizeCalculation_;
            calculateTotalBackupSize();
        }
    });
}

quint64 OlderSizeCalculation::walk(const QString& folder) const {
    // Depth first, without following a link; each item (files and folders) counts.
    quint64 sum = 0;
    std::vector<QByteArray> todo{QFile::encodeName(folder)};
    while (!todo.empty() && running_) {
        const QByteArray dirPath = todo.back();
        todo.pop_back();
        const int fd = ::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            if (!running_) break;
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISLNK(st.st_mode)) sum += quint64(st.st_size);
            if (S_ISDIR(st.st_mode)) todo.push_back(dirPath + '/' + e->d_name);
            if (const int us = pauseUs_.load(); us > 0) ::usleep(useconds_t(us));
        }
        ::closedir(d);
    }
    return sum;
}

quint64 OlderSizeCalculation::calculateSizeOfFile(const QString& path) const {
    const QStringList volumes = host_.mountedVolumes ? host_.mountedVolumes() : QStringList{};
    if (path == u"/" || volumes.contains(path)) {
        struct statvfs vs {};
        if (::statvfs(QFile::encodeName(path).constData(), &vs) != 0) return 0;
        quint64 used = quint64(vs.f_blocks - vs.f_bfree) * vs.f_frsize;
        if (path == u"/") {
            const quint64 excluded = totalSizeOfDefaultExclusion() + totalSizeOfUserExclusion() + totalSizeOfPropagatedExclusion();
            used = used > excluded ? used - excluded : 0;
        }
        return used;
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return walk(path);
    // A link is never backed up by this path: it adds nothing.
    return S_ISLNK(st.st_mode) ? 0 : quint64(st.st_size);
}

void OlderSizeCalculation::calculateTotalBackupSize() {
    if (!running_) return;
    std::lock_guard<std::mutex> g(lock_);
    totalBackupSize_ = 0;
    totalSize_ = 0;
    for (const QString& p : backupSet_) {
        const auto it = table_.constFind(p);
        if (it == table_.constEnd() || it.value() == kSizeCalculation) continue;
        totalBackupSize_ += it.value();
        totalSize_ = totalBackupSize_;
    }
}

quint64 OlderSizeCalculation::totalOf(const QString& key) const {
    quint64 sum = 0;
    const QVariantMap rules = entry_.value(key).toMap();
    for (auto it = rules.constBegin(); it != rules.constEnd(); ++it) {
        if (!it.value().toBool() || !running_) continue;
        const QString p = QDir::cleanPath(it.key());
        struct stat st {};
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) sum += walk(p);
        else if (!S_ISLNK(st.st_mode)) sum += quint64(st.st_size);
    }
    return sum;
}

quint64 OlderSizeCalculation::sizeOf(const QString& path) const {
    std::lock_guard<std::mutex> g(lock_);
    return table_.value(path);
}
bool OlderSizeCalculation::hasSize(const QString& path) const {
    std::lock_guard<std::mutex> g(lock_);
    return table_.contains(path);
}
quint64 OlderSizeCalculation::mTotalBackupSize() const {
    std::lock_guard<std::mutex> g(lock_);
    return totalBackupSize_;
}
quint64 OlderSizeCalculation::mTotalSize() const {
    std::lock_guard<std::mutex> g(lock_);
    return totalSize_;
}

}  // namespace cx::execution
