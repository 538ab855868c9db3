#pragma once
// Files in a user's home (restore sets, destination files, search pages) that
// root reads: opened without following a link and without blocking, only a
// regular file, at most 16 MiB, with the user's file-system identity. A pipe
// never holds the reader, a link to a device or to someone else's file is
// refused, and a huge file is not read into memory.
#include <QByteArray>
#include <QString>
#include <QVariant>

namespace cx::platform {

constexpr qint64 kUserFileMaxBytes = 16 * 1024 * 1024;

struct UserFileRead {
    bool ok = false;
    bool missing = false;  // no such file (not an error for most callers)
    QByteArray bytes;
    QString why;           // when !ok
};

// `userName`: whose identity reads the file; an unknown user reads nothing
// (root does not fall back to its own rights). "" reads with the caller's.
UserFileRead readUserFile(const QString& path, const QString& userName, qint64 maxBytes = kUserFileMaxBytes);
// The same, parsed as a property list (ok=false for a file that is no plist).
QVariant readUserPlist(const QString& path, const QString& userName, bool* ok = nullptr, QString* why = nullptr);

// Writes a property list into a user's home with that user's file-system
// identity (its folders made as that user too): a link planted there cannot
// send root's write elsewhere, and the file is the user's. An unknown user
// writes nothing.
bool writeUserPlist(const QString& path, const QString& userName, const QVariant& value, int mode);

}  // namespace cx::platform
