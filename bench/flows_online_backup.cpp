// Online backup of a large tree through the running daemon (walk into the
// backup-set database, database road, stand-in utility), first in full and
// then with nothing changed, beside `restic backup` of the same tree to a
// local repository. Whole runs, wall clock; one sandbox for everything.
//
//   CX_BENCH_FILES=N          files in the tree (default 100000, 1000 per folder)
//   CX_BENCH_INCREMENTAL=N    timed incremental runs of each tool (default 3)
//   CX_BENCH_PACED=1          keep the default walk and database-road pauses
//   CX_BENCH_FOUR_ENGINES=1   the account's "upload multiple file chunks" setting on (4 engines, not 2)
#include <benchmark/benchmark.h>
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
#include <QStandardPaths>
#include <cstdio>
#include <memory>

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

struct World {
    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString tree, restic, resticRepo, resticCache, resticPassword;
    int files = 0;
    QString error;
};
World* g = nullptr;

bool makeWorld(World& w) {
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
    w.tree = alice->home + "/Bench Tree";
    if (writeSmallFiles(w.tree, w.files, &w.error) < 0) return false;
    QProcess::execute("chown", {"-R", QStringLiteral("%1:%2").arg(alice->uid).arg(alice->gid), w.tree});
    const QString accountDir = alice->home + "/.local/share/caldrix/" + kUser;
    cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{w.tree});
    if (!qEnvironmentVariableIsSet("CX_BENCH_PACED")) {
        const QString pacing = w.box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        cx::platform::Plist::writeFile(pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                                           {"dbemptypagedelay", 0.0}, {"dbfulllistdelay", 0.0}});
    }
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
        w.resticRepo = w.box->path("restic-repo");
        w.resticCache = w.box->path("restic-cache");
        w.resticPassword = w.box->path("restic-pw");
        QFile pw(w.resticPassword);
        pw.open(QIODevice::WriteOnly);
        pw.write("bench-only-password\n");
    }
    return true;
}

// One backup through the daemon; the completion's data, or an empty object.
QJsonObject daemonBackup(World& w) {
    const QJsonObject req{{"actionType", 0},   {"operationStartType", 0},    {"userName", kUser}, {"profileName", kProfile},
                          {"operationType", 0}, {"operationDetailedType", 0}, {"serverType", 0}};
    if (!w.app->send("clientCoreOperation", req)) return {};
    while (auto f = w.app->waitFor("operationProgress", 3600 * 1000))
        if (f->object.value("progressType").toInt() == 6) return f->object.value("operationData").toObject();
    return {};
}

bool runRestic(World& w, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(w.restic, QStringList{"--repo", w.resticRepo, "--password-file", w.resticPassword, "--cache-dir",
                                  w.resticCache, "--quiet"} + args);
    if (!p.waitForFinished(3600 * 1000)) return false;
    if (out) *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void report(benchmark::State& state, double seconds, qint64 files) {
    state.SetIterationTime(seconds);
    state.counters["files"] = double(files);
    state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}

void daemonRun(benchmark::State& state, bool full) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QJsonObject done = daemonBackup(*g);
        const double s = t.nsecsElapsed() / 1e9;
        const QJsonObject stats = done.value("statsData").toObject();
        if (done.value("completionStatus").toInt(-1) != 0) {
            state.SkipWithError(("backup did not complete: " + QJsonDocument(done).toJson(QJsonDocument::Compact))
                                    .toStdString()
                                    .c_str());
            return;
        }
        const qint64 sent = stats.value("fileCountSuccessForEngine").toInteger();
        const qint64 inSync = stats.value("fileCountSyncForEngine").toInteger();
        if ((full && sent != g->files) || (!full && (sent != 0 || inSync != g->files))) {
            state.SkipWithError(("unexpected counts: " + QJsonDocument(stats).toJson(QJsonDocument::Compact)).toStdString().c_str());
            return;
        }
        report(state, s, g->files);
        state.counters["sent"] = double(sent);
    }
}

void BM_DaemonOnlineFull(benchmark::State& state) { daemonRun(state, true); }
void BM_DaemonOnlineIncremental(benchmark::State& state) { daemonRun(state, false); }

void resticRun(benchmark::State& state, bool full) {
    if (g->restic.isEmpty()) {
        state.SkipWithError("restic not installed (apt-get install restic)");
        return;
    }
    if (full && !runRestic(*g, {"init"})) {
        state.SkipWithError("restic init failed");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        QString out;
        const bool ok = runRestic(*g, {"backup", g->tree}, &out);
        const double s = t.nsecsElapsed() / 1e9;
        if (!ok) {
            state.SkipWithError(("restic backup failed: " + out).toStdString().c_str());
            return;
        }
        report(state, s, g->files);
    }
}

void BM_ResticFull(benchmark::State& state) { resticRun(state, true); }
void BM_ResticIncremental(benchmark::State& state) { resticRun(state, false); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The daemon runs as root only; run the benchmark as root.\n");
        return 1;
    }
    World w;
    g = &w;
    std::fprintf(stderr, "Setting up %d files and the daemon...\n", envInt("CX_BENCH_FILES", 100000));
    if (!makeWorld(w)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(w.error));
        return 1;
    }
    const int incremental = envInt("CX_BENCH_INCREMENTAL", 3);
    // Registration order is run order: each incremental run follows its full run.
    benchmark::RegisterBenchmark("DaemonOnline/full", BM_DaemonOnlineFull)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("DaemonOnline/incremental", BM_DaemonOnlineIncremental)
        ->Iterations(incremental)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Restic/full", BM_ResticFull)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Restic/incremental", BM_ResticIncremental)
        ->Iterations(incremental)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) std::fprintf(stderr, "sandbox kept: %s\n", qPrintable(w.box->root()));
    w.app.reset();
    w.box->stopDaemon();
    return 0;
}
