#include "daemon/foundation/CollectionExtensions.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <atomic>

#include "common/platform/Volumes.h"

namespace cx::foundation {
namespace {
std::atomic<double> gTotalSize{0.0};
}

bool writeToArchivedFilewithKey(const QVariantList& list, const QString& path, const QString& key,
                                const cx::platform::KeyedArchiveAccess& access) {
    if (path.isEmpty() || key.isEmpty()) return false;
    return cx::platform::KeyedArchive::writeFile(path, QVariantMap{{key, list}}, access);
}

std::optional<QVariantList> initWithContentsOfArchivedFilewithKey(const QString& path, const QString& key,
                                                                  const QSet<QString>& allowedClasses) {
    if (path.isEmpty()) return std::nullopt;
    const auto top = cx::platform::KeyedArchive::readFile(path, allowedClasses);
    if (!top) return std::nullopt;
    const QVariant v = top->value(key);
    if (v.typeId() != QMetaType::QVariantList) return QVariantList{};
    return v.toList();
}

void LockedQueue::enqueueObject(const QVariant& object) {
    std::lock_guard lock(mutex_);
    list_.append(object);
}

std::optional<QVariant> LockedQueue::dequeueObject() {
    std::lock_guard lock(mutex_);
    if (list_.isEmpty()) return std::nullopt;
    return list_.takeFirst();
}

qsizetype LockedQueue::count() const {
    std::lock_guard lock(mutex_);
    return list_.size();
}

QStringList objectsWithPrefix(const QStringList& list, const QString& prefix) {
    QStringList out;
    for (const QString& s : list)
        if (s.startsWith(prefix)) out.append(s);
    return out;
}

QStringList allKeysThatContainValue(const QVariantMap& map, const QString& value) {
    QStringList out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        if (it.value().typeId() == QMetaType::QString && it.value().toString() == value) out.append(it.key());
    return out;
}

void setSizeObjectforKey(QVariantMap& map, const QString& key, const QVariant& size) {
    if (map.contains(key)) return;
    map.insert(key, size);
    double expected = gTotalSize.load();
    while (!gTotalSize.compare_exchange_weak(expected, expected + size.toDouble())) {
    }
}

void setTotalSizeValue(double value) { gTotalSize = value; }
double totalSizeValue() { return gTotalSize.load(); }

void filterUnselectedEntries(QVariantMap& map) {
    for (auto it = map.begin(); it != map.end();) {
        if (!it.value().toBool())
            it = map.erase(it);
        else
            ++it;
    }
}

void createDirectoryHierarchyAtPath(const QString& path) {
    if (!path.isEmpty()) QDir().mkpath(path);
}

bool HasPrefix(const QSet<QString>& set, const QString& prefix) {
    for (const QString& m : set)
        if (!m.isEmpty() && m.startsWith(prefix)) return true;
    return false;
}

bool fileHasPrefix(const QSet<QString>& set, const QString& path) {
    if (path.isEmpty()) return false;
    for (const QString& m : set)
        if (!m.isEmpty() && path.startsWith(m)) return true;
    return false;
}

void filterRemovableMediaFilePaths(QStringList& paths) {
    for (const auto& v : cx::platform::Volumes::mountedVolumes()) {
        if (!v.isRemovable && v.bus != cx::platform::DeviceBus::Usb && v.bus != cx::platform::DeviceBus::Mmc) continue;
        paths.erase(std::remove_if(paths.begin(), paths.end(),
                                   [&](const QString& p) { return p.startsWith(v.mountPoint); }),
                    paths.end());
    }
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [](const QString& p) {
                                   struct stat st {};
                                   if (::stat(QFile::encodeName(p).constData(), &st) != 0) return true;
                                   const auto e = cx::platform::Volumes::mountEntryForPath(p);
                                   return !e || cx::platform::Volumes::isNetworkFileSystem(e->fsType, e->source);
                               }),
                paths.end());
}

}  // namespace cx::foundation
