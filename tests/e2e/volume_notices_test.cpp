// Mount-table changes inside the running daemon: a drive that holds part of a
// backup set and goes away is recorded by the enumerator of that set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"

using cx::test::FakeUser;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "a@example.com";

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool waitForFileText(const QString& path, const QString& text, int ms) {
    for (int i = 0; i < ms / 20 && !readAll(path).contains(text); ++i) ::usleep(20000);
    return readAll(path).contains(text);
}

void writeOwned(const QString& path, const QVariant& plist, const FakeUser& owner) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(cx::platform::Plist::writeFile(path, plist)) << path.toStdString();
    for (QString p = path; p.startsWith(owner.home) && p != owner.home; p = QFileInfo(p).absolutePath())
        ::chown(QFile::encodeName(p).constData(), owner.uid, owner.gid);
}

}  // namespace

TEST(VolumeNotices, AnUnmountedDriveIsSeenByTheEnumeratorOfItsSet) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
    Sandbox box;
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    const FakeUser alice = *box.user("alice");
    const QString drive = box.path("media/alice/Holiday Drive");
    QString why;
    ASSERT_TRUE(box.addUsbDrive(drive, alice, &why)) << why.toStdString();
    QDir().mkpath(drive + "/Photos");
    QFile photo(drive + "/Photos/p1.jpg");
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("jpeg");
    photo.close();

    // alice's plain account backs up a folder in her home and one on the drive.
    QDir().mkpath(alice.home + "/Documents");
    QString set = box.tablePath("BackupsetPath");
    set.replace(set.indexOf("%@"), 2, alice.home);
    set.replace(set.indexOf("%@"), 2, QString(kUser));
    const QString accountDir = QFileInfo(set).absolutePath();
    writeOwned(set, QStringList{alice.home + "/Documents", drive + "/Photos"}, alice);
    writeOwned(accountDir + "/CxLoginDetails.plist", QVariantMap{{"Username", kUser}, {"isZeb", true}, {"dedup", "off"}},
               alice);
    const QString root = box.tablePath("ApplicationRootFolderPath");
    QDir().mkpath(root);
    QFile key(root + "/DatabaseKey");
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("0a1b2c3d\n");
    key.close();
    ::chmod(QFile::encodeName(key.fileName()).constData(), 0600);

    ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
    auto app = box.application("alice", kUser);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send(cx::msg::name::Enumeration,
                          QJsonObject{{"type", "NormalEnumeration"}, {"UserName", kUser}, {"Profile", "alice"}}));
    auto count = app->waitFor(cx::msg::name::UpdateFileCount, 20000);
    ASSERT_TRUE(count) << box.daemonTrace().toStdString();
    EXPECT_EQ(count->data["fileCount"].toInt(), 1);

    // The drive leaves the mount table; the daemon polls it every 2 s.
    const QString mountinfo = box.path("mountinfo");
    QStringList lines = readAll(mountinfo).split('\n');
    lines.removeIf([](const QString& l) { return l.contains("Holiday\\040Drive"); });
    QFile m(mountinfo);
    ASSERT_TRUE(m.open(QIODevice::WriteOnly | QIODevice::Truncate));
    m.write(lines.join('\n').toUtf8());
    m.close();

    const QString dedupTrace = box.tablePath("DeduplicationTraceFilePath");
    EXPECT_TRUE(waitForFileText(dedupTrace, "Volume UnMounted observed by enumerator : " + drive, 10000))
        << readAll(dedupTrace).toStdString() << box.daemonTrace().toStdString();
    EXPECT_FALSE(box.daemonTrace().contains("volumeUnmounted")) << "the notice found no enumeration service";
}
