// Online restore through the running daemon (request over the application's
// link, server listing, stand-in utility, files written into the user's home)
// beside `restic restore` of the same data from a local repository. Two sets:
// many small files, and one large file. The backups are set-up and untimed;
// each timed run restores into a new, empty folder. Whole runs, wall clock.
//
//   CX_BENCH_FILES=N      small files (default 10000, 1000 per folder)
//   CX_BENCH_BIG_MIB=N    size of the large file in MiB (default 1024)
//   CX_BENCH_RUNS=N       timed restores of each kind, each reported (default 1)
//   CX_BENCH_PACING=defaults|zero  one pacing setting only (default both)
//
// Pacing: everything runs with the defaults a user has (no pacing plist) and
// with the walk's and the database road's pauses 0. The set-up backups are
// timed and checked in both (a full one with the defaults, then an unchanged
// one in each setting: files sent, in sync, failed); the restores run in each
// setting in turn.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/Pacing.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "bench/SmallFiles.h"

using cx::test::FrameClient;
using cx::test::Sandbox;
using cx::bench::envInt;
using cx::bench::writeSmallFiles;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";

QString loadAverage() {
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().split(' ').value(0)) : QString("?");
}

struct Tree {
    QString path;    // on this machine
    QString server;  // the same folder as the server lists it
    qint64 files = 0, bytes = 0;
};

struct World {
    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString home, restic, resticRepo, resticCache, resticPassword;
    Tree small, big;
    int runs = 0;
    QString error;
};
World* g = nullptr;

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// One job as the application asks for it; the completion's data, or an empty object.
QJsonObject runJob(World& w, int type, int detailed, const QJsonObject& data = {}) {
    QJsonObject req{{"actionType", 0},        {"operationStartType", 0}, {"userName", kUser},
                    {"profileName", kProfile}, {"operationType", type},   {"operationDetailedType", detailed},
                    {"serverType", 0}};
    if (!data.isEmpty()) req.insert("operationData", data);
    if (!w.app->send("clientCoreOperation", req)) return {};
    while (auto f = w.app->waitFor("operationProgress", 3600 * 1000))
        if (f->object.value("progressType").toInt() == 6) return f->object.value("operationData").toObject();
    return {};
}

qint64 stat(const QJsonObject& done, const char* key) {
    return done.value("statsData").toObject().value(QLatin1StringView(key)).toInteger(-1);
}

bool runRestic(World& w, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(w.restic, QStringList{"--repo", w.resticRepo, "--password-file", w.resticPassword, "--cache-dir",
                                  w.resticCache, "--quiet"} + args);
    if (!p.waitForFinished(3600 * 1000)) return false;
    const QString text = QString::fromUtf8(p.readAll());
    if (out) *out = text;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Pseudo-random bytes, so neither side gains from compression or deduplication.
bool writeBigTree(World& w, Tree& t, qint64 mib) {
    QDir().mkpath(t.path);
    QFile f(t.path + "/large.bin");
    if (!f.open(QIODevice::WriteOnly)) return w.error = "cannot write " + f.fileName(), false;
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (qint64 m = 0; m < mib; ++m) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (f.write(reinterpret_cast<const char*>(block.data()), 1 << 20) != 1 << 20)
            return w.error = "short write " + f.fileName(), false;
    }
    t.files = 1;
    t.bytes = mib << 20;
    return true;
}

bool makeWorld(World& w) {
    w.runs = envInt("CX_BENCH_RUNS", 1);
    Sandbox::Options options;
    options.daemonProgram = QDir(QCoreApplication::applicationDirPath()).filePath("../bin/CaldrixDaemon");
    w.box = std::make_unique<Sandbox>(options);
    if (!w.box->isValid()) return w.error = w.box->error(), false;
    w.account.user = kUser;
    w.account.profile = kProfile;
    w.account.files = 0;
    if (!w.account.install(*w.box, &w.error)) return false;
    const auto alice = w.box->user(kProfile);
    w.home = alice->home;
    w.small.path = w.home + "/Small Files";
    w.big.path = w.home + "/Large File";
    w.small.files = envInt("CX_BENCH_FILES", 10000);
    w.small.bytes = writeSmallFiles(w.small.path, w.small.files, &w.error);
    if (w.small.bytes < 0) return false;
    if (!writeBigTree(w, w.big, envInt("CX_BENCH_BIG_MIB", 1024))) return false;
    for (const QString& t : {w.small.path, w.big.path})
        QProcess::execute("chown", {"-R", QStringLiteral("%1:%2").arg(alice->uid).arg(alice->gid), t});
    const QString accountDir = w.home + "/.local/share/caldrix/" + kUser;
    cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{w.small.path, w.big.path});
    const QString pacing = w.box->tablePath("FileEnumerationSettings");
    if (!w.box->startDaemon()) return w.error = w.box->error(), false;
    if (!w.box->waitForTrace("End of awakeFromNib : Daemon", 30000)) return w.error = "daemon did not start", false;
    w.app = w.box->application(kProfile, kUser, kProfile);
    if (!w.app) return w.error = "no application link", false;

    std::fprintf(stderr, "Backing up through the daemon...\n");
    const qint64 all = w.small.files + w.big.files;
    // The full backup with the first setting, then an unchanged one in each.
    const QList<cx::bench::Pacing> modes = cx::bench::pacingModes();
    for (int i = 0; i <= modes.size(); ++i) {
        const cx::bench::Pacing m = modes[std::max(0, i - 1)];
        if (!cx::bench::applyPacing(pacing, m, &w.error)) return false;
        QElapsedTimer t;
        t.start();
        const QJsonObject done = runJob(w, 0, 0);
        const QString problem = i == 0 ? cx::bench::backupCountsProblem(done, all, 0) : cx::bench::backupCountsProblem(done, 0, all);
        if (!problem.isEmpty()) return w.error = "backup: " + problem, false;
        std::printf("set-up backup (%s, %s): %.2f s, load average %s\n", i == 0 ? "full" : "unchanged",
                    cx::bench::pacingName(m), t.nsecsElapsed() / 1e9, qPrintable(loadAverage()));
    }
    w.small.server = w.account.serverFolder(w.small.path);
    w.big.server = w.account.serverFolder(w.big.path);
    if (w.small.server.isEmpty() || w.big.server.isEmpty()) return w.error = "the server does not list the trees", false;

    w.restic = QStandardPaths::findExecutable("restic");
    if (!w.restic.isEmpty()) {
        std::fprintf(stderr, "Backing up with restic...\n");
        w.resticRepo = w.box->path("restic-repo");
        w.resticCache = w.box->path("restic-cache");
        w.resticPassword = w.box->path("restic-pw");
        QFile pw(w.resticPassword);
        pw.open(QIODevice::WriteOnly);
        pw.write("bench-only-password\n");
        pw.close();
        QString out;
        // One snapshot per tree, so each restore picks its own with --path.
        if (!runRestic(w, {"init"}, &out) || !runRestic(w, {"backup", w.small.path}, &out) ||
            !runRestic(w, {"backup", w.big.path}, &out))
            return w.error = "restic set-up failed: " + out, false;
    }
    return true;
}

// Files and bytes below `root`.
QPair<qint64, qint64> countTree(const QString& root) {
    qint64 files = 0, bytes = 0;
    for (QDirIterator i(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); i.hasNext();) {
        i.next();
        ++files;
        bytes += i.fileInfo().size();
    }
    return {files, bytes};
}

bool checkCopy(benchmark::State& state, const Tree& t, const QString& target) {
    const auto [files, bytes] = countTree(target);
    if (files == t.files && bytes == t.bytes) return true;
    state.SkipWithError(QStringLiteral("restored %1 files, %2 bytes; expected %3, %4 in %5")
                            .arg(files).arg(bytes).arg(t.files).arg(t.bytes).arg(target)
                            .toStdString().c_str());
    return false;
}

void report(benchmark::State& state, double seconds, const Tree& t) {
    state.SetIterationTime(seconds);
    state.counters["files"] = double(t.files);
    state.counters["files/s"] = benchmark::Counter(double(t.files), benchmark::Counter::kIsRate);
    state.counters["MiB/s"] = benchmark::Counter(double(t.bytes) / (1 << 20), benchmark::Counter::kIsRate);
}

int serial = 0;

// An empty folder in the user's home, owned by the user, for one restore.
QString freshTarget(const char* who) {
    const QString dir = QStringLiteral("%1/Restore %2 %3").arg(g->home, who).arg(++serial);
    QDir().mkpath(dir);
    const auto alice = g->box->user(kProfile);
    ::chown(QFile::encodeName(dir).constData(), alice->uid, alice->gid);
    return dir;
}

void daemonRestore(benchmark::State& state, const Tree& t) {
    for (auto _ : state) {
        const QString target = freshTarget("daemon");
        const QJsonObject data{{"restoreLocation", target},
                               {"restoreSetDictionary", QJsonObject{{t.server, "Folder"}}},
                               {"restoreSetSize", QJsonArray{QJsonObject{{"FileName", t.server}, {"FileType", "Folder"}, {"fileSize", 0}}}}};
        QElapsedTimer timer;
        timer.start();
        const QJsonObject done = runJob(*g, 2, 2, data);
        const double s = timer.nsecsElapsed() / 1e9;
        if (done.value("completionStatus").toInt(-1) != 0 || stat(done, "fileCountFailureForEngine") != 0 ||
            stat(done, "fileCountSuccessForEngine") + stat(done, "fileCountSyncForEngine") != t.files) {
            state.SkipWithError(("restore did not complete: " + compact(done)).toStdString().c_str());
            return;
        }
        if (!checkCopy(state, t, target)) return;
        report(state, s, t);
        state.PauseTiming();
        QDir(target).removeRecursively();
        state.ResumeTiming();
    }
}

void resticRestore(benchmark::State& state, const Tree& t) {
    if (g->restic.isEmpty()) {
        state.SkipWithError("restic not installed (apt-get install restic)");
        return;
    }
    for (auto _ : state) {
        const QString target = freshTarget("restic");
        QElapsedTimer timer;
        timer.start();
        QString out;
        const bool ok = runRestic(*g, {"restore", "latest", "--path", t.path, "--target", target}, &out);
        const double s = timer.nsecsElapsed() / 1e9;
        if (!ok) {
            state.SkipWithError(("restic restore failed: " + out).toStdString().c_str());
            return;
        }
        if (!checkCopy(state, t, target)) return;
        report(state, s, t);
        state.PauseTiming();
        QDir(target).removeRecursively();
        state.ResumeTiming();
    }
}

void BM_DaemonSmall(benchmark::State& s) { daemonRestore(s, g->small); }
void BM_ResticSmall(benchmark::State& s) { resticRestore(s, g->small); }
void BM_DaemonLarge(benchmark::State& s) { daemonRestore(s, g->big); }
void BM_ResticLarge(benchmark::State& s) { resticRestore(s, g->big); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The daemon runs as root only; run the benchmark as root.\n");
        return 1;
    }
    World w;
    g = &w;
    std::fprintf(stderr, "Setting up %d small files, a %d MiB file and the daemon...\n", envInt("CX_BENCH_FILES", 10000),
                 envInt("CX_BENCH_BIG_MIB", 1024));
    if (!makeWorld(w)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(w.error));
        if (w.box) std::fprintf(stderr, "%s\n", qPrintable(w.box->daemonTrace().right(3000)));
        return 1;
    }
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> runs[] = {{"DaemonRestore/small_files", BM_DaemonSmall}, {"Restic/small_files", BM_ResticSmall},
                                               {"DaemonRestore/large_file", BM_DaemonLarge}, {"Restic/large_file", BM_ResticLarge}};
    const QString pacing = w.box->tablePath("FileEnumerationSettings");
    for (cx::bench::Pacing m : cx::bench::pacingModes())
        for (const auto& [name, fn] : runs)
            benchmark::RegisterBenchmark((std::string(name) + "/" + cx::bench::pacingTag(m)).c_str(),
                                         [m, pacing, fn = fn](benchmark::State& st) {
                                             QString error;
                                             if (!cx::bench::applyPacing(pacing, m, &error)) {
                                                 st.SkipWithError(qPrintable(error));
                                                 return;
                                             }
                                             st.counters["load1"] = loadAverage().toDouble();
                                             fn(st);
                                         })
                ->Iterations(1)->Repetitions(w.runs)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) std::fprintf(stderr, "sandbox kept: %s\n", qPrintable(w.box->root()));
    w.app.reset();
    w.box->stopDaemon();
    return 0;
}
