// Size calculation of a 100,000-file tree beside `du -s --apparent-size -b` on
// the same tree, alternated in one process, warm cache. The calculator runs as
// the daemon runs it: its own thread at background priority, with
//   - defaults: no pacing plist (what a user has),
//   - pauses 0: "filedelay" 0,
//   - fixed pauses: "fixedpauses" with the default 0.02 s every 501 entries.
// Run from an optimised build:
//   bench/bench_size_calculation --benchmark_counters_tabular=true
// Goal: within 2x of du (defaults and pauses 0). The fixed pauses show their own cost.
#include "common/platform/Plist.h"
#include "daemon/enumeration/CxSizeCalculator.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

constexpr int kFiles = 100000;

struct World {
    QTemporaryDir dir;
    QString root, tree, settings;
    qint64 expectedBytes = 0;

    World() {
        root = dir.path();
        tree = root + "/tree";
        settings = root + "/var/FileEnumerationSettings.plist";
        QDir().mkpath(root + "/res");
        QDir().mkpath(root + "/var");
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist",
                                       QVariantMap{{"FileEnumerationSettings", settings},
                                                   {"DaemonTraceFilePath", root + "/var/Daemon.log"}});
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
        // 100,000 small files of different sizes in 100 folders of 10 subfolders.
        for (int d = 0; d < kFiles / 1000; ++d)
            for (int s = 0; s < 10; ++s) {
                const QString folder = QString("%1/d%2/s%3").arg(tree).arg(d).arg(s);
                QDir().mkpath(folder);
                for (int f = 0; f < 100; ++f) {
                    QFile file(QString("%1/f%2.txt").arg(folder).arg(f));
                    file.open(QIODevice::WriteOnly);
                    const QByteArray bytes(1 + (d * 1000 + s * 100 + f) % 3000, 'x');
                    file.write(bytes);
                    expectedBytes += bytes.size();
                }
            }
    }
};

World& world() {
    static World w;
    return w;
}

struct Done : CxSizeCalculatorDelegate {
    qint64 size = -2;
    void didCalculateSize(qint64 s, qint64, const QString&, int, bool) override { size = s; }
};

void sizeCalculation(benchmark::State& state, int mode) {
    World& w = world();
    QFile::remove(w.settings);
    if (mode == 1) cx::platform::Plist::writeFile(w.settings, QVariantMap{{"filedelay", 0.0}});
    if (mode == 2) cx::platform::Plist::writeFile(w.settings, QVariantMap{{"fixedpauses", true}});
    Done done;
    CxSizeCalculator calc(&done);
    for (auto _ : state) {
        calc.calculateSizeForFilePaths({w.tree});
        calc.waitUntilIdle();
    }
    if (done.size != w.expectedBytes) state.SkipWithError("the calculated size is not the tree's");
    state.counters["entries/s"] = benchmark::Counter(double(kFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(done.size);
}

void du(benchmark::State& state) {
    World& w = world();
    qint64 bytes = 0;
    for (auto _ : state) {
        QProcess p;
        p.start("du", {"-s", "--apparent-size", "-b", w.tree});
        p.waitForFinished(-1);
        bytes = p.readAllStandardOutput().split('\t').value(0).toLongLong();
    }
    if (bytes <= 0) state.SkipWithError("du gave no size");
    state.counters["entries/s"] = benchmark::Counter(double(kFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
    // du counts the folders' own sizes too.
    state.counters["bytes"] = double(bytes);
}

// Alternated, so both meet the same load.
BENCHMARK(du)->Name("du -s --apparent-size -b")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(sizeCalculation, defaults, 0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(du)->Name("du -s --apparent-size -b (again)")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(sizeCalculation, pauses_0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(sizeCalculation, fixed_pauses, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
