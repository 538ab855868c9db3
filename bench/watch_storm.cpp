// Delivery of a 100,000-touch storm by the change watcher beside
// `inotifywait -m -r` counting the same storm, alternated in one run.
// The watcher runs as continuous protection runs it: the source the system
// allows (fanotify as root, else inotify; the inotify fallback is also run alone), the excluded names of a watched set
// (".DS_Store", ".sb-" names), changes delivered to a context object's thread
// through its event loop. Only the own-process rule is off, since this process
// makes the storm. Each touch (utimensat) of 100,000 distinct files is one
// attribute change; the storm is made as fast as one thread can.
//   bench/bench_watch_storm --benchmark_counters_tabular=true
// Goals: no lost change (every touched file delivered, or a re-walk asked for),
// and at least half of inotifywait's event rate.
#include "daemon/enumeration/FSWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

using cx::enumeration::FSData;
using cx::enumeration::FSWatcher;

namespace {

constexpr int kFiles = 100000;
using Clock = std::chrono::steady_clock;

struct World {
    QTemporaryDir dir;
    QString tree;
    std::vector<QByteArray> files;
    World() {
        tree = dir.path() + "/set";
        for (int d = 0; d < kFiles / 1000; ++d) {
            const QString folder = QString("%1/d%2").arg(tree).arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 1000; ++f) {
                const QString p = QString("%1/f%2.txt").arg(folder).arg(f);
                QFile file(p);
                file.open(QIODevice::WriteOnly);
                files.push_back(QFile::encodeName(p));
            }
        }
    }
    void storm() const {
        for (const QByteArray& f : files) ::utimensat(AT_FDCWD, f.constData(), nullptr, 0);
    }
};

World& world() {
    static World w;
    return w;
}

struct Counter : cx::enumeration::FSWatcherDelegate {
    void eventOccured(const FSData& d) override {
        std::lock_guard lock(m);
        if (d.path1.endsWith(QLatin1String("/probe"))) probed = true;
        else if (d.type == 2) seen.insert(d.path1);
        last = Clock::now();
        cv.notify_all();
    }
    void watchedSetNeedsRewalk() override {
        std::lock_guard lock(m);
        ++rewalks;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    QSet<QString> seen;
    int rewalks = 0;
    bool probed = false;
    Clock::time_point last;
};

// The context's thread runs an event loop, as the daemon's threads do.
struct ContextThread {
    QThread thread;
    QObject* context = new QObject;
    ContextThread() {
        context->moveToThread(&thread);
        thread.start();
    }
    ~ContextThread() {
        QMetaObject::invokeMethod(context, [c = context] { delete c; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

void watcherStorm(benchmark::State& state, cx::platform::FSMonitor::Backend backend) {
    World& w = world();
    double delivered = 0, rewalks = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ContextThread ctx;
        Counter counter;
        FSWatcher watcher(backend);
        watcher.setOwnProcessTest([](pid_t) { return false; });
        watcher.SetExcludeFiles({".DS_Store"});
        watcher.SetExcludeFileNamePattern({"\\.sb-.*"});
        watcher.setDelegate(&counter, ctx.context);
        watcher.addPaths({w.tree});
        watcher.startMonitoringOnOwnThread();
        // Running once a probe change comes through.
        const QByteArray probe = QFile::encodeName(w.tree + "/probe");
        {
            std::unique_lock lock(counter.m);
            while (!counter.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return counter.probed; })) {
                lock.unlock();
                QFile f(QFile::decodeName(probe));
                f.open(QIODevice::WriteOnly);
                f.close();
                ::utimensat(AT_FDCWD, probe.constData(), nullptr, 0);
                lock.lock();
            }
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        w.storm();
        {
            // Done when every touched file was delivered, or after a quiet second.
            std::unique_lock lock(counter.m);
            while (counter.seen.size() < kFiles) {
                if (counter.cv.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout &&
                    Clock::now() - counter.last > std::chrono::seconds(1))
                    break;
            }
            seconds += std::chrono::duration<double>(counter.last - start).count();
            delivered += counter.seen.size();
            rewalks += counter.rewalks;
        }
        state.PauseTiming();
        watcher.stopMonitoring();
        watcher.setDelegate(nullptr);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["changes"] = delivered / n;
    state.counters["rewalks"] = rewalks / n;
    state.counters["events/s"] = seconds > 0 ? delivered / seconds : 0;
    if (delivered / n < kFiles && rewalks == 0) state.SkipWithError("changes lost without a re-walk request");
}

void inotifywaitStorm(benchmark::State& state) {
    World& w = world();
    double counted = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QProcess p;
        p.start("inotifywait", {"-m", "-r", "-e", "attrib", "--format", "%w%f", w.tree});
        if (!p.waitForStarted(5000)) {
            state.SkipWithError("inotifywait is not installed (inotify-tools)");
            return;
        }
        QByteArray err;
        while (!err.contains("Watches established") && p.waitForReadyRead(30000)) err += p.readAllStandardError();
        err += p.readAllStandardError();
        if (!err.contains("Watches established")) {
            state.SkipWithError("inotifywait did not set up its watches");
            return;
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        auto last = start;
        w.storm();
        qint64 lines = 0;
        while (lines < kFiles && p.waitForReadyRead(1000)) {
            lines += p.readAllStandardOutput().count('\n');
            last = Clock::now();
        }
        counted += double(lines);
        seconds += std::chrono::duration<double>(last - start).count();
        state.PauseTiming();
        p.kill();
        p.waitForFinished(5000);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["changes"] = counted / n;
    state.counters["events/s"] = seconds > 0 ? counted / seconds : 0;
}

using Backend = cx::platform::FSMonitor::Backend;
BENCHMARK(inotifywaitStorm)->Name("inotifywait -m -r")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(watcherStorm, as_the_daemon_chooses, Backend::Auto)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(watcherStorm, inotify, Backend::Inotify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(inotifywaitStorm)->Name("inotifywait -m -r (again)")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(watcherStorm, as_the_daemon_chooses_again, Backend::Auto)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(watcherStorm, inotify_again, Backend::Inotify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
