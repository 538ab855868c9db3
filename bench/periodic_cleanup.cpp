// Periodic clean-up selection at volume: 1,000,000 clean-up rows in 1,000
// folders of real (empty) files. One selection reads the pages, looks at
// every file and writes back the dates that change. Three passes:
//  - first pass, pauses 0: every row starts unexamined, so every row's date
//    is written;
//  - daily pass, pauses 0: every row already examined and its file present,
//    so nothing is written (what most daily runs do);
//  - first pass with the daemon's own pauses (10 ms per 1,000 rows in the
//    selection, 5 ms per 500 rows read from the table), what a user gets.
// Beside them, in the same run: `find <tree> -printf '%s\n'` over the same
// files, and a keyed SELECT of the same rows.
// CX_BENCH_CLEANUP_ROWS changes the row count (default 1,000,000).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/core/PeriodicCleanup.h"
#include "daemon/oplogs/PeriodicCleanupInstall.h"

using namespace cx::backupsetdb;

namespace {

const QByteArray kKey = QByteArrayLiteral("0a1b2c3d");

int rowCount() {
    const int n = qEnvironmentVariableIntValue("CX_BENCH_CLEANUP_ROWS");
    return n > 0 ? n : 1000000;
}

struct World {
    QTemporaryDir dir;
    QString tree, home;
    std::unique_ptr<DataBaseController> db;
    DataBaseControllerSettings settings;
    int rows = 0;

    World() {
        setTraceSink([](TraceKind, const QString&, bool) {});
        rows = rowCount();
        tree = dir.path() + "/tree";
        home = dir.path() + "/home";
        QDir().mkpath(home + "/ann");
        const int folders = 1000;
        const int perFolder = (rows + folders - 1) / folders;
        QStringList paths;
        for (int f = 0; f < folders; ++f) {
            const QString folder = QString("%1/d%2").arg(tree).arg(f, 4, 10, QChar('0'));
            QDir().mkpath(folder);
            for (int i = 0; i < perFolder && paths.size() < rows; ++i) {
                const QString p = QString("%1/f%2.dat").arg(folder).arg(i);
                const int fd = ::open(QFile::encodeName(p).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
                paths << p;
            }
        }
        DataBaseControllerSettings& s = settings;
        s.databaseKey = kKey;
        s.profileHome = home;
        s.typeOfUser = [] { return int(kAccountDedupLogin); };
        s.isEnumerationInProgress = [](const QString&) { return false; };
        s.currentMPCName = [] { return QStringLiteral("BenchMac"); };
        s.machineName = "BenchMac";
        s.newLayoutFolder = dir.path() + "/LDB";
        s.productionFolder = dir.path() + "/PROD";
        s.accountDbFolder = dir.path() + "/ACC";
        s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
        s.cleanupPagePauseMs = 0;
        db = std::make_unique<DataBaseController>("ann", "ann", s);
        db->initializeMainDataBase(true);
        for (qsizetype i = 0; i < paths.size(); i += 50000)
            db->updateCleanupTableWithFilePathsforProfileforBackupType(paths.mid(i, 50000), "ann", "Online");
        cx::platform::Plist::writeFile(home + "/ann/sizes.plist", QVariantMap{{tree, QVariantMap{{"IsFile", "0"}}}});
        cx::platform::Plist::writeFile(home + "/defaults.plist",
                                       QVariantMap{{"ann", QVariantMap{{"AutomaticSync", true},
                                                                       {"mNumberOfDays", 30},
                                                                       {"mPercentageOfFiles", 0}}}});
        cx::platform::Plist::writeFile(home + "/login.plist", QVariantMap{{"Username", "ann"}});
    }

    // Every row back to `state` ('' = not yet examined, 'NA' = examined, present).
    void resetDates(const char* state = "''") {
        sqlite3* h = nullptr;
        if (sqlite3_open(QFile::encodeName(db->cleanupDBPath()).constData(), &h) == SQLITE_OK) {
            sqlite3_key(h, kKey.constData(), int(kKey.size()));
            const QByteArray sql = QByteArray("UPDATE tvfile_cleanup SET SYNC_DATE = ") + state;
            sqlite3_exec(h, sql.constData(), nullptr, nullptr, nullptr);
        }
        sqlite3_close(h);
    }
    // The database reopened with the given pause between table reads.
    void reopen(int pagePauseMs) {
        if (settings.cleanupPagePauseMs == pagePauseMs) return;
        db.reset();
        settings.cleanupPagePauseMs = pagePauseMs;
        db = std::make_unique<DataBaseController>("ann", "ann", settings);
        db->initializeMainDataBase(true);
    }
};

World& world() {
    static World w;
    return w;
}

// The daemon's defaults: the run's PeriodicCleanupHost::rowPauseMs and the
// table's DataBaseControllerSettings::cleanupPagePauseMs as they are built.
const int kDefaultRowPauseMs = cx::core::PeriodicCleanupHost{}.rowPauseMs;
const int kDefaultPagePauseMs = DataBaseControllerSettings{}.cleanupPagePauseMs;

void runSelection(benchmark::State& state, const char* startState, int rowPauseMs, int pagePauseMs) {
    World& w = world();
    w.reopen(pagePauseMs);
    const QHash<QString, QString> paths{{"LastUserLoginDetailsFilePath", "%@/login.plist"},
                                        {"ApplicationUserDefault", "%@/defaults.plist"},
                                        {"DedupBackupsetSize", "%@/%@/sizes.plist"},
                                        {"RootUserFolder", w.dir.path() + "/var/%@"},
                                        {"SessionLogsNewFolderPath", "%@/Logs/"}};
    cx::core::PeriodicCleanupHost h;
    h.profiles = [&] { return QList<QPair<QString, QString>>{{"ann", w.home}}; };
    h.pathTemplate = [paths](const QString& k) { return paths.value(k); };
    h.typeOfUser = [](const QString&) { return int(kAccountDedupLogin); };
    h.database = [&](const QString&, const QString&) { return cx::oplogs::cleanupDatabaseOver(w.db.get()); };
    h.rowPauseMs = rowPauseMs;
    cx::core::PeriodicCleanup run(h);
    for (auto _ : state) {
        state.PauseTiming();
        w.resetDates(startState);
        state.ResumeTiming();
        run.performPeriodicCleanupOperation();
        w.db->waitForCleanupWork();  // the date update is part of the work
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * run.state().totalRows);
    state.counters["rows"] = double(run.state().totalRows);
    state.counters["dated"] = double(run.state().existCount + run.state().dateCount);
    state.counters["rowPauseMs"] = rowPauseMs;
    state.counters["pagePauseMs"] = pagePauseMs;
}

void BM_PeriodicCleanupSelection(benchmark::State& state) { runSelection(state, "''", 0, 0); }
void BM_PeriodicCleanupSelectionDaily(benchmark::State& state) { runSelection(state, "'NA'", 0, 0); }
void BM_PeriodicCleanupSelectionDefaultPauses(benchmark::State& state) {
    runSelection(state, "''", kDefaultRowPauseMs, kDefaultPagePauseMs);
}

void BM_FindPrintfSizes(benchmark::State& state) {
    World& w = world();
    int64_t lines = 0;
    for (auto _ : state) {
        QProcess p;
        p.start("find", {w.tree, "-type", "f", "-printf", "%s\n"});
        p.waitForFinished(-1);
        lines = p.readAllStandardOutput().count('\n');
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * lines);
    state.counters["rows"] = double(lines);
}

void BM_KeyedSelectOfTheSameRows(benchmark::State& state) {
    World& w = world();
    int64_t rows = 0;
    for (auto _ : state) {
        sqlite3* h = nullptr;
        sqlite3_open_v2(QFile::encodeName(w.db->cleanupDBPath()).constData(), &h, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_key(h, kKey.constData(), int(kKey.size()));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT tvfolder.NAME, tvfile_cleanup.NAME, tvfile_cleanup.SYNC_DATE, tvfile_cleanup.BKSET_LMD, "
                           "tvfile_cleanup.FILEID FROM tvfile_cleanup INNER JOIN tvfolder ON tvfile_cleanup.DIRID = "
                           "tvfolder.DIRID ORDER BY tvfile_cleanup.FILEID",
                           -1, &st, nullptr);
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
            ++rows;
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rows);
    state.counters["rows"] = double(rows);
}

}  // namespace

BENCHMARK(BM_PeriodicCleanupSelection)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeriodicCleanupSelectionDaily)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeriodicCleanupSelectionDefaultPauses)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FindPrintfSizes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_KeyedSelectOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
