#pragma once
// One sandboxed machine per test program (path table, database key) and a
// fake mount table in which a temporary folder is a mounted drive.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

#include "common/sqlcipher/SqlCipher.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/Sandbox.h"

namespace cx::localdb::test {

inline const QByteArray kKey = "0123abcd";

inline void writeBytes(const QString& path, const QByteArray& bytes, mode_t mode = 0644) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// The sandbox of the whole program, set up on first use.
inline cx::test::Sandbox& machine() {
    static std::unique_ptr<cx::test::Sandbox> box = [] {
        auto b = std::make_unique<cx::test::Sandbox>();
        EXPECT_TRUE(b->isValid()) << b->error().toStdString();
        const QProcessEnvironment env = b->environment();
        for (const char* k : {"CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE",
                              "CALDRIX_LAST_CONSOLE_USER_FILE"})
            qputenv(k, env.value(QString::fromLatin1(k)).toUtf8());
        cx::foundation::resetLocalizedStringCache();
        writeBytes(b->tablePath("ApplicationRootFolderPath") + "/DatabaseKey", kKey + "\n", 0600);
        return b;
    }();
    return *box;
}

// A temporary folder listed as a mounted drive (and nothing else mounted but "/").
class FakeDrive {
public:
    FakeDrive() {
        drive_ = dir_.filePath("Drive");
        QDir().mkpath(drive_);
        qputenv("CALDRIX_MOUNTINFO_FILE", QFile::encodeName(dir_.filePath("mountinfo")));
        mount(true);
    }
    ~FakeDrive() { qunsetenv("CALDRIX_MOUNTINFO_FILE"); }
    QString path() const { return drive_; }
    void mount(bool on) {
        QByteArray text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        if (on) text += "40 1 8:17 / " + QFile::encodeName(drive_) + " rw,relatime shared:2 - ext4 /dev/sdb1 rw\n";
        writeBytes(dir_.filePath("mountinfo"), text);
    }
    QString scratch(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QString drive_;
};

// Rows of a statement as text lists.
inline QList<QStringList> query(const QString& dbPath, const QString& sql, const QByteArray& key = kKey) {
    QList<QStringList> out;
    cx::sql::Database db;
    if (!db.open(dbPath, key, false)) return out;
    cx::sql::Statement st = db.prepare(sql);
    while (st.isValid() && st.step()) {
        QStringList row;
        for (int i = 0; i < st.columnCount(); ++i) row << st.text(i);
        out << row;
    }
    return out;
}

}  // namespace cx::localdb::test
