// Online backup of a large tree through the running daemon (walk into the
// backup-set database, database road, stand-in utility), first in full and
// then with nothing changed, beside `restic backup` of the same tree to a
// local repository, alternating the two. Whole runs, wall clock; one sandbox
// and one daemon for everything.
//
// Every setting runs twice: with the defaults a user has (no pacing plist) and
// with the walk's and the database road's pauses 0. Each setting backs up a
// tree of its own (so its first backup is a full one) into a restic repository
// of its own. Every backup's counts are checked (files sent, in sync, failed).
//
// Then the busy machine: a reader of another 1 GiB file (dd with O_DIRECT, so
// it reads the disk, not the page cache) alone, and again while the daemon
// backs up a third tree in full with the defaults; the share of its rate it
// keeps is reported. Every run also times restic at the daemon's background
// priority (nice 10, idle I/O class; a full run into a repository of its own),
// which shows what the machine's other load costs at that priority.
//
//   CX_BENCH_FILES=N          files in each tree (default 100000, 1000 per folder)
//   CX_BENCH_INCREMENTAL=N    unchanged runs of each tool per setting (default 3)
//   CX_BENCH_PACING=defaults|zero   one setting only (default both)
//   CX_BENCH_BUSY=0           leave out the busy-machine run
//   CX_BENCH_FOUR_ENGINES=1   the account's "upload multiple file chunks" setting on (4 engines, not 2)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench/Pacing.h"
#include "bench/SmallFiles.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::bench::envInt;
using cx::bench::Pacing;
using cx::bench::writeSmallFiles;
using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";

struct World {
    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString restic, resticPassword, accountDir, pacingPlist, ownerSpec;
    int files = 0;
    QString error;
};
World* g = nullptr;

// What the summary prints: every timed run per row name.
std::map<std::string, std::vector<double>> gTimes;
std::vector<std::string> gOrder;
void note(const std::string& row, double s) {
    if (!gTimes.count(row)) gOrder.push_back(row);
    gTimes[row].push_back(s);
}
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double loadAverage() {
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

QString treeFor(const QString& tag) { return g->box->user(kProfile)->home + "/Bench Tree " + tag; }

bool makeTree(World& w, const QString& tag) {
    const QString tree = treeFor(tag);
    if (writeSmallFiles(tree, w.files, &w.error) < 0) return false;
    QProcess::execute("chown", {"-R", w.ownerSpec, tree});
    return true;
}

bool makeWorld(World& w, const QList<Pacing>& modes, bool busy) {
    w.files = envInt("CX_BENCH_FILES", 100000);
    Sandbox::Options options;
    options.daemonProgram = QDir(QCoreApplication::applicationDirPath()).filePath("../bin/CaldrixDaemon");
    w.box = std::make_unique<Sandbox>(options);
    if (!w.box->isValid()) return w.error = w.box->error(), false;
    w.account.user = kUser;
    w.account.profile = kProfile;
    w.account.files = 0;
    if (!w.account.install(*w.box, &w.error)) return false;
    const auto alice = w.box->user(kProfile);
    w.ownerSpec = QStringLiteral("%1:%2").arg(alice->uid).arg(alice->gid);
    w.accountDir = alice->home + "/.local/share/caldrix/" + kUser;
    w.pacingPlist = w.box->tablePath("FileEnumerationSettings");
    for (Pacing m : modes)
        if (!makeTree(w, cx::bench::pacingTag(m))) return false;
    if (busy && !makeTree(w, "busy")) return false;
    if (qEnvironmentVariableIsSet("CX_BENCH_FOUR_ENGINES")) {
        const QString defaults = alice->home + "/.config/caldrix/UserDefaults.plist";
        QDir().mkpath(QFileInfo(defaults).absolutePath());
        cx::platform::Plist::writeFile(defaults, QVariantMap{{kUser, QVariantMap{{"UploadMultipleFileChunksKey", true}}}});
    }
    if (!w.box->startDaemon()) return w.error = w.box->error(), false;
    if (!w.box->waitForTrace("End of awakeFromNib : Daemon", 30000)) return w.error = "daemon did not start", false;
    w.app = w.box->application(kProfile, kUser, kProfile);
    if (!w.app) return w.error = "no application link", false;

    w.restic = QStandardPaths::findExecutable("restic");
    if (!w.restic.isEmpty()) {
        w.resticPassword = w.box->path("restic-pw");
        QFile pw(w.resticPassword);
        pw.open(QIODevice::WriteOnly);
        pw.write("bench-only-password\n");
    }
    return true;
}

// The setting and the tree the next backups use.
bool select(Pacing m, const QString& tag) {
    if (!cx::bench::applyPacing(g->pacingPlist, m, &g->error)) return false;
    if (!cx::platform::Plist::writeFile(g->accountDir + "/Backupset.plist", QVariantList{treeFor(tag)}))
        return g->error = "cannot write the backup set", false;
    return true;
}

bool sendBackupRequest(World& w) {
    const QJsonObject req{{"actionType", 0},   {"operationStartType", 0},    {"userName", kUser}, {"profileName", kProfile},
                          {"operationType", 0}, {"operationDetailedType", 0}, {"serverType", 0}};
    return w.app->send("clientCoreOperation", req);
}

// One backup through the daemon; the completion's data, or an empty object.
QJsonObject daemonBackup(World& w) {
    if (!sendBackupRequest(w)) return {};
    while (auto f = w.app->waitFor("operationProgress", 3600 * 1000))
        if (f->object.value("progressType").toInt() == 6) return f->object.value("operationData").toObject();
    return {};
}

// gentle: restic at the daemon's background priority (nice 10, idle I/O class).
bool runRestic(World& w, const QString& tag, const QStringList& args, QString* out = nullptr, bool gentle = false) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList prefix = gentle ? QStringList{"-n", "10", "ionice", "-c", "3", w.restic} : QStringList{};
    p.start(gentle ? QStringLiteral("nice") : w.restic, prefix + QStringList{"--repo", w.box->path("restic-repo-" + tag), "--password-file", w.resticPassword,
                                  "--cache-dir", w.box->path("restic-cache-" + tag), "--quiet"} + args);
    if (!p.waitForFinished(3600 * 1000)) return false;
    const QString text = QString::fromUtf8(p.readAll());
    if (out) *out = text;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Daemon then restic, each once; counts of the daemon's backup checked.
void BM_Backup(benchmark::State& state, Pacing m, bool full) {
    const QString tag = cx::bench::pacingTag(m);
    if (!select(m, tag)) {
        state.SkipWithError(qPrintable(g->error));
        return;
    }
    if (full && !g->restic.isEmpty() && !runRestic(*g, tag, {"init"})) {
        state.SkipWithError("restic init failed");
        return;
    }
    const std::string row = std::string(full ? "full" : "unchanged") + " | " + cx::bench::pacingName(m);
    for (auto _ : state) {
        const double load = loadAverage();
        QElapsedTimer t;
        t.start();
        const QJsonObject done = daemonBackup(*g);
        const double d = t.nsecsElapsed() / 1e9;
        const QString problem = full ? cx::bench::backupCountsProblem(done, g->files, 0) : cx::bench::backupCountsProblem(done, 0, g->files);
        if (!problem.isEmpty()) {
            state.SkipWithError(qPrintable(problem));
            return;
        }
        double r = -1;
        if (!g->restic.isEmpty()) {
            t.restart();
            QString out;
            if (!runRestic(*g, tag, {"backup", treeFor(tag)}, &out)) {
                state.SkipWithError(qPrintable("restic backup failed: " + out.left(300)));
                return;
            }
            r = t.nsecsElapsed() / 1e9;
            // The same at the daemon's priority: what the machine's load costs any tool
            // (a full one into a fresh repository of its own).
            const QString gentleTag = full ? tag + "-nice" : tag;
            if (full && !runRestic(*g, gentleTag, {"init"})) {
                state.SkipWithError("restic init failed");
                return;
            }
            {
                t.restart();
                if (!runRestic(*g, gentleTag, {"backup", treeFor(tag)}, &out, true)) {
                    state.SkipWithError(qPrintable("restic backup (nice) failed: " + out.left(300)));
                    return;
                }
                const double rn = t.nsecsElapsed() / 1e9;
                state.counters["restic_nice10_s"] = rn;
                note(row + " | restic at nice 10, idle I/O", rn);
            }
        }
        state.SetIterationTime(d);
        state.counters["daemon_s"] = d;
        state.counters["restic_s"] = r;
        state.counters["load1"] = load;
        note(row + " | daemon", d);
        if (r >= 0) note(row + " | restic", r);
        note(row + " | load", load);
    }
    state.counters["files"] = g->files;
}

// ---------------------------------------------------------------- busy machine

constexpr qint64 kBigBytes = qint64(1) << 30;

bool makeBigFile(const QString& path, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return *error = "cannot write " + path, false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator rnd(11);
    rnd.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 i = 0; i < kBigBytes / block.size(); ++i) {
        block[0] = char(i);
        block[1] = char(i >> 8);
        if (f.write(block) != block.size()) return *error = "cannot write " + path, false;
    }
    f.flush();
    ::fsync(f.handle());
    return true;
}

QStringList ddArgs(const QString& path) {
    return {"if=" + path, "of=/dev/null", "bs=1M", "iflag=direct", "status=none"};
}

// One read of the whole file alone: bytes per second, or -1.
double readAlone(const QString& path) {
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start("dd", ddArgs(path));
    if (!p.waitForFinished(600000) || p.exitCode() != 0) return -1;
    return kBigBytes / (t.nsecsElapsed() / 1e9);
}

void BM_BusyMachine(benchmark::State& state) {
    const QString big = g->box->path("reader-1GiB.bin");
    if (!QFileInfo::exists(big) && !makeBigFile(big, &g->error)) {
        state.SkipWithError(qPrintable(g->error));
        return;
    }
    if (!select(Pacing::Defaults, "busy")) {
        state.SkipWithError(qPrintable(g->error));
        return;
    }
    for (auto _ : state) {
        const double load = loadAverage();
        std::vector<double> alone;
        for (int i = 0; i < 2; ++i) alone.push_back(readAlone(big));
        // Reads while the daemon backs up the busy tree in full; only reads that
        // began and ended within the backup count.
        std::vector<double> during;
        QElapsedTimer t;
        t.start();
        if (!sendBackupRequest(*g)) {
            state.SkipWithError("cannot send the request");
            return;
        }
        QJsonObject done;
        auto reader = std::make_unique<QProcess>();
        QElapsedTimer readTimer;
        reader->start("dd", ddArgs(big));
        readTimer.start();
        while (done.isEmpty() && t.elapsed() < 3600 * 1000) {
            if (auto f = g->app->waitFor("operationProgress", 20))
                if (f->object.value("progressType").toInt() == 6) done = f->object.value("operationData").toObject();
            if (done.isEmpty() && reader->state() == QProcess::NotRunning) {
                if (reader->exitCode() == 0) during.push_back(kBigBytes / (readTimer.nsecsElapsed() / 1e9));
                reader->start("dd", ddArgs(big));
                readTimer.restart();
            }
        }
        const double backupS = t.nsecsElapsed() / 1e9;
        reader->kill();
        reader->waitForFinished();
        const QString problem = cx::bench::backupCountsProblem(done, g->files, 0);
        if (!problem.isEmpty()) {
            state.SkipWithError(qPrintable(problem));
            return;
        }
        alone.push_back(readAlone(big));
        if (during.empty() || std::count(alone.begin(), alone.end(), -1.0)) {
            state.SkipWithError("no complete read during the backup (or a read alone failed)");
            return;
        }
        const double a = median(alone), b = median(during);
        state.SetIterationTime(backupS);
        state.counters["alone_MBps"] = a / 1e6;
        state.counters["during_MBps"] = b / 1e6;
        state.counters["kept_pct"] = 100.0 * b / a;
        state.counters["reads_during"] = double(during.size());
        state.counters["load1"] = load;
        std::printf("\nbusy machine (defaults, full backup of %d files, %.1f s, load %.1f): reader alone %.0f MB/s "
                    "(median of %zu), during the backup %.0f MB/s (median of %zu reads): %.0f %% kept, goal >= 80 %%: %s\n",
                    g->files, backupS, load, a / 1e6, alone.size(), b / 1e6, during.size(), 100.0 * b / a,
                    b >= 0.8 * a ? "pass" : "FAIL");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The daemon runs as root only; run the benchmark as root.\n");
        return 1;
    }
    // The daemon inherits the environment: its pauses run on the real clock, as a user's do.
    qunsetenv("CALDRIX_CLOCK_DIVISOR");
    const QList<Pacing> modes = cx::bench::pacingModes();
    const bool busy = qEnvironmentVariable("CX_BENCH_BUSY") != QLatin1String("0");
    World w;
    g = &w;
    std::fprintf(stderr, "Setting up %d files per tree and the daemon...\n", envInt("CX_BENCH_FILES", 100000));
    if (!makeWorld(w, modes, busy)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(w.error));
        return 1;
    }
    if (w.restic.isEmpty()) std::fprintf(stderr, "restic not installed (apt-get install restic): its columns stay empty\n");
    const int incremental = envInt("CX_BENCH_INCREMENTAL", 3);
    // Registration order is run order: each setting's unchanged runs follow its full run.
    for (Pacing m : modes) {
        const std::string tag = cx::bench::pacingTag(m);
        benchmark::RegisterBenchmark(("OnlineBackup/" + tag + "/full").c_str(), BM_Backup, m, true)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("OnlineBackup/" + tag + "/unchanged").c_str(), BM_Backup, m, false)
            ->Iterations(incremental)->UseManualTime()->Unit(benchmark::kSecond);
    }
    if (busy)
        benchmark::RegisterBenchmark("BusyMachine/defaults/full", BM_BusyMachine)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%d files per tree; medians (s) of the runs of each row; single runs in brackets\n", w.files);
    std::printf("| run | setting | tool | median s | runs | load average (1 min) |\n|---|---|---|---|---|---|\n");
    for (const std::string& row : gOrder) {
        if (row.size() > 7 && row.compare(row.size() - 7, 7, " | load") == 0) continue;
        const std::string base = row.substr(0, row.rfind(" | "));
        QStringList singles;
        for (double s : gTimes[row]) singles << QString::number(s, 'f', 2);
        QStringList loads;
        for (double l : gTimes[base + " | load"]) loads << QString::number(l, 'f', 1);
        std::printf("| %s | %.2f | [%s] | %s |\n", row.c_str(), median(gTimes[row]), qPrintable(singles.join(", ")),
                    qPrintable(loads.join(", ")));
    }
    for (Pacing m : modes) {
        const std::string key = std::string("unchanged | ") + cx::bench::pacingName(m);
        const double d = median(gTimes[key + " | daemon"]), r = median(gTimes[key + " | restic"]);
        if (d > 0 && r > 0)
            std::printf("unchanged, %s: daemon / restic = %.2f (time)\n", cx::bench::pacingName(m), d / r);
    }
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) std::fprintf(stderr, "sandbox kept: %s\n", qPrintable(w.box->root()));
    w.app.reset();
    w.box->stopDaemon();
    return 0;
}
