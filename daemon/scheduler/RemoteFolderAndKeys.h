#pragma once
// The server folder name of a computer name, and an account's private key: read
// from its root-only store, and handed to the transfer utility through a
// session file only root can read, removed when the run is over.
#include <QDateTime>
#include <QString>

namespace cx::scheduler {

QString getRemoteFolderName(const QString& computerName);

struct PrivateKeyRead {
    QString key;    // decoded; empty with an error
    QString error;  // a clear reason when the key cannot be used
    bool encoded = false;
};

// rootFolder: "ApplicationRootFolderPath"; encKeyPath: "EncKeyPath" filled with the account.
PrivateKeyRead privateKeyValueForUser(const QString& account, const QString& rootFolder, const QString& encKeyPath);

// A session file "<folder>/<date>_k.txt" holding the decoded key, 0600, root's;
// removed by the destructor (or remove()).
class PrivateKeySessionFile {
public:
    PrivateKeySessionFile(const QString& account, const QString& rootFolder, const QString& encKeyPath,
                          const QString& rootUserFolder, const QDateTime& now);
    ~PrivateKeySessionFile();
    PrivateKeySessionFile(const PrivateKeySessionFile&) = delete;
    PrivateKeySessionFile& operator=(const PrivateKeySessionFile&) = delete;

    bool ok() const { return !path_.isEmpty(); }
    const QString& path() const { return path_; }
    const QString& error() const { return error_; }
    void remove();

private:
    QString path_, error_;
};

}  // namespace cx::scheduler
