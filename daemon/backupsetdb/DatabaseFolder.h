#pragma once
// The folder of a user's backup-set databases, held open by descriptor.
//
// The folder lies inside the profile user's home, which the user can change at
// will, while the daemon runs as root. So the folder is reached one component at
// a time without following links, and the databases are opened through the held
// descriptor ("/proc/self/fd/<n>/<file>"): a folder swapped or a link planted
// after the check cannot redirect root's writes. The folder itself belongs to
// the daemon and is writable by nobody else, so no file can be planted in it.
#include <QString>

#include <memory>
#include <sys/types.h>

namespace cx::backupsetdb {

class DatabaseFolder {
public:
    // Opens the folder, creating missing components (0755; components created
    // below the home folder are given to the home's owner, the last one stays the
    // daemon's). Refuses, with a clear error, a link or non-folder anywhere on the
    // way, a component owned by anybody but root, the daemon or the home's owner,
    // and a last component that is not the daemon's own.
    static std::shared_ptr<DatabaseFolder> open(const QString& folder, const QString& homeFolder, QString* error);
    ~DatabaseFolder();
    DatabaseFolder(const DatabaseFolder&) = delete;
    DatabaseFolder& operator=(const DatabaseFolder&) = delete;

    QString folder() const { return folder_; }
    // The path through the held descriptor of a file directly in the folder (the
    // checked path itself where the process file table is not mounted).
    QString pinnedPath(const QString& fileName) const;
    int descriptor() const { return fd_; }

private:
    DatabaseFolder(QString folder, int fd);
    QString folder_;
    int fd_ = -1;
    bool viaDescriptor_ = false;
};

}  // namespace cx::backupsetdb
