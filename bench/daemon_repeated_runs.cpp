// A full online backup of many small files through the running daemon beside
// `restic backup` of the same tree, then the daemon's resident size after each
// of ten unchanged backups (does memory come back after a job, or does every
// run leave some behind?).
//
// Each run is checked: status 0; the full run sends every file, the unchanged
// runs send none and find every file in sync; no run counts a failed file.
// The daemon's VmRSS and RssAnon are read from /proc/<pid>/status one second
// after each completion frame (the job's memory is handed back once its
// controller is released, off the job's own threads).
//
//   CX_BENCH_FILES=N          files in the tree (default 100000, 1000 per folder)
//   CX_BENCH_RUNS=N           unchanged runs after the full one (default 10)
//   CX_BENCH_PACING=defaults|zero  one setting only; by default both, each with a
//                             daemon and tree of its own: the defaults a user has (no
//                             pacing plist) and the walk's and database road's pauses 0
//   CX_BENCH_PACED=1          the defaults only (as CX_BENCH_PACING=defaults)
//   CX_BENCH_FOUR_ENGINES=1   the account's "UploadMultipleFileChunksKey" on (4 engines)
// Needs root (the daemon runs as root only).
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
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/Pacing.h"
#include "bench/SmallFiles.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::bench::envInt;
using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";

struct Memory {
    qint64 rssKiB = 0, anonKiB = 0, hwmKiB = 0;
};

bool readStatus(qint64 pid, Memory* out) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        auto value = [&](const char* key, qint64* v) {
            if (line.startsWith(key)) *v = line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
        };
        value("VmRSS:", &out->rssKiB);
        value("RssAnon:", &out->anonKiB);
        value("VmHWM:", &out->hwmKiB);
    }
    return out->rssKiB > 0;
}

double mib(qint64 kib) { return kib / 1024.0; }

double loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

struct World {
    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString tree;
    qint64 bytes = 0;
    int files = 0;
    QString error;
};

bool makeWorld(World& w, cx::bench::Pacing pacing, bool fourEngines) {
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
    w.bytes = cx::bench::writeSmallFiles(w.tree, w.files, &w.error);
    if (w.bytes < 0) return false;
    QProcess::execute("chown", {"-R", QStringLiteral("%1:%2").arg(alice->uid).arg(alice->gid), w.tree});
    const QString accountDir = alice->home + "/.local/share/caldrix/" + kUser;
    if (!cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{w.tree}))
        return w.error = "cannot write the backup set", false;
    if (!cx::bench::applyPacing(w.box->tablePath("FileEnumerationSettings"), pacing, &w.error)) return false;
    if (fourEngines) {
        const QString defaults = alice->home + "/.config/caldrix/UserDefaults.plist";
        QDir().mkpath(QFileInfo(defaults).absolutePath());
        if (!cx::platform::Plist::writeFile(defaults,
                                            QVariantMap{{kUser, QVariantMap{{"UploadMultipleFileChunksKey", true}}}}))
            return w.error = "cannot write the application defaults", false;
    }
    if (!w.box->startDaemon()) return w.error = w.box->error(), false;
    if (!w.box->waitForTrace("End of awakeFromNib : Daemon", 30000)) return w.error = "daemon did not start", false;
    w.app = w.box->application(kProfile, kUser, kProfile);
    if (!w.app) return w.error = "no application link", false;
    return true;
}

struct Run {
    double seconds = -1;
    qint64 sent = 0, inSync = 0, failed = 0;
    Memory after;
};

// One online backup from the request to its completion frame, counts checked.
Run backup(World& w, bool full) {
    Run r;
    const QJsonObject req{{"actionType", 0},    {"operationStartType", 0},    {"userName", kUser}, {"profileName", kProfile},
                          {"operationType", 0}, {"operationDetailedType", 0}, {"serverType", 0}};
    QElapsedTimer t;
    t.start();
    if (!w.app->send("clientCoreOperation", req)) return w.error = "cannot send the request", r;
    QJsonObject done;
    while (t.elapsed() < 3600 * 1000) {
        auto f = w.app->waitFor("operationProgress", 1000);
        if (f && f->object.value("progressType").toInt() == 6) {
            done = f->object.value("operationData").toObject();
            break;
        }
    }
    const double s = t.nsecsElapsed() / 1e9;
    const QJsonObject stats = done.value("statsData").toObject();
    r.sent = stats.value("fileCountSuccessForEngine").toInteger();
    r.inSync = stats.value("fileCountSyncForEngine").toInteger();
    r.failed = stats.value("fileCountFailureForEngine").toInteger();
    if (done.value("completionStatus").toInt(-1) != 0)
        return w.error = "backup did not complete: " + QJsonDocument(done).toJson(QJsonDocument::Compact), r;
    const bool countsRight = r.failed == 0 && (full ? r.sent == w.files : r.sent == 0 && r.inSync == w.files);
    if (!countsRight) return w.error = "unexpected counts: " + QJsonDocument(stats).toJson(QJsonDocument::Compact), r;
    // The finished job is released on its own queue; its memory goes back then.
    QThread::msleep(1000);
    if (!readStatus(w.box->daemonPid(), &r.after)) return w.error = "the daemon ended", r;
    r.seconds = s;
    return r;
}

// `restic backup` of the tree into a fresh local repository (the backup command timed).
double resticBackup(World& w, QString* version) {
    const QString restic = QStandardPaths::findExecutable("restic");
    if (restic.isEmpty()) return w.error = "restic not installed (apt-get install restic)", -1;
    const QString repo = w.box->path("restic-repo"), cache = w.box->path("restic-cache"), pw = w.box->path("restic-pw");
    {
        QFile f(pw);
        if (!f.open(QIODevice::WriteOnly) || f.write("bench-only-password\n") < 0) return w.error = "cannot write " + pw, -1;
    }
    const QStringList common{"--repo", repo, "--password-file", pw, "--cache-dir", cache, "--quiet"};
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(restic, {"version"});
    p.waitForFinished();
    *version = QString::fromUtf8(p.readAll()).trimmed();
    p.start(restic, common + QStringList{"init"});
    if (!p.waitForFinished(600000) || p.exitCode() != 0) return w.error = "restic init failed: " + p.readAll(), -1;
    QElapsedTimer t;
    t.start();
    p.start(restic, common + QStringList{"backup", w.tree});
    const bool ended = p.waitForFinished(3600 * 1000);
    const double s = t.nsecsElapsed() / 1e9;
    if (!ended || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return w.error = "restic backup failed: " + QString::fromUtf8(p.readAll().left(500)), -1;
    return s;
}

// One setting: a daemon and tree of its own, the full backup beside restic,
// then the unchanged runs with the daemon's memory after each.
int runSetting(cx::bench::Pacing pacing, bool four, int runs) {
    World w;
    if (!makeWorld(w, pacing, four)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(w.error));
        return 1;
    }
    Memory start;
    readStatus(w.box->daemonPid(), &start);
    std::printf("\n%s: %d files, %lld bytes; %s\n", cx::bench::pacingName(pacing), w.files, qlonglong(w.bytes),
                four ? "UploadMultipleFileChunksKey on (4 engines)" : "2 engines");
    std::printf("| run | tool | wall s | load avg 1 min | sent | in sync | failed | daemon VmRSS MiB | RssAnon MiB |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| before | daemon | | %.1f | | | | %.1f | %.1f |\n", loadAverage(), mib(start.rssKiB), mib(start.anonKiB));
    double load = loadAverage();
    const Run full = backup(w, true);
    if (full.seconds < 0) {
        std::fprintf(stderr, "full backup failed: %s\n", qPrintable(w.error));
        return 1;
    }
    std::printf("| full | daemon | %.2f | %.1f | %lld | %lld | %lld | %.1f | %.1f |\n", full.seconds, load,
                qlonglong(full.sent), qlonglong(full.inSync), qlonglong(full.failed), mib(full.after.rssKiB),
                mib(full.after.anonKiB));
    QString version;
    load = loadAverage();
    const double restic = resticBackup(w, &version);
    if (restic >= 0)
        std::printf("| full | %s | %.2f | %.1f | | | | | |\n", qPrintable(version.section(' ', 0, 1)), restic, load);
    else
        std::fprintf(stderr, "restic: %s\n", qPrintable(w.error));
    std::vector<Run> unchanged;
    for (int i = 0; i < runs; ++i) {
        load = loadAverage();
        const Run u = backup(w, false);
        if (u.seconds < 0) {
            std::fprintf(stderr, "unchanged run %d failed: %s\n", i + 1, qPrintable(w.error));
            return 1;
        }
        unchanged.push_back(u);
        std::printf("| unchanged %d | daemon | %.2f | %.1f | %lld | %lld | %lld | %.1f | %.1f |\n", i + 1, u.seconds, load,
                    qlonglong(u.sent), qlonglong(u.inSync), qlonglong(u.failed), mib(u.after.rssKiB),
                    mib(u.after.anonKiB));
    }
    if (restic > 0)
        std::printf("%s, full: daemon / restic = %.2f (goal at most 1.5)\n", cx::bench::pacingName(pacing),
                    full.seconds / restic);
    if (!unchanged.empty()) {
        const double first = mib(unchanged.front().after.rssKiB), last = mib(unchanged.back().after.rssKiB);
        std::printf("VmRSS after unchanged run 1: %.1f MiB, after run %d: %.1f MiB, growth %+.1f %% (goal within 20 %%)\n",
                    first, runs, last, (last / first - 1) * 100);
    }
    w.app.reset();
    w.box->stopDaemon();
    // restic leaves its repository read-only; the sandbox's removal needs it writable.
    QProcess::execute("chmod", {"-R", "u+w", w.box->path("restic-repo")});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The daemon runs as root only; run the benchmark as root.\n");
        return 1;
    }
    const bool four = qEnvironmentVariableIsSet("CX_BENCH_FOUR_ENGINES");
    const int runs = envInt("CX_BENCH_RUNS", 10);
    const QList<cx::bench::Pacing> modes = cx::bench::pacingModes();
    // Every pause the plist does not set lasts as long as a user's does.
    qunsetenv("CALDRIX_CLOCK_DIVISOR");
    for (cx::bench::Pacing pacing : modes)
        if (runSetting(pacing, four, runs) != 0) return 1;
    return 0;
}
