// Thumbnails end to end: an online backup through the running daemon of a
// large JPEG, a small PNG, a film and a text file leaves three JPEG
// thumbnails beside each image on the (stand-in) server, none for the rest,
// no staging folder, and one "job over" for the user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonObject>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";

void writeImage(const QString& path, int w, int h, const char* format) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(200, 80, 30));
    for (int y = 0; y < h; y += 7) img.setPixel(y % w, y, qRgb(0, 0, 255));
    ASSERT_TRUE(img.save(path, format, 90)) << path.toStdString();
}

class ThumbnailBackup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable() &&
                    QFileInfo(cx::test::programPath("CaldrixDaemon")).isExecutable())
            << "daemon or stand-in utility not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 0;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        const auto alice = box->user("alice");
        ASSERT_TRUE(alice);
        tree = alice->home + "/Pictures";
        ASSERT_TRUE(QDir().mkpath(tree + "/Trip"));
        writeImage(tree + "/Trip/big.jpg", 4000, 3000, "JPEG");
        writeImage(tree + "/small.png", 100, 60, "PNG");
        QFile mov(tree + "/clip.mov");
        ASSERT_TRUE(mov.open(QIODevice::WriteOnly));
        mov.write(QByteArray(4096, 'm'));
        mov.close();
        QFile txt(tree + "/notes.txt");
        ASSERT_TRUE(txt.open(QIODevice::WriteOnly));
        txt.write("notes");
        txt.close();
        ::system(QStringLiteral("chown -R %1:%2 '%3'").arg(alice->uid).arg(alice->gid).arg(tree).toUtf8().constData());
        const QString accountDir = alice->home + "/.local/share/caldrix/" + kUser;
        ASSERT_TRUE(cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{tree}));
        ::chown(QFile::encodeName(accountDir + "/Backupset.plist").constData(), alice->uid, alice->gid);
        const QString pacing = box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                {"dbemptypagedelay", 0.05}, {"dbfulllistdelay", 0.0}}));
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }

    int backup() {
        const QJsonObject req{{"actionType", 0},   {"operationStartType", 0},     {"userName", kUser},
                              {"profileName", "alice"}, {"operationType", 0}, {"operationDetailedType", 0},
                              {"serverType", 0}};
        if (!app->send("clientCoreOperation", req)) return -1;
        while (auto f = app->waitFor("operationProgress", 300000))
            if (f->object.value("progressType").toInt(-1) == 6)
                return f->object.value("operationData").toObject().value("completionStatus").toInt(-1);
        return -1;
    }

    // Stored path (ending) -> the stored content's file in the server state.
    QMap<QString, QString> storedObjects() const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        QMap<QString, QString> m;
        for (const QString& l : out.split(u'\n')) {
            const QStringList c = l.split(u'\t');
            if (c.size() < 11 || c[0] != kUser || c[3] == "D") continue;
            m.insert(c[2], QStringLiteral("%1/objects/%2/%3-%4").arg(account.stateRoot, c[10].left(2), c[10], c[7]));
        }
        return m;
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString tree;
};

}  // namespace

TEST_F(ThumbnailBackup, ImagesGetThreeThumbnailsBesideThemAndTheJobEndsOnce) {
    ASSERT_EQ(backup(), 0) << box->daemonTrace().right(3000).toStdString();
    ASSERT_TRUE(box->waitForTrace("Thumbnail job finished for user ann", 120000)) << box->daemonTrace().right(3000).toStdString();

    const QMap<QString, QString> stored = storedObjects();
    const QString canonical = QFileInfo(tree).canonicalFilePath();
    auto find = [&](const QString& local) {
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            if (it.key().endsWith(local)) return it.value();
        return QString();
    };
    struct Want {
        const char* image;
        QSize large, small, tiny;
    };
    const Want wants[] = {{"/Trip/big.jpg", {1280, 960}, {135, 135}, {40, 40}},
                          {"/small.png", {100, 60}, {100, 60}, {40, 40}}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.image);
        ASSERT_FALSE(find(canonical + w.image).isEmpty()) << "the image itself is not stored";
        for (auto [suffix, size] : {std::pair{"_THINT", w.large}, std::pair{"_THSML", w.small}, std::pair{"_THTIN", w.tiny}}) {
            const QString object = find(canonical + w.image + suffix);
            ASSERT_FALSE(object.isEmpty()) << suffix << " not beside the image";
            QImageReader r(object);
            EXPECT_EQ(r.format(), "jpeg") << suffix;
            EXPECT_EQ(r.size(), size) << suffix;
        }
    }
    for (const QString& k : stored.keys()) {
        EXPECT_FALSE(k.contains("clip.mov_TH") || k.contains("notes.txt_TH")) << k.toStdString();
    }
    const QString userFolder = box->tablePath("RootUserFolder").replace("%@", kUser);
    EXPECT_TRUE(QDir(userFolder).entryList({"Thumbs_*"}, QDir::Dirs).isEmpty()) << "a staging folder stayed";
    EXPECT_EQ(box->daemonTrace().count("Thumbnail job finished for user ann"), 1);
}
