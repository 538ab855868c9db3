#pragma once
// The raw keys of the database files of one controller. The cipher's key
// derivation (tens of milliseconds) runs once per file and account key; every
// later connection of the file (the queue, the probe, the copy source, the
// checkpointer) gets the derived key as x'<key><salt>', which the cipher takes
// without deriving again. Files stay those of the account key: any reader that
// opens them with the account key itself still can.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <mutex>

namespace cx::backupsetdb {

class DatabaseKeys {
public:
    // kdfIter: the iteration count pinned at every open (cx::sql::CipherSettings).
    DatabaseKeys(QByteArray accountKey, int kdfIter);

    // The key to open the file at path with: the raw key for the salt in the
    // file's header, or, for a missing or empty file, for a new salt that the
    // cipher then writes into it. The account key itself when the header
    // cannot be read.
    QByteArray keyFor(const QString& path);
    // Derives the keys of several files at once, in parallel (the first open
    // of a controller touches three files).
    void prepare(const QStringList& paths);
    const QByteArray& accountKey() const { return accountKey_; }

private:
    enum class Header { Salt, Missing, Unreadable };
    QByteArray keyFor(const QString& path, bool forLater);
    static Header readSalt(const QString& path, QByteArray* salt);
    QByteArray derive(const QByteArray& salt) const;
    QByteArray rawKey(const QByteArray& key, const QByteArray& salt) const;

    QByteArray accountKey_;
    int kdfIter_;
    std::mutex mutex_;
    QHash<QByteArray, QByteArray> keyBySalt_;
    QHash<QString, QByteArray> newSaltByPath_;  // file name -> salt chosen for a file not written yet
};

}  // namespace cx::backupsetdb
