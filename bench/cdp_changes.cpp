// Continuous protection under a storm of changes: 100,000 writes (ten to each
// file of a 10,000-file set in 100 folders), beside `inotifywait -m -r`
// counting the same storm, in the same process run and alternated round by round.
//   watcher: the storm's writes absorbed per second from the kernel's events
//            to the driver's side (records: what it handed on; a change still
//            waiting is not repeated), and files never reported ("lost", must be 0);
//   driver storm: the same through the driver with its own settings, until
//            every changed file waits in its change list;
//   driver:  latency from the storm's last write to the backup request holding
//            the file it changed (timer of 30 s run 300 times as fast: 100 ms),
//            and files no request held ("lost");
//   inotifywait: the same storm's writes per second by its event lines.
// Each benchmark records the 1-minute load average when it starts ("load").
// Run from an optimised build as root (the daemon's case; fanotify when it can):
//   bench/bench_cdp_changes --benchmark_counters_tabular=true
// Goals: no lost change; at least half of inotifywait's rate.
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/scheduler/CDPController.h"
#include "daemon/scheduler/CaldrixZebCDPBackupController.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int kWritesPerFile = 10;

double loadAverage() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

QString me() {
    const auto rec = cx::platform::UserDatabase::byUid(::geteuid());
    return rec ? rec->name : QStringLiteral("root");
}

struct World {
    QTemporaryDir dir;
    QString tree, setFile;
    QStringList files;
    World() {
        tree = dir.path() + "/set";
        setFile = dir.path() + "/Backupset.plist";
        for (int f = 0; f < kFolders; ++f) {
            const QString folder = QStringLiteral("%1/d%2").arg(tree).arg(f);
            QDir().mkpath(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                files << QStringLiteral("%1/f%2.txt").arg(folder).arg(i);
                QFile out(files.last());
                out.open(QIODevice::WriteOnly);
                out.write("start\n");
            }
        }
        cx::platform::Plist::writeFile(setFile, QVariantList{tree});
    }
    // 100,000 writes, ten rounds over every file, by a process that is not
    // below this one (the watcher leaves out the changes of its own process
    // tree, as the daemon does): a grandchild handed to the reaper.
    void storm() const {
        std::vector<QByteArray> names;
        for (const QString& p : files) names.push_back(QFile::encodeName(p));
        int done[2];
        if (::pipe(done) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            const pid_t middle = ::getpid();
            if (::fork() == 0) {
                ::close(done[0]);
                while (::getppid() == middle) ::usleep(1000);
                for (int round = 0; round < kWritesPerFile; ++round)
                    for (const QByteArray& p : names) {
                        const int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
                        if (fd < 0) continue;
                        const char b = 'x';
                        (void)::write(fd, &b, 1);
                        ::close(fd);
                    }
                ::_exit(0);  // closes the pipe's end: the storm is over
            }
            ::_exit(0);
        }
        ::close(done[1]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        char b;
        while (::read(done[0], &b, 1) > 0) {
        }
        ::close(done[0]);
    }
};

World& world() {
    static World w;
    return w;
}

template <class F>
bool waitUntil(F&& done, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

struct Counting : cx::scheduler::CDPControllerMain {
    std::mutex m;
    QSet<QString> seen;
    std::atomic<qint64> records{0};
    void updateCDP(const QVariantMap& r) override {
        ++records;
        std::lock_guard<std::mutex> g(m);
        seen.insert(r.value("data").toMap().value("filePath").toString());
    }
    bool shouldExcludeHiddenFiles() override { return false; }
    QStringList backupSetArray() override { return {world().tree}; }
    qsizetype distinct() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};

void BM_WatcherStorm(benchmark::State& state) {
    World& w = world();
    state.counters["load"] = loadAverage();
    double rate = 0, lost = 0, records = 0;
    for (auto _ : state) {
        Counting main;
        cx::scheduler::CDPController watcher("bench", me(), "Online", true);
        watcher.setMainController(&main);
        watcher.setBackupSetPath(w.setFile);
        watcher.startCDP();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the watcher's start delay
        QElapsedTimer t;
        t.start();
        w.storm();
        waitUntil([&] { return main.distinct() >= kFiles; }, 60000);
        // Settle: the queue empties.
        qint64 before = -1;
        while (before != main.records.load()) {
            before = main.records.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const double secs = double(t.nsecsElapsed()) / 1e9 - 0.2;
        rate = double(kFiles) * kWritesPerFile / secs;
        records = double(main.records.load());
        lost = double(kFiles - main.distinct());
        watcher.stopCDP();
    }
    state.counters["writes_per_s"] = rate;
    state.counters["records"] = records;
    state.counters["lost"] = lost;
}

struct Host : cx::scheduler::CDPDriverHost {
    QString base;
    std::mutex m;
    std::atomic<qint64> coveredAtMs{0};
    QSet<QString> sent;
    QElapsedTimer* clock = nullptr;
    cx::scheduler::CDPPaths pathsFor(const QString&, const QString&) override {
        return {base + "/CDP.plist", base + "/CDPTemp.txt", world().setFile};
    }
    int accountKind(const QString&) override { return 0; }
    bool isOnlineBackupRunning(const QString&, const QString&) override { return false; }
    QList<cx::CaldrixScheduleItem> scheduleItems(const QString&) override { return {}; }
    std::optional<QString> checkAccount(const QString&, const QString&) override { return std::nullopt; }
    void writeLogsForCDPOperationSkip(const QString&, const QString&, const QString&) override {}
    // The storm's last written file, and when a request last held it.
    QString lastFile;
    std::atomic<qint64> lastFileSentMs{-1};
    void startCDPBackupOperationWithDetails(const QVariantMap& d) override {
        std::lock_guard<std::mutex> g(m);
        const qint64 now = clock->elapsed();
        const QStringList paths = d.value("zebCDPBackupSet").toStringList();
        for (const QString& p : paths) sent.insert(p);
        if (sent.size() >= kFiles && !coveredAtMs) coveredAtMs = now;
        if (paths.contains(lastFile)) lastFileSentMs = now;
    }
    void forwardToEnumerator(const QString&, const QString&, const QVariantMap&) override {}
    bool shouldExcludeHiddenFiles(const QString&, const QString&) override { return false; }
};

// The whole way with the driver's own settings (real clock, "Frequency" 1: a
// 30-s timer that does not fire during the storm): writes absorbed per second
// until every changed file waits in the driver's change list.
void BM_DriverStorm(benchmark::State& state) {
    World& w = world();
    state.counters["load"] = loadAverage();
    double rate = 0, lost = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        Host host;
        host.base = dir.path();
        cx::platform::Plist::writeFile(host.base + "/CDP.plist", QVariantMap{{"Enabled", "1"}, {"Frequency", 1}});
        QElapsedTimer clock;
        clock.start();
        host.clock = &clock;
        cx::scheduler::CaldrixZebCDPBackupController driver(host);
        driver.initializeCDPControllerForUser("bench", me());
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the watcher's start delay
        QElapsedTimer t;
        t.start();
        w.storm();
        waitUntil([&] { return driver.pendingChanges().size() >= kFiles; }, 60000);
        driver.drainWatcher();
        rate = double(kFiles) * kWritesPerFile / (double(t.nsecsElapsed()) / 1e9);
        lost = double(kFiles - driver.pendingChanges().size());
        driver.stopCDPController();
    }
    state.counters["writes_per_s"] = rate;
    state.counters["lost"] = lost;
}

void BM_DriverLatency(benchmark::State& state) {
    World& w = world();
    state.counters["load"] = loadAverage();
    cx::platform::FakeClock clock(QDateTime::currentDateTime(), 300);
    cx::platform::Clock::setInstance(&clock);
    double latency = 0, lost = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        Host host;
        host.base = dir.path();
        cx::platform::Plist::writeFile(host.base + "/CDP.plist", QVariantMap{{"Enabled", "1"}, {"Frequency", 1}});
        QElapsedTimer t;
        t.start();
        host.clock = &t;
        host.lastFile = w.files.last();
        cx::scheduler::CaldrixZebCDPBackupController driver(host);
        driver.initializeCDPControllerForUser("bench", me());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        w.storm();
        const qint64 lastWrite = t.elapsed();
        // From the last write to the request that holds the file it changed (the
        // write ends a moment before the storm is seen to end: 50 ms of slack).
        const bool sent = waitUntil([&] { return host.lastFileSentMs.load() >= lastWrite - 50; }, 60000);
        latency = sent ? double(host.lastFileSentMs.load() - lastWrite) : -1;
        {
            std::lock_guard<std::mutex> g(host.m);
            lost = double(kFiles - host.sent.size());
        }
        driver.stopCDPController();
    }
    cx::platform::Clock::setInstance(nullptr);
    state.counters["latency_ms"] = latency;
    state.counters["lost"] = lost;
}

void BM_InotifywaitStorm(benchmark::State& state) {
    World& w = world();
    state.counters["load"] = loadAverage();
    double rate = 0, events = 0;
    for (auto _ : state) {
        QProcess peer;
        peer.start("inotifywait", {"-m", "-r", "-q", "-e", "modify", "--format", "%w%f", w.tree});
        if (!peer.waitForStarted(5000)) {
            state.SkipWithError("inotifywait did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // its recursive watches
        QElapsedTimer t;
        t.start();
        std::thread storm([&] { w.storm(); });
        qint64 lines = 0, before = -1;
        QByteArray pending;
        auto drain = [&] {
            peer.waitForReadyRead(200);
            pending += peer.readAllStandardOutput();
            const qsizetype last = pending.lastIndexOf('\n');
            if (last >= 0) {
                lines += pending.left(last + 1).count('\n');
                pending.remove(0, last + 1);
            }
        };
        while (lines < qint64(kFiles) * kWritesPerFile && t.elapsed() < 60000) drain();
        storm.join();
        while (before != lines) {
            before = lines;
            drain();
        }
        rate = double(kFiles) * kWritesPerFile / (double(t.nsecsElapsed()) / 1e9 - 0.2);
        events = double(lines);
        peer.kill();
        peer.waitForFinished(5000);
    }
    state.counters["writes_per_s"] = rate;
    state.counters["records"] = events;
}

BENCHMARK(BM_WatcherStorm)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InotifywaitStorm)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverStorm)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverLatency)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
