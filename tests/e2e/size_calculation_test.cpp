// Size calculation in the real daemon: "CalculateSize" from the application
// turns into a calculation on the daemon's tick; the detailed size file holds
// what `find -type f` counts for each item, a folder the console user may not
// list cannot be backed up, and the application hears "UpdateFileSize".
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <sys/stat.h>
#include <unistd.h>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"

using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "a@example.com";

qint64 findSum(const QString& path) {
    QProcess find;
    find.start("find", {path, "-type", "f", "-printf", "%s\\n"});
    if (!find.waitForFinished(30000)) return -1;
    qint64 sum = 0;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) sum += line.toLongLong();
    return sum;
}

void writeFile(const QString& path, qint64 size, uid_t uid, gid_t gid) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    f.close();
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0);
}

}  // namespace

TEST(SizeCalculationE2E, CalculateSizeMeasuresTheSetAsFindCountsItAndTellsTheApplication) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
    Sandbox box;
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    const auto alice = box.user("alice");
    const QString home = alice->home;
    auto filled = [&](const char* key, const QString& user = QString()) {
        QString p = box.tablePath(key);
        p.replace(p.indexOf("%@"), 2, home);
        if (!user.isEmpty()) p.replace(p.indexOf("%@"), 2, user);
        return p;
    };

    // Two folders and a file of alice's, and a folder of root's she may not list.
    const QString docs = home + "/Docs", pics = home + "/Pics", note = home + "/note.txt", locked = home + "/Locked";
    writeFile(docs + "/a.txt", 1000, alice->uid, alice->gid);
    writeFile(docs + "/deep/er/b.txt", 4321, alice->uid, alice->gid);
    writeFile(docs + "/empty.txt", 0, alice->uid, alice->gid);
    writeFile(pics + "/p.jpg", 65536, alice->uid, alice->gid);
    writeFile(note, 17, alice->uid, alice->gid);
    for (const QString& d : {docs, docs + "/deep", docs + "/deep/er", pics})
        ::chown(QFile::encodeName(d).constData(), alice->uid, alice->gid);
    ASSERT_TRUE(QFile::link("/etc/passwd", docs + "/link"));
    writeFile(locked + "/secret.txt", 99, 0, 0);
    ::chmod(QFile::encodeName(locked).constData(), 0700);

    const QStringList set{docs, pics, note, locked};
    QVariantMap pending;
    for (const QString& p : set) pending.insert(p, "--");
    const QString sizes = filled("BackupsetSizePath", kUser);
    const QString folder = QFileInfo(sizes).path();
    QDir().mkpath(folder);
    for (QString p = folder; p.startsWith(home) && p != home; p = QFileInfo(p).path())
        ::chown(QFile::encodeName(p).constData(), alice->uid, alice->gid);
    // Whichever file the account's kind names, it lists the same set.
    ASSERT_TRUE(cx::platform::Plist::writeFile(sizes, pending));
    ASSERT_TRUE(cx::platform::Plist::writeFile(folder + "/NetworkDriveSize.plist", pending));

    ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
    auto app = box.application("alice", kUser);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send(cx::msg::name::CalculateSize, QJsonObject{{"caldrixUserName", kUser}}));

    const auto update = app->waitFor("UpdateFileSize", 60000);
    ASSERT_TRUE(update) << box.daemonTrace().right(3000).toStdString();
    EXPECT_EQ(update->data.toObject(), (QJsonObject{{"bakcupType", "Online"}, {"UserName", kUser}}));

    const QString detailedPath = filled("NewOnlineBackupsetSizePath", kUser);
    const QVariantMap detailed = cx::platform::Plist::readFile(detailedPath).toMap();
    ASSERT_EQ(detailed.size(), 4) << detailedPath.toStdString();
    for (const QString& p : {docs, pics, note}) {
        SCOPED_TRACE(p.toStdString());
        const QVariantMap e = detailed.value(p).toMap();
        EXPECT_EQ(e.value("fileSize").toLongLong(), findSum(p));
        EXPECT_TRUE(e.value("fileStatus").toBool());
    }
    EXPECT_EQ(detailed.value(note).toMap().value("fileCount").toInt(), 1);
    EXPECT_FALSE(detailed.value(locked).toMap().value("fileStatus").toBool()) << "alice may not list it";
    EXPECT_EQ(detailed.value(locked).toMap().value("fileSize").toLongLong(), 0);
    qint64 total = 0;
    for (const QString& p : {docs, pics, note}) total += detailed.value(p).toMap().value("fileSize").toLongLong();
    EXPECT_EQ(total, findSum(docs) + findSum(pics) + findSum(note));

    // The files are alice's, readable by the application, and the request is done.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(detailedPath).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, alice->uid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    QFile flag(filled("BackupsetSizeFlagPath"));
    ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
    EXPECT_EQ(flag.readAll(), QByteArray());
    EXPECT_TRUE(box.daemonTrace().contains("Backupset Size calculation finished for"));
}
