// Thumbnails of 25 twelve-megapixel JPEGs through the daemon's generation
// (source list, owner's-rights read, three JPEGs in mirrored folders) beside
// Qt's readers run directly on the same images; and the side files of a
// 10,000-item tree beside `getfattr -R -d` on it, in the same run. From an
// optimised build:
//   bench/bench_thumbnails_xattrs --benchmark_counters_tabular=true
// Goals: generation within 1.3x of the direct readers; side files within 2x of getfattr.
#include "common/platform/Plist.h"
#include "daemon/enumeration/CxXattrBackupManager.h"
#include "daemon/enumeration/ThumbnailGenerator.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr int kImages = 25;
constexpr int kTopItems = 100;
constexpr int kChildren = 99;  // 100 + 100 * 99 = 10,000 items

struct World {
    QTemporaryDir dir;
    QString root, images, tree;
    QStringList imagePaths;

    World() {
        root = dir.path();
        QDir().mkpath(root + "/res");
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist",
                                       QVariantMap{{"DaemonTraceFilePath", root + "/Daemon.log"}});
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
        images = root + "/Pictures";
        QDir().mkpath(images);
        // Photo-like content: smooth gradients with fine detail, 4000x3000 at quality 90.
        QImage img(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                line[x] = qRgb((x / 16 + y / 24) & 255, (x * y / 4096) & 255, ((x ^ y) & 63) + 96);
        }
        for (int i = 0; i < kImages; ++i) {
            const QString p = QStringLiteral("%1/photo_%2.jpg").arg(images).arg(i);
            img.setPixel(i, i, qRgb(i, i, i));
            img.save(p, "JPEG", 90);
            imagePaths << p;
        }
        tree = root + "/Backups.backupdb";
        for (int t = 0; t < kTopItems; ++t) {
            const QString item = QStringLiteral("%1/item%2").arg(tree).arg(t);
            QDir().mkpath(item);
            setAttr(item, "user.folder", QByteArray::number(t));
            for (int c = 0; c < kChildren; ++c) {
                const QString f = QStringLiteral("%1/child%2").arg(item).arg(c);
                QFile file(f);
                file.open(QIODevice::WriteOnly);
                file.close();
                setAttr(f, "user.com.apple.FinderInfo", QByteArray(32, char(c)));
                setAttr(f, "user.tag", "blue");
            }
        }
    }
    static void setAttr(const QString& p, const char* n, const QByteArray& v) {
        ::setxattr(QFile::encodeName(p).constData(), n, v.constData(), v.size(), 0);
    }
};

World& world() {
    static World w;
    return w;
}

// What a program of its own would do with the same readers: a scaled decode,
// the centre squares, three JPEG writes.
void directThumbnails(const QString& image, const QString& out) {
    QImageReader r(image, "jpeg");
    const QSize full = r.size();
    const QSize large = full.scaled(1280, 960, Qt::KeepAspectRatio);
    r.setScaledSize(large);
    const QImage img = r.read();
    img.save(out + "_THINT", "JPEG", 62);
    const int side = qMin(img.width(), img.height());
    const QImage sq = img.copy((img.width() - side) / 2, (img.height() - side) / 2, side, side);
    sq.scaled(135, 135, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(out + "_THSML", "JPEG", 62);
    sq.scaled(40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(out + "_THTIN", "JPEG", 80);
}

void BM_ThumbnailsThroughTheDaemon(benchmark::State& state) {
    World& w = world();
    const QString staging = w.root + "/Thumbs_bench";
    for (auto _ : state) {
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        ThumbnailGenerator g;
        g.setDestinationFolder(staging);
        for (const QString& p : w.imagePaths) g.saveSourceFilesList(p);
        g.generateThumbnailsSync();
        if (g.thumbnailsMade() != 3 * kImages) state.SkipWithError("thumbnails missing");
    }
    state.counters["images_per_s"] = benchmark::Counter(double(kImages) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ThumbnailsDirectReaders(benchmark::State& state) {
    World& w = world();
    const QString out = w.root + "/direct";
    QDir().mkpath(out);
    for (auto _ : state)
        for (int i = 0; i < kImages; ++i) directThumbnails(w.imagePaths[i], QStringLiteral("%1/%2").arg(out).arg(i));
    state.counters["images_per_s"] = benchmark::Counter(double(kImages) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SideFilesOf10000Items(benchmark::State& state) {
    World& w = world();
    const QString side = w.root + "/side";
    CxXattrBackupManager m;
    for (auto _ : state) {
        QDir(side).removeRecursively();
        QDir().mkpath(side);
        const auto r = m.storeXattributesForTimeMachineInFile(w.tree, side);
        if (r.sideFiles != kTopItems) state.SkipWithError("side files missing");
    }
    state.counters["items_per_s"] =
        benchmark::Counter(double(kTopItems * (1 + kChildren)) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_GetfattrRecursive(benchmark::State& state) {
    World& w = world();
    const QString getfattr = QStandardPaths::findExecutable("getfattr");
    if (getfattr.isEmpty()) {
        state.SkipWithError("getfattr not installed (Debian package attr)");
        return;
    }
    for (auto _ : state) {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(getfattr, {"-R", "-d", w.tree});
        p.waitForFinished(-1);
    }
    state.counters["items_per_s"] =
        benchmark::Counter(double(kTopItems * (1 + kChildren)) * state.iterations(), benchmark::Counter::kIsRate);
}

// Wall clock throughout: the peer is another process. The direct readers run
// first and last, so a machine that got busier shows in the pair.
BENCHMARK(BM_ThumbnailsDirectReaders)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ThumbnailsThroughTheDaemon)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ThumbnailsDirectReaders)->Name("BM_ThumbnailsDirectReadersAgain")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SideFilesOf10000Items)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_GetfattrRecursive)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    world();  // the images and the tree are made before any timing
    ::sync();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
