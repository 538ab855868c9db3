// The checksum pass of a deduplicating walk (walk, utility runs in checksum
// mode, rows written with their checksums into a fresh keyed database) beside
// `find | xargs md5sum` over the same files, in the same process run and
// alternated round by round:
//   small: 100,000 files of 1..4,096 bytes in 100 folders (~200 MB);
//   big:   one file of 1 GiB.
// Each benchmark records the 1-minute load average when it starts ("load").
// Pauses of the walk and of the database are 0 here; every file's row is
// checked (count, none left without checksum). Run from an optimised build:
//   bench/bench_checksum_pass --benchmark_counters_tabular=true
// Goals: small files at least 0.8x the peer's throughput, the big file 0.9x.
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

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kSmallFiles = 100000;
constexpr int kSmallMaxBytes = 4096;
constexpr qint64 kBigBytes = qint64(1) << 30;
constexpr int kRounds = 3;

double loadAverage() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

struct World {
    QTemporaryDir dir;
    QString root, home, smallTree, bigTree;
    qint64 smallBytes = 0;
    int counter = 0;

    World() {
        root = dir.path();
        home = root + "/home/alice";
        smallTree = root + "/small";
        bigTree = root + "/big";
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

        QByteArray block(kSmallMaxBytes, '\0');
        for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int d = 0; d < kSmallFiles / 1000; ++d) {
            const QString folder = QString("%1/d%2").arg(smallTree).arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 1000; ++f) {
                const int n = d * 1000 + f;
                const int size = 1 + int((quint32(n) * 2654435761u) % kSmallMaxBytes);
                block[0] = static_cast<char>(n);
                block[1] = static_cast<char>(n >> 8);
                QFile file(QString("%1/f%2.txt").arg(folder).arg(f));
                file.open(QIODevice::WriteOnly);
                file.write(block.constData(), size);
                smallBytes += size;
            }
        }
        QDir().mkpath(bigTree);
        QFile big(bigTree + "/big.bin");
        big.open(QIODevice::WriteOnly);
        QByteArray chunk(8 << 20, '\0');
        for (int i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2246822519u) >> 11);
        for (qint64 done = 0; done < kBigBytes; done += chunk.size()) {
            chunk[0] = static_cast<char>(done >> 23);
            big.write(chunk);
        }
    }

    class Host : public cx::enumeration::EnumerationHost {
    public:
        int typeOfUser(const QString&) override { return 1; }
        cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
            return adapter.get();
        }
        bool hasMainController() override { return false; }
        std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
    };

    // One deduplicating walk into a fresh database; false unless every file got
    // its checksum row. Creating the keyed database and closing it are untimed.
    bool pass(benchmark::State& state, const QString& tree, int files) {
        state.PauseTiming();
        const QString set = home + "/.local/share/caldrix/acct/";
        cx::platform::Plist::writeFile(set + "DedupBackupsetOrder.plist", QVariantMap{{"0", tree}});
        cx::backupsetdb::DataBaseControllerSettings s;
        s.databaseKey = QByteArrayLiteral("0a1b2c3d");
        s.profileHome = home;
        s.typeOfUser = [] { return 1; };
        s.isEnumerationInProgress = [](const QString&) { return false; };
        s.currentMPCName = [] { return QStringLiteral("BenchMac"); };
        s.newLayoutFolder = QString("%1/db%2").arg(root).arg(++counter);
        s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
        auto db = std::make_unique<cx::backupsetdb::DataBaseController>("acct", "alice", s);
        const bool opened = db->initializeMainDataBase(true);
        Host host;
        host.adapter = std::make_unique<cx::enumeration::DataBaseEnumerationDatabase>(db.get());
        bool ok = false;
        {
            DedupFileEnumeration e;
            e.setHost(&host);
            e.setUserName("acct");
            e.setProfileName("alice");
            state.ResumeTiming();
            if (opened) e.startEnumeration();
            state.PauseTiming();
            ok = opened && e.checksumCreationStatus() == DedupFileEnumeration::kChecksumCompleted;
        }
        // Every file has its row, and none is left without a checksum.
        if (ok) {
            const QVariantMap totals = db->getFileCountAndFileSizeForProfileforBackupType("alice", "Online");
            ok = totals.value("fileCount").toInt() == files &&
                 db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online") == 0;
        }
        db.reset();
        QDir(s.newLayoutFolder).removeRecursively();
        state.ResumeTiming();
        return ok;
    }
};

World& world() {
    static World w;
    return w;
}

void runPeer(benchmark::State& state, const QString& tree, qint64 bytes) {
    state.counters["load"] = loadAverage();
    const QByteArray cmd =
        "find '" + QFile::encodeName(tree) + "' -type f -print0 | xargs -0 md5sum > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.constData()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed(state.iterations() * bytes);
}

void runPass(benchmark::State& state, const QString& tree, int files, qint64 bytes) {
    state.counters["load"] = loadAverage();
    for (auto _ : state)
        if (!world().pass(state, tree, files)) state.SkipWithError("checksum pass incomplete");
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * files);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    World& w = world();
    // Warm page cache for both: one untimed read of each tree.
    for (const QString& tree : {w.smallTree, w.bigTree}) {
        const QByteArray cmd = "find '" + QFile::encodeName(tree) + "' -type f -print0 | xargs -0 cat > /dev/null";
        if (std::system(cmd.constData()) != 0) return 1;
    }
    // Peer and subject alternate, round after round, in this one process.
    for (int r = 1; r <= kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(("Small_FindXargsMd5sum" + round).c_str(),
                                     [&w](benchmark::State& s) { runPeer(s, w.smallTree, w.smallBytes); })
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark(("Small_ChecksumPass" + round).c_str(),
                                     [&w](benchmark::State& s) { runPass(s, w.smallTree, kSmallFiles, w.smallBytes); })
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    for (int r = 1; r <= kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(("Big_Md5sum" + round).c_str(),
                                     [&w](benchmark::State& s) { runPeer(s, w.bigTree, kBigBytes); })
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark(("Big_ChecksumPass" + round).c_str(),
                                     [&w](benchmark::State& s) { runPass(s, w.bigTree, 1, kBigBytes); })
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
