#pragma once
// Whether a backed-up file is still on this computer, for the clean-ups that
// delete online what was deleted here. Only a definite answer may lead to a
// deletion: a file is missing when lstat says ENOENT or ENOTDIR while the
// nearest folder above it that exists can be read and searched and, inside a
// volumes root, its volume is mounted. Any other failure (EACCES, EIO, a stale
// network mount, an unmounted volume) is "unknown" and deletes nothing.
#include <QString>
#include <QStringList>
#include <vector>

namespace cx::core {

enum class LocalPresence { Exists, Missing, Unknown };

LocalPresence localPresence(const QString& path);
// The same answer for many paths at once: a file found is looked up from its
// folder's descriptor (opened once for a run of paths in the same folder);
// anything else gets the full rule above.
std::vector<LocalPresence> localPresences(const QStringList& paths);

// A backup-set entry whose own root is not there (or cannot be looked at) is
// skipped as a whole: its files are not examined.
bool isEntryRootPresent(const QString& entry);

// For a path inside a volumes root: whether its volume is mounted there. True
// for paths outside every volumes root.
bool isVolumeOfPathMounted(const QString& path);

}  // namespace cx::core
