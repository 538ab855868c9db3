// Thumbnails: the three kinds and their pixel sizes, bad images that get none
// while the batch goes on, images read only with their owner's rights, the
// upload's source list, retries and account forms against the stand-in, stale
// folders, and the per-user queue from sent images to the job's end.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/enumeration/ThumbnailBackupManager.h"
#include "daemon/enumeration/ThumbnailController.h"
#include "daemon/enumeration/ThumbnailGenerator.h"
#include "daemon/enumeration/ThumbnailOperationManager.h"
#include "support/EnumerationFixture.h"
#include "support/TestPaths.h"

using cx::enumeration::test::Sandbox;
using cx::enumeration::test::writeText;

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeImage(const QString& path, int w, int h, const char* format) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    ASSERT_TRUE(img.save(path, format, 90)) << path.toStdString();
}

// A bitmap that claims a huge size: its header and a few bytes (the reader must stop at the header).
QByteArray hugeBmpHeader(qint32 w, qint32 h) {
    auto le32 = [](QByteArray& b, quint32 v) {
        for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
    };
    auto le16 = [](QByteArray& b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
    QByteArray b("BM");
    le32(b, 54 + 3u * quint32(w) * quint32(h));
    le32(b, 0);
    le32(b, 54);
    le32(b, 40);
    le32(b, quint32(w));
    le32(b, quint32(h));
    le16(b, 1);
    le16(b, 24);
    le32(b, 0);
    le32(b, 0);
    le32(b, 2835);
    le32(b, 2835);
    le32(b, 0);
    le32(b, 0);
    b.append(QByteArray(256, '\x7f'));
    return b;
}

struct Shot {
    QSize size;
    QByteArray format;
};
Shot shotOf(const QString& path) {
    QImageReader r(path);
    r.setDecideFormatFromContent(true);
    return {r.size(), r.format()};
}

struct GenRecorder : ThumbnailGeneratorDelegate {
    int started = 0, finished = 0, failed = 0;
    void didThumbnailGeneratorStarted(ThumbnailGenerator*) override { ++started; }
    void didThumbnailGeneratorFinished(ThumbnailGenerator*) override { ++finished; }
    void didThumbnailGenerationFailed(ThumbnailGenerator*) override { ++failed; }
};

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        box.table.insert("RootUserFolder", box.root + "/var/lib/caldrix/%@");
        box.writeTable();
        // An unprivileged local user beside alice.
        QFile pw(box.root + "/passwd");
        ASSERT_TRUE(pw.open(QIODevice::Append));
        pw.write(QStringLiteral("bob:x:65534:65534::%1/home/bob:/bin/sh\n").arg(box.root).toUtf8());
        pw.close();
        images = box.home + "/Pictures";
        staging = box.root + "/var/lib/caldrix/ann/Thumbs_test";
        QDir().mkpath(staging);
    }
    QString thumb(const QString& image, const char* suffix) const { return staging + image + suffix; }

    Sandbox box;
    QString images, staging;
};

}  // namespace

TEST_F(Thumbnails, ThreeKindsFittedCroppedAndNeverEnlarged) {
    struct Case {
        const char* name;
        int w, h;
        const char* format;
        QSize large, small, tiny;
    };
    const Case cases[] = {
        {"big.jpg", 4000, 3000, "JPEG", {1280, 960}, {135, 135}, {40, 40}},
        {"tall.JPEG", 900, 1600, "JPEG", {540, 960}, {135, 135}, {40, 40}},
        {"fits.png", 1000, 800, "PNG", {1000, 800}, {135, 135}, {40, 40}},
        {"square.png", 500, 500, "PNG", {500, 500}, {135, 135}, {40, 40}},
        {"small.png", 100, 60, "PNG", {100, 60}, {100, 60}, {40, 40}},
        {"tiny.gif", 30, 20, "PNG", {30, 20}, {30, 20}, {30, 20}},
        {"odd.bmp", 300, 200, "BMP", {300, 200}, {135, 135}, {40, 40}},
    };
    ThumbnailGenerator g;
    GenRecorder rec;
    g.setDelegate(&rec);
    g.setDestinationFolder(staging);
    for (const Case& c : cases) {
        // A GIF writer may be missing: the reader is what matters, so the file
        // holds PNG bytes only where no GIF can be written.
        const QString p = images + "/" + c.name;
        writeImage(p, c.w, c.h, QImageWriter::supportedImageFormats().contains(QByteArray(c.format).toLower()) ? c.format : "PNG");
        g.saveSourceFilesList(p);
    }
    g.writeSourceFilesList();
    g.generateThumbnailsSync();
    EXPECT_EQ(rec.started, 1);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_FALSE(QFileInfo::exists(staging + "/source.tvthmtxt")) << "the source list stays";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = images + "/" + c.name;
        if (QByteArray(c.name).endsWith(".gif") && !QImageReader::supportedImageFormats().contains("gif")) continue;
        if (QByteArray(c.name).endsWith(".gif") && shotOf(p).format != "gif") {
            EXPECT_FALSE(QFileInfo::exists(thumb(p, "_THINT"))) << "PNG bytes under a .gif name were decoded";
            continue;
        }
        for (auto [suffix, want] : {std::pair{"_THINT", c.large}, std::pair{"_THSML", c.small}, std::pair{"_THTIN", c.tiny}}) {
            const Shot s = shotOf(thumb(p, suffix));
            EXPECT_EQ(s.format, "jpeg") << suffix;
            EXPECT_EQ(s.size, want) << suffix;
        }
    }
    // The image's folders are mirrored below the staging folder.
    EXPECT_TRUE(QFileInfo(staging + images).isDir());
}

TEST_F(Thumbnails, BadImagesGetNoThumbnailAndTheBatchGoesOn) {
    writeImage(images + "/good.png", 64, 48, "PNG");
    writeText(images + "/text.jpg", "just some words, no picture");
    writeImage(images + "/whole.jpg", 400, 300, "JPEG");
    const QByteArray whole = readAll(images + "/whole.jpg");
    writeText(images + "/cut.jpg", whole.left(whole.size() / 2));
    QByteArray png = readAll(images + "/good.png");
    png.replace(40, 20, QByteArray(20, '\x55'));
    writeText(images + "/corrupt.png", png);
    writeText(images + "/huge.bmp", hugeBmpHeader(30000, 30000));
    writeText(images + "/big.bmp", hugeBmpHeader(12000, 12000));  // past the daemon's own limit
    ::symlink(QFile::encodeName(images + "/good.png").constData(), QFile::encodeName(images + "/link.png").constData());
    writeText(images + "/notes.txt", "not an image");

    ThumbnailGenerator g;
    GenRecorder rec;
    g.setDelegate(&rec);
    g.setDestinationFolder(staging);
    for (const char* n : {"text.jpg", "cut.jpg", "corrupt.png", "huge.bmp", "big.bmp", "link.png", "notes.txt", "good.png"})
        g.saveSourceFilesList(images + "/" + n);
    g.writeSourceFilesList();
    g.generateThumbnailsSync();
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(shotOf(thumb(images + "/good.png", "_THTIN")).size, QSize(40, 40));
    for (const char* n : {"text.jpg", "cut.jpg", "corrupt.png", "huge.bmp", "big.bmp", "link.png", "notes.txt"}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(QFileInfo::exists(thumb(images + "/" + n, "_THINT")));
    }
    EXPECT_EQ(g.problems().size(), 6) << g.problems().join("\n").toStdString();  // the text file never got listed
    EXPECT_TRUE(g.problems().join("\n").contains("too large")) << g.problems().join("\n").toStdString();

    // An image gone since the backup drops the batch.
    g.saveSourceFilesList(images + "/gone.png");
    g.writeSourceFilesList();
    g.generateThumbnailsSync();
    EXPECT_EQ(rec.failed, 1);
}

TEST_F(Thumbnails, ImagesAreReadWithTheirOwnersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to tell rights apart";
    writeImage(images + "/private.png", 50, 50, "PNG");
    ::chmod(QFile::encodeName(images + "/private.png").constData(), 0600);  // root's, unreadable to bob
    ThumbnailGenerator g;
    g.setDestinationFolder(staging);
    g.setImageOwner("bob");
    const auto r = g.makeThumbnails(images + "/private.png", staging + "/private.png");
    EXPECT_FALSE(r.ok) << "root's rights read a file its owner could not";
    EXPECT_TRUE(r.why.contains("Permission denied")) << r.why.toStdString();
    g.setImageOwner("alice");  // the same uid as the file's owner here
    EXPECT_TRUE(g.makeThumbnails(images + "/private.png", staging + "/private.png").ok);
    g.setImageOwner("nobody-known");
    EXPECT_FALSE(g.makeThumbnails(images + "/private.png", staging + "/private.png").ok);
}

// The maker runs as a child: whatever happens to it, the daemon's side
// answers "no thumbnail" with the reason, leaves no file and no child behind.
TEST_F(Thumbnails, AMakerThatCrashesHangsOrLiesGivesNoThumbnail) {
    writeImage(images + "/a.png", 64, 48, "PNG");
    struct Case {
        const char* name;
        const char* script;  // body of a stand-in maker
        const char* why;
    };
    const Case cases[] = {
        {"crash", "kill -SEGV $$", "crashed (signal 11"},
        {"cpu limit", "kill -XCPU $$", "CPU limit"},
        {"hang", "exec sleep 30", "stopped after"},
        {"error exit", "echo 'image cannot be decoded (bad)' >&2; exit 6", "image cannot be decoded (bad)"},
        {"huge length", "echo 'THUMB _THINT 1 1 999999999'", "output cannot be read"},
        {"unknown kind", "printf 'THUMB _THBIG 1 1 4\\n\\377\\330xx'", "output cannot be read"},
        {"not a jpeg", "printf 'THUMB _THINT 1 1 4\\nabcd'", "no JPEG"},
        {"one of three", "printf 'THUMB _THINT 1 1 4\\n\\377\\330xx'", "1 of 3"},
        {"missing program", nullptr, "cannot be started"},
    };
    ThumbnailGenerator g;
    g.setDestinationFolder(staging);
    ThumbnailGenerator::Limits limits;
    limits.wallMs = 300;
    g.setLimits(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString maker = box.root + "/maker-" + QString::fromLatin1(c.name).replace(' ', '-');
        if (c.script) {
            writeText(maker, QByteArray("#!/bin/sh\n") + c.script + "\n");
            ::chmod(QFile::encodeName(maker).constData(), 0755);
        }
        g.setMakerProgram(maker);
        const auto r = g.makeThumbnails(images + "/a.png", staging + "/a.png");
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.why.contains(c.why)) << r.why.toStdString();
        for (const char* k : {"_THINT", "_THSML", "_THTIN"}) EXPECT_FALSE(QFileInfo::exists(staging + "/a.png" + k)) << k;
        EXPECT_EQ(cx::transfer::liveChildCount(), 0u);
    }
    // The real maker, for contrast, under the same short wall clock.
    g.setMakerProgram(QString());
    limits.wallMs = 30'000;
    g.setLimits(limits);
    EXPECT_TRUE(g.makeThumbnails(images + "/a.png", staging + "/a.png").ok);
}

// The maker itself: it refuses to run without an image or with limits it
// could not live under, and becomes the user it is told to be before it opens anything.
TEST_F(Thumbnails, MakerTakesOnTheOwnerAndRefusesBadArguments) {
    const QString maker = ThumbnailGenerator::defaultMakerProgram();
    ASSERT_TRUE(QFileInfo(maker).isExecutable()) << maker.toStdString();
    writeImage(images + "/b.png", 20, 10, "PNG");
    auto run = [&](const QStringList& args, QByteArray* err = nullptr) {
        QProcess p;
        p.start(maker, args);
        EXPECT_TRUE(p.waitForFinished(30'000));
        if (err) *err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QByteArray err;
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(run({"--uid=0", images + "/b.png"}), 3) << "a uid without a gid";
    EXPECT_EQ(run({"--memory-bytes=1000", images + "/b.png"}), 3);
    EXPECT_EQ(run({"--large=0x5", images + "/b.png"}), 3);
    EXPECT_EQ(run({images + "/b.png"}), 0);
    if (::geteuid() == 0) {
        // Unreadable to uid 65534 once it has become that user, whatever root could read.
        ::chmod(QFile::encodeName(images + "/b.png").constData(), 0600);
        EXPECT_EQ(run({"--uid=65534", "--gid=65534", "--groups=65534", images + "/b.png"}, &err), 5);
        EXPECT_TRUE(err.contains("Permission denied")) << err.constData();
    } else {
        EXPECT_EQ(run({QStringLiteral("--uid=%1").arg(::getuid() + 1), "--gid=0", images + "/b.png"}), 4);
    }
}

TEST_F(Thumbnails, SourceListIsWrittenAtTheTwentyFifthImageOrByTheLastBatch) {
    ThumbnailGenerator g;
    g.setDestinationFolder(staging);
    for (int i = 0; i < 24; ++i) g.saveSourceFilesList(QStringLiteral("/p/img%1.jpg").arg(i));
    g.saveSourceFilesList("/p/readme.txt");
    EXPECT_FALSE(QFileInfo::exists(staging + "/source.tvthmtxt"));
    g.saveSourceFilesList("/p/img24.JPG");
    EXPECT_EQ(cx::platform::Plist::readFile(staging + "/source.tvthmtxt").toList().size(), 25);
    EXPECT_EQ(g.fileCounter(), 1);
    QFile::remove(staging + "/source.tvthmtxt");
    for (int i = 0; i < 3; ++i) g.saveSourceFilesList(QStringLiteral("/q/%1.png").arg(i));
    EXPECT_FALSE(QFileInfo::exists(staging + "/source.tvthmtxt"));
    g.writeSourceFilesList();
    EXPECT_EQ(cx::platform::Plist::readFile(staging + "/source.tvthmtxt").toList().size(), 3);
    EXPECT_EQ(g.createDestinationHeirarchy("/Users/a/Pictures/x.png"), staging + "/Users/a/Pictures/");
    EXPECT_EQ(g.createDestinationHeirarchy("/x.png"), staging + "/");
    EXPECT_EQ(g.createDestinationHeirarchy("/a/../x.png"), QString());
}

TEST_F(Thumbnails, AStopBeforeAnImageStartsNoFurtherMakerAndDropsTheBatch) {
    for (int i = 0; i < 4; ++i) writeImage(QStringLiteral("%1/stop/img%2.png").arg(images).arg(i), 32, 24, "PNG");
    struct Case {
        int stopAtImage;  // 0: never
        int thumbnails;
        bool failed;
    };
    for (const Case c : {Case{0, 12, false}, Case{1, 0, true}, Case{3, 6, true}}) {
        SCOPED_TRACE(c.stopAtImage);
        ThumbnailGenerator g;
        GenRecorder rec;
        g.setDelegate(&rec);
        g.setDestinationFolder(staging);
        int asked = 0;
        g.setStopCheck([&] { return ++asked == c.stopAtImage; });
        for (int i = 0; i < 4; ++i) g.saveSourceFilesList(QStringLiteral("%1/stop/img%2.png").arg(images).arg(i));
        g.writeSourceFilesList();
        g.generateThumbnailsSync();
        EXPECT_EQ(g.thumbnailsMade(), c.thumbnails);
        EXPECT_EQ(g.stoppedEarly(), c.failed);
        EXPECT_EQ(rec.failed, c.failed ? 1 : 0);
        EXPECT_EQ(rec.finished, c.failed ? 0 : 1);
        EXPECT_EQ(asked, c.stopAtImage ? c.stopAtImage : 4) << "asked once per image, never after the stop";
        EXPECT_FALSE(QFileInfo::exists(staging + "/source.tvthmtxt"));
    }
}

TEST_F(Thumbnails, RenameRepairMapsGoneImagesOnceOrLeavesTheListAsItWas) {
    const QString a = images + "/A", b = images + "/B", ab = images + "/AB";
    writeText(b + "/x.jpg", "x");
    writeText(images + "/kept.jpg", "k");
    writeText(images + "/BB/y.jpg", "y");
    using Renames = QList<std::pair<QString, QString>>;
    struct Case {
        const char* name;
        QStringList listed;
        Renames renames;
        bool ok;
        QStringList after;  // empty: the list is unchanged
    };
    const Case cases[] = {
        {"mapped once", {a + "/x.jpg", images + "/kept.jpg", a + "/./x.jpg"}, {{a, b}}, true, {b + "/x.jpg", images + "/kept.jpg"}},
        {"first rename that exists", {a + "/x.jpg"}, {{a, images + "/C"}, {a + "/", b}}, true, {b + "/x.jpg"}},
        {"whole components only", {ab + "/y.jpg"}, {{a, images + "/B"}}, false, {}},
        {"neither exists", {a + "/gone.jpg", images + "/kept.jpg"}, {{a, b}}, false, {}},
        {"no renames", {images + "/kept.jpg"}, {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantList list;
        for (const QString& p : c.listed) list << p;
        ASSERT_TRUE(cx::platform::Plist::writeFile(staging + "/source.tvthmtxt", list));
        const QByteArray before = readAll(staging + "/source.tvthmtxt");
        ThumbnailGenerator g;
        g.setDestinationFolder(staging);
        EXPECT_EQ(g.regenarateThumbnailSetWith(c.renames), c.ok);
        if (c.after.isEmpty()) {
            EXPECT_EQ(readAll(staging + "/source.tvthmtxt"), before);
        } else {
            EXPECT_EQ(cx::platform::Plist::readFile(staging + "/source.tvthmtxt").toStringList(), c.after);
        }
    }
    QFile::remove(staging + "/source.tvthmtxt");
    ThumbnailGenerator empty;
    empty.setDestinationFolder(staging);
    EXPECT_TRUE(empty.regenarateThumbnailSetWith({})) << "no list: nothing to repair";
}

TEST_F(Thumbnails, ARenameMovesTheFoldersItemOrTheImagesThumbnails) {
    ThumbnailController c(staging, {});
    writeText(staging + "/home/alice/Old/a.png_THINT", "l");
    writeText(staging + "/home/alice/pic.png_THINT", "l");
    writeText(staging + "/home/alice/pic.png_THSML", "s");
    writeText(staging + "/home/alice/pic.png_THTIN", "t");
    EXPECT_TRUE(c.resolveForRenameFrom("/home/alice/Old", "/home/alice/New/Deeper"));
    EXPECT_TRUE(QFileInfo::exists(staging + "/home/alice/New/Deeper/a.png_THINT"));
    EXPECT_FALSE(QFileInfo::exists(staging + "/home/alice/Old"));
    EXPECT_TRUE(c.resolveForRenameFrom("/home/alice/pic.png", "/home/bob/pic2.png"));
    for (const char* k : {"_THINT", "_THSML", "_THTIN"})
        EXPECT_TRUE(QFileInfo::exists(staging + "/home/bob/pic2.png" + k)) << k;
    EXPECT_FALSE(c.resolveForRenameFrom("/home/alice/none", "/home/alice/other")) << "nothing at the old path";
    EXPECT_FALSE(c.resolveForRenameFrom("/home/alice/New", "/home/../../../escape")) << "a path leaving the folder";
    EXPECT_FALSE(c.resolveForRenameFrom("relative", "/x"));
    EXPECT_TRUE(QFileInfo::exists(staging + "/home/alice/New/Deeper/a.png_THINT"));
}

namespace {

struct UpRecorder : ThumbnailBackupManagerDelegate {
    int started = 0, finished = 0;
    void didThumbnailBackupStarted(ThumbnailBackupManager*) override { ++started; }
    void didThumbnailBackupFinished(ThumbnailBackupManager*) override { ++finished; }
};

class ThumbnailUpload : public Thumbnails {
protected:
    void SetUp() override {
        Thumbnails::SetUp();
        cx::platform::Clock::setInstance(&clock);
        utility = cx::test::programPath("cx-transfer-utility");
        ASSERT_TRUE(QFileInfo(utility).isExecutable()) << "stand-in utility not built";
        cx::transfer::setCredentialFolder(box.root + "/cred");
        server = box.root + "/server";
        writeText(box.root + "/pw", "Pw-0f-ann");
        admin({"init"});
        admin({"add-account", "--user=ann", "--password-file=" + box.root + "/pw"});
        admin({"add-device", "--user=ann", "--device-id=dev1", "--nick-name=MyMac"});
        qputenv("CX_STANDIN_SERVER_ROOT", QFile::encodeName(server));
        qputenv("CX_STANDIN_RUN_LOG", QFile::encodeName(box.root + "/runlog"));
    }
    void TearDown() override {
        qunsetenv("CX_STANDIN_SERVER_ROOT");
        qunsetenv("CX_STANDIN_RUN_LOG");
        cx::transfer::setCredentialFolder(QString());
        cx::platform::Clock::setInstance(nullptr);
    }
    QString admin(const QStringList& a) {
        QProcess p;
        p.start(utility, QStringList{"admin"} + a + QStringList{"--state-root=" + server});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    void configure(ThumbnailBackupManager& m, int kind) {
        m.SetUserName("ann");
        m.SetPassword("Pw-0f-ann");
        m.SetServerIP("cxzeb.standin.test");
        m.SetPortStr("443");
        m.SetZebUser(false);
        m.SetDefaultKeyFlag(true);
        m.SetExecutorPath(utility);
        m.setDeviceID("dev1");
        m.setAccountKind(kind);
    }
    void fillStaging() {
        writeText(staging + "/home/alice/Pictures/x.png_THINT", "large");
        writeText(staging + "/home/alice/Pictures/x.png_THSML", "small");
        writeText(staging + "/home/alice/Pictures/x.png_THTIN", "tiny");
        writeText(staging + "/home/alice/zeb_temp/skip_THINT", "temp");
        writeText(staging + "/home/alice/Pictures/old.chk", "chk");
        writeText(staging + "/error.rtf", "old errors");
        writeText(staging + "/thumbnail_progress", "");
    }
    int runs() const { return QString::fromUtf8(readAll(box.root + "/runlog")).count(QStringLiteral("run\t")); }

    cx::platform::FakeClock clock{QDateTime::currentDateTime(), 1000};
    QString utility, server;
};

}  // namespace

TEST_F(ThumbnailUpload, SourceListLeavesOutMarkersErrorsAndTemporaryFolders) {
    fillStaging();
    ThumbnailBackupManager m;
    EXPECT_EQ(m.sourceLinesForFolder(staging),
              (QStringList{"/home/alice/Pictures/x.png_THINT", "/home/alice/Pictures/x.png_THSML",
                           "/home/alice/Pictures/x.png_THTIN"}));
    // A folder with nothing to send is removed without an upload.
    const QString empty = box.root + "/var/lib/caldrix/ann/Thumbs_empty";
    writeText(empty + "/error.rtf", "");
    writeText(empty + "/thumbnail_progress", "");
    writeText(empty + "/a.chk", "");
    UpRecorder rec;
    m.setBackupDelegate(&rec);
    configure(m, 0);
    m.backupFolderTo(empty, "/MyMac");
    EXPECT_FALSE(QFileInfo::exists(empty));
    EXPECT_EQ(rec.started, 0);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_FALSE(m.isBackupSuccess());
    EXPECT_EQ(runs(), 0);
}

TEST_F(ThumbnailUpload, RetriesUntilSuccessAndGivesUpAfterFive) {
    struct Case {
        const char* name;
        int failures;
        int kind;
        int attempts;
        bool success;
    };
    const Case cases[] = {
        {"first attempt", 0, 0, 1, true},
        {"two failures then success", 2, 1, 3, true},
        {"five failures", 5, 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failures) admin({"add-fault", QStringLiteral("--rule=%1 E29 mode=upload").arg(c.failures)});
        QFile::remove(box.root + "/runlog");
        fillStaging();
        ThumbnailBackupManager m;
        UpRecorder rec;
        m.setBackupDelegate(&rec);
        configure(m, c.kind);
        m.backupFolderTo(staging, "/MyMac");
        EXPECT_EQ(m.lastAttempts(), c.attempts);
        EXPECT_EQ(runs(), c.attempts);
        EXPECT_EQ(m.isBackupSuccess(), c.success);
        EXPECT_EQ(rec.started, 1);
        EXPECT_EQ(rec.finished, 1);
        EXPECT_EQ(readAll(staging + "/error.rtf").isEmpty(), c.success) << "the error file is emptied before each attempt";
        const QByteArray log = readAll(box.root + "/runlog");
        EXPECT_TRUE(log.contains("argv\t--thumbnail"));
        EXPECT_FALSE(log.contains("Pw-0f-ann"));
        if (c.kind == 1) {
            // Deduplicating: the device's root, the nick name from the destination.
            EXPECT_TRUE(log.contains("argv\tann@cxzeb.standin.test::home\n")) << log.constData();
            EXPECT_TRUE(log.contains("argv\t--nick-name=MyMac"));
            EXPECT_TRUE(log.contains("argv\t--device-id=dev1"));
        } else {
            EXPECT_TRUE(log.contains("argv\tann@cxzeb.standin.test::home/MyMac\n")) << log.constData();
            EXPECT_FALSE(log.contains("--nick-name"));
        }
    }
    const QString dump = admin({"dump", "--user=ann"});
    EXPECT_TRUE(dump.contains("/MyMac/home/alice/Pictures/x.png_THINT")) << dump.toStdString();
    EXPECT_TRUE(dump.contains("\tdev1\t/home/alice/Pictures/x.png_THSML")) << dump.toStdString();
    EXPECT_FALSE(dump.contains("skip_THINT"));
}

TEST_F(ThumbnailUpload, StaleStagingFoldersGoByAgeOnly) {
    const QString parent = box.root + "/var/lib/caldrix/ann";
    auto make = [&](const QString& name, qint64 ageSeconds) {
        writeText(parent + "/" + name + "/f", "x");
        const QDateTime t = clock.now().addSecs(-ageSeconds);
        struct timespec ts[2] = {{t.toSecsSinceEpoch(), 0}, {t.toSecsSinceEpoch(), 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(parent + "/" + name).constData(), ts, AT_SYMLINK_NOFOLLOW);
    };
    make("Thumbs_ann_old_0", 5 * 3600);
    make("Thumbs_ann_young_1", 3600);
    make("Thumbs_ann_mine_2", 9 * 3600);
    make("Operation", 9 * 3600);
    EXPECT_EQ(ThumbnailController::removeStaleThumbnailFolders(parent, "Thumbs_ann_mine_2"), 1);
    EXPECT_FALSE(QFileInfo::exists(parent + "/Thumbs_ann_old_0"));
    EXPECT_TRUE(QFileInfo::exists(parent + "/Thumbs_ann_young_1"));
    EXPECT_TRUE(QFileInfo::exists(parent + "/Thumbs_ann_mine_2"));
    EXPECT_TRUE(QFileInfo::exists(parent + "/Operation"));
}

TEST_F(ThumbnailUpload, QueueMakesBatchesOfTwentyFiveAndReportsTheJobOverOnceAfterTheLastUpload) {
    std::atomic<int> over{0};
    ThumbnailOperationManager::setJobFinishedObserver([&](const QString& user) {
        if (user == "ann") ++over;
    });
    for (int i = 0; i < 27; ++i) writeImage(QStringLiteral("%1/batch/img%2.png").arg(images).arg(i), 20 + i, 16, "PNG");
    writeText(images + "/batch/notes.txt", "text");
    ThumbnailAccount a;
    a.userName = "ann";
    a.encodedPwd = "Pw-0f-ann";
    a.zebServerIP = "cxzeb.standin.test";
    a.port = "443";
    a.accountKind = 0;
    a.localUser = "alice";
    a.executorPath = utility;
    {
        auto q = ThumbnailOperationManager::thumbnailCtrlForUser(a);
        q->setMDestinationPath("MyMac");
        for (int i = 0; i < 27; ++i) q->addToCraeteThumbnail(QStringLiteral("%1/batch/img%2.png").arg(images).arg(i));
        q->addToCraeteThumbnail(images + "/batch/notes.txt");
        EXPECT_FALSE(q->isJobOver());
        q->creatAndUploadResidualThumbnail();
        ASSERT_TRUE(q->waitForJobOver(120000));
        q->creatAndUploadResidualThumbnail();  // a second end changes nothing
    }
    EXPECT_EQ(over.load(), 1);
    EXPECT_EQ(runs(), 2) << "one upload per batch of at most 25";
    const QString dump = admin({"dump", "--user=ann"});
    for (int i = 0; i < 27; ++i)
        for (const char* k : {"_THINT", "_THSML", "_THTIN"})
            EXPECT_TRUE(dump.contains(QStringLiteral("/MyMac%1/batch/img%2.png%3").arg(images).arg(i).arg(k)))
                << i << k;
    EXPECT_FALSE(dump.contains("notes.txt"));
    EXPECT_TRUE(QDir(box.root + "/var/lib/caldrix/ann").entryList({"Thumbs_ann_*"}, QDir::Dirs).isEmpty())
        << "a staging folder stayed after its upload";
    EXPECT_FALSE(QFileInfo::exists(box.root + "/var/lib/caldrix/ann/TvKey.txt"));
    ThumbnailOperationManager::stopAll();
    ThumbnailOperationManager::setJobFinishedObserver(nullptr);
}

TEST_F(ThumbnailUpload, ABatchOfAStoppingQueueStartsNoMakerAndNoUpload) {
    for (int i = 0; i < 3; ++i) writeImage(QStringLiteral("%1/late/img%2.png").arg(images).arg(i), 40, 30, "PNG");
    ThumbnailAccount a;
    a.userName = "ann";
    a.encodedPwd = "Pw-0f-ann";
    a.zebServerIP = "cxzeb.standin.test";
    a.port = "443";
    a.localUser = "alice";
    a.executorPath = utility;
    auto q = ThumbnailOperationManager::initWithUser(a);
    q->setMDestinationPath("MyMac");
    q->stop();
    // The batch that was already running when the stop came: its generator asks before each image.
    ThumbnailOperation op({images + "/late/img0.png", images + "/late/img1.png", images + "/late/img2.png"}, q);
    op.createAndUploadThumbnails();
    EXPECT_EQ(q->ctrlCount(), 0) << "the controller reported back";
    EXPECT_EQ(runs(), 0);
    EXPECT_TRUE(QDir(box.root + "/var/lib/caldrix/ann").entryList({"Thumbs_ann_*"}, QDir::Dirs).isEmpty());
    q->addToCraeteThumbnail(images + "/late/img0.png");
    EXPECT_EQ(q->pendingBatches(), 0);
    EXPECT_FALSE(q->isJobOver());
}

TEST_F(ThumbnailUpload, AFailedUploadKeepsTheFolderWithATraceAndASuccessfulOneRemovesIt) {
    struct Done : ThumbnailControllerDelegate {
        int finished = 0;
        void didThumbnailOperationFinished(ThumbnailController*) override { ++finished; }
    };
    writeImage(images + "/one.png", 64, 64, "PNG");
    const QVariantMap details{{"username", "ann"},          {"password", "Pw-0f-ann"},
                              {"server", "cxzeb.standin.test"}, {"port", "443"},
                              {"isZebUser", true},          {"isDefaultKey", true},
                              {"ExePath", utility},         {"destination", "MyMac"},
                              {"SyncFolderPath", "/"},      {"accountKind", 0}};
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "five failures" : "success");
        if (fail) admin({"add-fault", "--rule=5 E29 mode=upload"});
        const QString folder = box.root + (fail ? "/var/lib/caldrix/ann/Thumbs_ann_fail_0" : "/var/lib/caldrix/ann/Thumbs_ann_ok_0");
        QDir().mkpath(folder);
        Done done;
        {
            ThumbnailController c(folder, details);
            c.setDelegate(&done);
            c.startThumbnailGenerationAndUploadForFiles({images + "/one.png"}, true);
            c.join();
        }
        EXPECT_EQ(done.finished, 1);
        EXPECT_EQ(QFileInfo::exists(folder), fail);
        if (fail) {
            EXPECT_TRUE(QFileInfo::exists(folder + "/thumbnail_progress"));
            EXPECT_TRUE(readAll(box.root + "/log/Daemon.log").contains("kept after a failed upload"));
        }
    }
}
