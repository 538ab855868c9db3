#pragma once
// Small additions over lists, maps and sets used across the daemon: keyed-archive
// list files, a locked queue, prefix filters, a running size total and the
// removable-media filter.
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <mutex>
#include <optional>

#include "common/platform/KeyedArchive.h"

namespace cx::foundation {

// Archives a list under `key` (common/platform/KeyedArchive.h). The file gets the
// given access (default 0644, root's); writers that users' programs must rewrite
// pass the user as owner or a group with group write, never world write.
bool writeToArchivedFilewithKey(const QVariantList& list, const QString& path, const QString& key,
                                const cx::platform::KeyedArchiveAccess& access = {});
// nullopt when there is no path, no readable file or an archive that does not
// decode with the accepted classes; an empty list when the key is absent.
std::optional<QVariantList> initWithContentsOfArchivedFilewithKey(const QString& path, const QString& key,
                                                                  const QSet<QString>& allowedClasses = {});

// A list shared by producer and consumer threads.
class LockedQueue {
public:
    void enqueueObject(const QVariant& object);
    std::optional<QVariant> dequeueObject();  // nullopt when empty
    qsizetype count() const;
    // Runs `f` on the list while holding the queue's lock (other operations on the list).
    template <typename F>
    auto withList(F&& f) {
        std::lock_guard lock(mutex_);
        return f(list_);
    }

private:
    mutable std::recursive_mutex mutex_;
    QVariantList list_;
};

// Elements that start with `prefix`, in order.
QStringList objectsWithPrefix(const QStringList& list, const QString& prefix);
// Keys whose value equals `value`, in key order.
QStringList allKeysThatContainValue(const QVariantMap& map, const QString& value);

// One process-wide running total of the sizes stored with setSizeObjectforKey.
void setSizeObjectforKey(QVariantMap& map, const QString& key, const QVariant& size);
void setTotalSizeValue(double value);
double totalSizeValue();
// Removes every entry whose value is false (selection maps: path -> selected).
void filterUnselectedEntries(QVariantMap& map);

// Creates the folder and every missing folder above it; failures are ignored.
void createDirectoryHierarchyAtPath(const QString& path);

// Some non-empty member starts with `prefix` (a member lies inside that folder).
bool HasPrefix(const QSet<QString>& set, const QString& prefix);
// `path` is non-empty and starts with some non-empty member (it lies inside a member).
bool fileHasPrefix(const QSet<QString>& set, const QString& path);

// Keeps only paths on local, fixed storage: drops paths on removable media,
// paths that do not exist and paths on network file systems.
void filterRemovableMediaFilePaths(QStringList& paths);

}  // namespace cx::foundation
