// Memory of one online backup of many small files through the running daemon
// (walk into the backup-set database, database road, stand-in utility as the
// engines and the server), beside `restic backup` of the same tree to a local
// repository in the same run.
//
// The daemon's resident size is read from /proc/<pid>/status every 100 ms
// (VmRSS, RssAnon, VmHWM) beside the files done so far, taken from the
// progress frames ("dedupCompletedFiles"); restic's peak is the "Maximum
// resident set size" of `/usr/bin/time -v`. Both wall times run from the
// request (or the command's start) to the completion.
//
//   CX_BENCH_FILES=N        files in the tree (default 100000, 1000 per folder)
//   CX_BENCH_PACED=1        no pacing plist: the defaults a user has (the walk at
//                           background priority, the database road's pauses while
//                           the walk runs); without it the plist sets the pauses
//                           to 0. bench/daemon-memory.sh runs both.
//   CX_BENCH_SAMPLES=FILE   writes every sample as tab-separated lines
//   CX_BENCH_DAEMON=PATH    the program started as the daemon (default the build's)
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
#include <QRegularExpression>
#include <QStandardPaths>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/Pacing.h"
#include "bench/SmallFiles.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::bench::envInt;
using cx::bench::writeSmallFiles;
using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";

struct Sample {
    double s = 0;
    qint64 files = 0;
    qint64 rssKiB = 0, anonKiB = 0, hwmKiB = 0;
};

// VmRSS, RssAnon and VmHWM of a process, in KiB; false once it is gone.
bool readStatus(qint64 pid, Sample* out) {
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

struct World {
    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString tree;
    qint64 bytes = 0;
    int files = 0;
    QString error;
};

bool makeWorld(World& w, bool paced) {
    w.files = envInt("CX_BENCH_FILES", 100000);
    Sandbox::Options options;
    options.daemonProgram = qEnvironmentVariableIsSet("CX_BENCH_DAEMON")
                                ? qEnvironmentVariable("CX_BENCH_DAEMON")
                                : QDir(QCoreApplication::applicationDirPath()).filePath("../bin/CaldrixDaemon");
    w.box = std::make_unique<Sandbox>(options);
    if (!w.box->isValid()) return w.error = w.box->error(), false;
    w.account.user = kUser;
    w.account.profile = kProfile;
    w.account.files = 0;
    if (!w.account.install(*w.box, &w.error)) return false;
    const auto alice = w.box->user(kProfile);
    w.tree = alice->home + "/Bench Tree";
    w.bytes = writeSmallFiles(w.tree, w.files, &w.error);
    if (w.bytes < 0) return false;
    QProcess::execute("chown", {"-R", QStringLiteral("%1:%2").arg(alice->uid).arg(alice->gid), w.tree});
    const QString accountDir = alice->home + "/.local/share/caldrix/" + kUser;
    if (!cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{w.tree}))
        return w.error = "cannot write the backup set", false;
    if (!cx::bench::applyPacing(w.box->tablePath("FileEnumerationSettings"),
                                paced ? cx::bench::Pacing::Defaults : cx::bench::Pacing::Zero, &w.error))
        return false;
    if (!w.box->startDaemon()) return w.error = w.box->error(), false;
    if (!w.box->waitForTrace("End of awakeFromNib : Daemon", 30000)) return w.error = "daemon did not start", false;
    w.app = w.box->application(kProfile, kUser, kProfile);
    if (!w.app) return w.error = "no application link", false;
    return true;
}

struct DaemonRun {
    double seconds = -1;
    std::vector<Sample> samples;
    Sample before, after;
};

// One online backup, sampled every 100 ms until its completion frame.
DaemonRun daemonBackup(World& w) {
    DaemonRun run;
    const qint64 pid = w.box->daemonPid();
    if (!readStatus(pid, &run.before)) return w.error = "no daemon process to sample", run;
    const QJsonObject req{{"actionType", 0},    {"operationStartType", 0},    {"userName", kUser}, {"profileName", kProfile},
                          {"operationType", 0}, {"operationDetailedType", 0}, {"serverType", 0}};
    QElapsedTimer t;
    t.start();
    if (!w.app->send("clientCoreOperation", req)) return w.error = "cannot send the request", run;
    qint64 files = 0, nextSampleNs = 0;
    QJsonObject done;
    while (t.elapsed() < 3600 * 1000) {
        if (t.nsecsElapsed() >= nextSampleNs) {
            Sample s;
            s.s = t.nsecsElapsed() / 1e9;
            s.files = files;
            if (!readStatus(pid, &s)) return w.error = "the daemon ended during the backup", run;
            run.samples.push_back(s);
            nextSampleNs += 100'000'000;
        }
        auto f = w.app->waitFor("operationProgress", 10);
        if (!f) continue;
        const QJsonObject data = f->object.value("operationData").toObject();
        if (f->object.value("progressType").toInt() == 6) {
            done = data;
            break;
        }
        const QJsonValue completed = data.value("progressData").toObject().value("dedupCompletedFiles");
        if (!completed.isUndefined()) files = std::max(files, completed.toVariant().toLongLong());
    }
    run.seconds = t.nsecsElapsed() / 1e9;
    readStatus(pid, &run.after);
    run.after.s = run.seconds;
    const QJsonObject stats = done.value("statsData").toObject();
    run.after.files = stats.value("fileCountSuccessForEngine").toInteger();
    // Every file sent, none in sync (a fresh account), none failed.
    if (const QString problem = cx::bench::backupCountsProblem(done, w.files, 0); !problem.isEmpty()) {
        w.error = problem;
        run.seconds = -1;
    }
    return run;
}

struct ResticRun {
    double seconds = -1;
    qint64 peakKiB = 0;
    QString version;
};

// `restic backup` of the tree into a fresh local repository; the timed part is
// the backup only, under /usr/bin/time -v.
ResticRun resticBackup(World& w) {
    ResticRun r;
    const QString restic = QStandardPaths::findExecutable("restic");
    if (restic.isEmpty()) return w.error = "restic not installed (apt-get install restic)", r;
    if (!QFileInfo::exists("/usr/bin/time")) return w.error = "/usr/bin/time missing (apt-get install time)", r;
    const QString repo = w.box->path("restic-repo"), cache = w.box->path("restic-cache"), pw = w.box->path("restic-pw");
    {
        QFile f(pw);
        if (!f.open(QIODevice::WriteOnly) || f.write("bench-only-password\n") < 0) return w.error = "cannot write " + pw, r;
    }
    const QStringList common{"--repo", repo, "--password-file", pw, "--cache-dir", cache, "--quiet"};
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(restic, {"version"});
    p.waitForFinished();
    r.version = QString::fromUtf8(p.readAll()).trimmed();
    p.start(restic, common + QStringList{"init"});
    if (!p.waitForFinished(600000) || p.exitCode() != 0) return w.error = "restic init failed: " + p.readAll(), r;
    const QString timeOut = w.box->path("restic-time");
    QElapsedTimer t;
    t.start();
    p.start("/usr/bin/time", QStringList{"-v", "-o", timeOut, restic} + common + QStringList{"backup", w.tree});
    const bool ended = p.waitForFinished(3600 * 1000);
    const double s = t.nsecsElapsed() / 1e9;
    if (!ended || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return w.error = "restic backup failed: " + QString::fromUtf8(p.readAll().left(500)), r;
    QFile f(timeOut);
    if (!f.open(QIODevice::ReadOnly)) return w.error = "no /usr/bin/time output", r;
    const auto m = QRegularExpression("Maximum resident set size \\(kbytes\\): (\\d+)").match(QString::fromUtf8(f.readAll()));
    if (!m.hasMatch()) return w.error = "no maximum resident set size in the /usr/bin/time output", r;
    r.peakKiB = m.captured(1).toLongLong();
    r.seconds = s;
    return r;
}

// The first sample at or past `files` done.
const Sample* sampleAt(const std::vector<Sample>& v, qint64 files) {
    for (const Sample& s : v)
        if (s.files >= files) return &s;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The daemon runs as root only; run the benchmark as root.\n");
        return 1;
    }
    const bool paced = qEnvironmentVariableIsSet("CX_BENCH_PACED");
    // The daemon inherits the environment: its pauses run on the real clock, as a user's do.
    qunsetenv("CALDRIX_CLOCK_DIVISOR");
    World w;
    std::fprintf(stderr, "Setting up %d files and the daemon (%s)...\n", envInt("CX_BENCH_FILES", 100000),
                 paced ? "defaults, no pacing plist" : "pauses 0");
    if (!makeWorld(w, paced)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(w.error));
        return 1;
    }
    std::fprintf(stderr, "Daemon backup...\n");
    const DaemonRun d = daemonBackup(w);
    if (d.seconds < 0) {
        std::fprintf(stderr, "daemon backup failed: %s\n", qPrintable(w.error));
        return 1;
    }
    if (qEnvironmentVariableIsSet("CX_BENCH_SAMPLES")) {
        QFile f(qEnvironmentVariable("CX_BENCH_SAMPLES"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write("seconds\tfiles_done\tVmRSS_KiB\tRssAnon_KiB\tVmHWM_KiB\n");
            for (const Sample& s : d.samples)
                f.write(QStringLiteral("%1\t%2\t%3\t%4\t%5\n").arg(s.s, 0, 'f', 2).arg(s.files).arg(s.rssKiB).arg(s.anonKiB).arg(s.hwmKiB).toUtf8());
        }
    }
    std::fprintf(stderr, "restic backup...\n");
    const ResticRun r = resticBackup(w);
    if (r.seconds < 0) std::fprintf(stderr, "restic: %s\n", qPrintable(w.error));

    std::printf("\n%d files, %lld bytes; %s; %zu samples\n", w.files, qlonglong(w.bytes),
                paced ? "defaults (no pacing plist)" : "pacing plist: walk and database-road pauses 0",
                d.samples.size());
    std::printf("| | wall s | peak RSS MiB | note |\n|---|---|---|---|\n");
    std::printf("| daemon | %.1f | %.1f (VmHWM) | before the request: VmRSS %.1f, RssAnon %.1f; at the end: VmRSS %.1f, RssAnon %.1f |\n",
                d.seconds, mib(d.after.hwmKiB), mib(d.before.rssKiB), mib(d.before.anonKiB), mib(d.after.rssKiB),
                mib(d.after.anonKiB));
    if (r.seconds >= 0)
        std::printf("| restic | %.1f | %.1f (max RSS) | %s |\n", r.seconds, mib(r.peakKiB), qPrintable(r.version));
    std::printf("\n| files done | at s | VmRSS MiB | RssAnon MiB | VmHWM MiB |\n|---|---|---|---|---|\n");
    for (qint64 at : {qint64(1), qint64(w.files) / 5, qint64(w.files) / 2, qint64(w.files)}) {
        // The last files may finish after the last progress frame: then the completion stands for them.
        const Sample* s = sampleAt(d.samples, at);
        if (!s && at == w.files) s = &d.after;
        if (s)
            std::printf("| %lld (>= %lld) | %.1f | %.1f | %.1f | %.1f |\n", qlonglong(s->files), qlonglong(at), s->s,
                        mib(s->rssKiB), mib(s->anonKiB), mib(s->hwmKiB));
        else
            std::printf("| (>= %lld) | no sample | | | |\n", qlonglong(at));
    }
    std::printf("| completion | %.1f | %.1f | %.1f | %.1f |\n", d.after.s, mib(d.after.rssKiB), mib(d.after.anonKiB),
                mib(d.after.hwmKiB));
    w.app.reset();
    w.box->stopDaemon();
    return r.seconds < 0 ? 1 : 0;
}
