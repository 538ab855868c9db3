// Walk-and-record of a 100,000-file tree (pacing 0) beside `find -printf` on the
// same tree, and the checksum pass of a deduplicating walk beside `md5sum` over
// the same bytes. Run from an optimised build:
//   bench/bench_enumeration_walk --benchmark_counters_tabular=true
// Goals: walk+record (whole process, fresh database) within 2x of find; checksum pass at least 80% of md5sum.
#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int kWalkFiles = 100000;
constexpr int kChecksumFiles = 64;
constexpr qint64 kChecksumFileBytes = 4 * 1024 * 1024;

struct World {
    QTemporaryDir dir;
    QString root, home, walkTree, sumTree;
    int counter = 0;

    World() {
        root = dir.path();
        home = root + "/home/alice";
        walkTree = root + "/walk";
        sumTree = root + "/sum";
        QDir().mkpath(home + "/.local/share/caldrix/acct");
        QDir().mkpath(root + "/res");
        QDir().mkpath(root + "/var");
        QFile p(root + "/passwd");
        p.open(QIODevice::WriteOnly);
        p.write(QString("alice:x:0:0::%1:/bin/sh\n").arg(home).toUtf8());
        p.close();
        const QString bin = QCoreApplication::applicationDirPath() + "/../bin/cx-transfer-utility";
        cx::platform::Plist::writeFile(
            root + "/res/Localizable.plist",
            QVariantMap{{"ApplicationRootFolderPath", root + "/var"},
                        {"BackupsetPath", "%@/.local/share/caldrix/%@/Backupset.plist"},
                        {"DedupBackupsetOrder", "%@/.local/share/caldrix/%@/DedupBackupsetOrder.plist"},
                        {"DedupBackupsetSize", "%@/.local/share/caldrix/%@/DedupBackupsetSize.plist"},
                        {"BackupsetSizePath", "%@/.local/share/caldrix/%@/BackupsetSize.plist"},
                        {"FileEnumerationSettings", root + "/var/FileEnumerationSettings.plist"},
                        {"FilePathForNewineFilesList", root + "/var/%@/Newline.plist"},
                        {"DeduplicationTraceFilePath", root + "/var/Dedup.log"},
                        {"DaemonTraceFilePath", root + "/var/Daemon.log"},
                        {"InteractiveSessionLog", root + "/var/Session.log"},
                        {"ExecuterPathDedupZeb", QDir::cleanPath(bin)}});
        cx::platform::Plist::writeFile(root + "/var/FileEnumerationSettings.plist",
                                       QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}});
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(root + "/passwd"));
        cx::foundation::resetLocalizedStringCache();
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});

        // 100,000 small files in 100 folders of 1,000.
        for (int d = 0; d < kWalkFiles / 1000; ++d) {
            const QString folder = QString("%1/d%2").arg(walkTree).arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 1000; ++f) {
                QFile file(QString("%1/f%2.txt").arg(folder).arg(f));
                file.open(QIODevice::WriteOnly);
                file.write(QByteArray::number(d * 1000 + f));
            }
        }
        QDir().mkpath(sumTree);
        QByteArray block(kChecksumFileBytes, '\0');
        for (qint64 i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int f = 0; f < kChecksumFiles; ++f) {
            QFile file(QString("%1/blob%2.bin").arg(sumTree).arg(f));
            file.open(QIODevice::WriteOnly);
            block[0] = static_cast<char>(f);
            file.write(block);
        }
    }

    class Host : public cx::enumeration::EnumerationHost {
    public:
        int typeOfUser(const QString&) override { return kind; }
        cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
            return adapter.get();
        }
        bool hasMainController() override { return false; }
        int kind = 3;
        std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
    };

    // One walk into a fresh database; returns false when the walk did not complete
    // or did not record every file. Unless whole, creating the keyed database (its
    // key derivation) and closing it are not part of the walk: the timer is paused
    // for both. whole: everything a walk costs the daemon, from opening the fresh
    // database to having closed it.
    bool walk(benchmark::State& state, int kind, const QString& tree, bool whole = false) {
        state.PauseTiming();
        const QString set = home + "/.local/share/caldrix/acct/";
        if (kind == 1)
            cx::platform::Plist::writeFile(set + "DedupBackupsetOrder.plist", QVariantMap{{"0", tree}});
        else
            cx::platform::Plist::writeFile(set + "Backupset.plist", QStringList{tree});
        cx::backupsetdb::DataBaseControllerSettings s;
        s.databaseKey = QByteArrayLiteral("0a1b2c3d");
        s.profileHome = home;
        s.typeOfUser = [kind] { return kind; };
        s.isEnumerationInProgress = [](const QString&) { return false; };
        s.currentMPCName = [] { return QStringLiteral("BenchMac"); };
        s.newLayoutFolder = QString("%1/db%2").arg(root).arg(++counter);
        s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
        if (whole) state.ResumeTiming();
        auto db = std::make_unique<cx::backupsetdb::DataBaseController>("acct", "alice", s);
        const bool opened = db->initializeMainDataBase(true);
        Host host;
        host.kind = kind;
        host.adapter = std::make_unique<cx::enumeration::DataBaseEnumerationDatabase>(db.get());
        bool ok = false;
        {
            DedupFileEnumeration e;
            e.setHost(&host);
            e.setUserName("acct");
            e.setProfileName("alice");
            if (!whole) state.ResumeTiming();
            if (opened) e.startEnumeration();
            ok = opened && (kind != 1 || e.checksumCreationStatus() == DedupFileEnumeration::kChecksumCompleted);
            state.PauseTiming();
        }
        // Every file of the tree has its row.
        const qint64 rows = db->getFileCountAndFileSizeForProfileforBackupType("alice", "Online").value("fileCount").toLongLong();
        if (kind != 1 && tree == walkTree && rows != kWalkFiles) ok = false;
        if (whole) state.ResumeTiming();
        db.reset();
        if (!whole) state.ResumeTiming();
        return ok;
    }
};

World& world() {
    static World w;
    return w;
}

void BM_FindWalk(benchmark::State& state) {
    const QByteArray cmd = "find '" + QFile::encodeName(world().walkTree) + "' -printf '%s %T@ %p\\n' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.constData()) != 0) state.SkipWithError("find failed");
    state.SetItemsProcessed(state.iterations() * kWalkFiles);
}
BENCHMARK(BM_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WalkAndRecord(benchmark::State& state) {
    for (auto _ : state)
        if (!world().walk(state, 3, world().walkTree)) state.SkipWithError("walk failed");
    state.SetItemsProcessed(state.iterations() * kWalkFiles);
}
BENCHMARK(BM_WalkAndRecord)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

// The same walk as the daemon pays for it: opening the fresh database (key
// derivation included), walking, recording and closing it.
void BM_WalkAndRecordWhole(benchmark::State& state) {
    for (auto _ : state)
        if (!world().walk(state, 3, world().walkTree, true)) state.SkipWithError("walk failed or rows missing");
    state.SetItemsProcessed(state.iterations() * kWalkFiles);
}
BENCHMARK(BM_WalkAndRecordWhole)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

void BM_Md5sum(benchmark::State& state) {
    const QByteArray cmd = "md5sum '" + QFile::encodeName(world().sumTree) + "'/* > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.constData()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed(state.iterations() * kChecksumFiles * kChecksumFileBytes);
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ChecksumPass(benchmark::State& state) {
    for (auto _ : state)
        if (!world().walk(state, 1, world().sumTree)) state.SkipWithError("checksum pass failed");
    state.SetBytesProcessed(state.iterations() * kChecksumFiles * kChecksumFileBytes);
}
BENCHMARK(BM_ChecksumPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    world();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
