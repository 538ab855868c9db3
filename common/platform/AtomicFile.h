#pragma once
// Durable, atomic replacement of a file: the bytes go into a temporary file in
// the target's folder, which gets its owner and mode, is fsynced and renamed
// over the target; then the folder is fsynced so the rename survives a crash.
// The old file is never removed first, so a failed write leaves it intact. A
// symlink at the target is replaced, never followed.
#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace cx::platform {

struct FileAccess {
    int mode = -1;  // < 0: 0644
    std::optional<uid_t> owner;  // set before the file appears under its name
    std::optional<gid_t> group;
};

// Returns false (target untouched, with the reason in `error`) on any failure,
// and for a relative path. The one exception: the rename succeeded but the folder
// could not be synced, which also answers false.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, const FileAccess& access,
                         QString* error = nullptr);
inline bool writeFileAtomically(const QString& path, const QByteArray& bytes, int mode = -1) {
    return writeFileAtomically(path, bytes, FileAccess{mode, std::nullopt, std::nullopt});
}

// fsyncs the folder holding `path`, so a create, link or rename there is durable.
bool syncParentFolder(const QString& path);

}  // namespace cx::platform
