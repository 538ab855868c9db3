// A backup of many small files through the whole daemon (real daemon process,
// an application over the loopback link, the stand-in utility as the engines),
// beside the stand-in alone uploading the same files in the same run.
//
// Each repetition times, against a fresh server account each time:
//   - "alone, 1 run": one stand-in run over the whole list;
//   - "alone, N runs": the list cut in as many parts as the daemon ran engines
//     at once, the runs side by side;
//   - "alone, daemon's lists": the input lists the daemon wrote in the warm-up
//     backup, run N at a time in index order as its engines run them (what the
//     utility itself needs for the daemon's work);
//   - "daemon": from the "clientCoreOperation" request to the completion frame,
//     split at the first utility run (walk and first list before it).
// The pipeline's overhead is the daemon's time beside "alone, daemon's lists".
// The alone runs use the option set of the daemon's own argument file (the
// warm-up backup's), so both do the same work per file.
//
// Pacing: each repetition runs the daemon twice, with the defaults a user has
// (no pacing plist) and with the pauses of the enumeration settings plist set
// to 0 (the walk's "filedelay", "folderdelay"; the database road's
// "dbpagedelay", "dbemptypagedelay", "dbfulllistdelay"); every other pause
// keeps its built-in default. Every daemon backup's counts are checked (all
// sent, none in sync, none failed) beside the server's catalogue. Needs root
// (the daemon runs as root only).
//
//   CALDRIX_BENCH_FILES=N   files in the tree (default 10000)
//   CX_BENCH_PACING=defaults|zero  one setting only (default both)
//   CALDRIX_BENCH_REPETITIONS=N  timed repetitions (default 3)
//   CALDRIX_KEEP_SANDBOX=1  keep the sandbox (its path is printed)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/Pacing.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kProfile[] = "alice";

int fileCount() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("CALDRIX_BENCH_FILES", &ok);
    return ok && n > 0 ? n : 10000;
}

int repetitions() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("CALDRIX_BENCH_REPETITIONS", &ok);
    return ok && n > 0 ? n : 3;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

double loadAverage() {
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timings {
    std::vector<double> alone1, aloneN, aloneLists, daemon, beforeFirstRun, load;
    std::vector<double> daemonDefaults, beforeFirstRunDefaults;  // the same, with the defaults
    int engines = 0;
    qint64 bytes = 0;
};
Timings gTimes;

class Machine {
public:
    bool setUp(QString* why);
    // One backup of the tree through the daemon; seconds, or < 0 on failure.
    double daemonBackup(QString* why);
    bool setPacing(cx::bench::Pacing m, QString* why) {
        return cx::bench::applyPacing(box_->tablePath("FileEnumerationSettings"), m, why);
    }
    // The stand-in alone over `parts` lists side by side; seconds, or < 0.
    double aloneBackup(int parts, QString* why);
    // The stand-in alone over the daemon's own lists, N at a time; seconds, or < 0.
    double aloneDaemonLists(QString* why);
    double lastBeforeFirstRun() const { return beforeFirstRun_; }
    int enginesAtOnce() const { return engines_; }
    qsizetype listCount() const { return daemonLists_.size(); }
    qint64 bytes() const { return bytes_; }

private:
    bool freshServer();
    bool checkStored(QString* why) const;
    QStringList argfileOfFirstRun() const;

    std::unique_ptr<Sandbox> box_;
    cx::test::StandInAccount account_;
    std::unique_ptr<FrameClient> app_;
    QStringList paths_;
    QStringList options_;  // the daemon's argument-file lines but the list, output and error files
    QString work_;
    int engines_ = 2;  // an online backup without the multiple-chunks default runs two
    qint64 bytes_ = 0;
    double beforeFirstRun_ = 0;
    QStringList daemonLists_;  // copies of the warm-up backup's input lists, in index order
    double runAlone(const QStringList& lists, int atOnce, QString* why);
};

bool Machine::setUp(QString* why) {
    box_ = std::make_unique<Sandbox>();
    if (!box_->isValid()) return *why = box_->error(), false;
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) std::fprintf(stderr, "sandbox: %s\n", qPrintable(box_->root()));
    account_.user = kUser;
    account_.profile = kProfile;
    account_.files = 0;
    if (!account_.install(*box_, why)) return false;
    const auto owner = box_->user(kProfile);
    work_ = box_->path("bench");
    QDir().mkpath(work_);

    // The tree: folders of 100 files of 1..8192 bytes, every third one a level deeper.
    const QString tree = owner->home + "/Bench";
    QRandomGenerator rnd(7);
    const int n = fileCount();
    QSet<QString> made;
    for (int i = 0; i < n; ++i) {
        QString dir = QStringLiteral("%1/dir %2").arg(tree).arg(i / 100, 4, 10, QChar('0'));
        if (i % 3 == 0) dir += "/sub & more";
        if (!made.contains(dir)) {
            QDir().mkpath(dir);
            made.insert(dir);
        }
        QByteArray data(int(rnd.bounded(1, 8193)), Qt::Uninitialized);
        for (char& c : data) c = char(rnd.bounded(256));
        const QString p = QStringLiteral("%1/file %2.dat").arg(dir).arg(i, 6, 10, QChar('0'));
        if (!writeFile(p, data)) return *why = "cannot write " + p, false;
        paths_ << p;
        bytes_ += data.size();
    }
    QProcess::execute("chown", {"-R", QStringLiteral("%1:%2").arg(owner->uid).arg(owner->gid), tree});
    const QString accountDir = owner->home + "/.local/share/caldrix/" + kUser;
    if (!cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{tree}))
        return *why = "cannot write the backup set", false;

    // The warm-up with the pauses off (see the header); each timed run sets its own.
    if (!setPacing(cx::bench::Pacing::Zero, why)) return false;

    if (!box_->startDaemon()) return *why = box_->error(), false;
    if (!box_->waitForTrace("End of awakeFromNib : Daemon", 20000)) return *why = "the daemon did not start", false;
    app_ = box_->application(kProfile, kUser, kProfile);
    if (!app_) return *why = "no application connection", false;

    // Warm-up: page cache, the daemon's database, the option set of its engines and,
    // with the operation's files retained for this one run, its input lists.
    const QString retain = box_->tablePath("RetainDetailsFile");
    if (retain.isEmpty() || !QDir().mkpath(QFileInfo(retain).absolutePath()) ||
        !cx::platform::Plist::writeFile(retain, QVariantMap{{"ShouldRetainCoreOperationFiles", "1"}}))
        return *why = "cannot retain the operation's files", false;
    if (daemonBackup(why) < 0) return false;
    QFile::remove(retain);
    const QString opFolder = box_->tablePath("RootUserFolder").replace("%@", kUser) + "/Operation/Backup";
    QDir().mkpath(work_ + "/daemon-lists");
    for (int i = 0;; ++i) {
        const QString from = QStringLiteral("%1/File_%2").arg(opFolder).arg(i);
        if (!QFileInfo::exists(from)) break;
        const QString to = QStringLiteral("%1/daemon-lists/File_%2").arg(work_).arg(i);
        QFile::remove(to);
        if (!QFile::copy(from, to)) return *why = "cannot copy " + from, false;
        daemonLists_ << to;
    }
    if (daemonLists_.isEmpty()) return *why = "no input list retained in " + opFolder, false;
    const QStringList lines = argfileOfFirstRun();
    for (const QString& l : lines)
        if (!l.startsWith("--files-from=") && !l.startsWith("--o=") && !l.startsWith("--e=")) options_ << l;
    if (options_.size() < 2) return *why = "no argument file in the run log", false;
    return true;
}

bool Machine::freshServer() {
    QDir(account_.stateRoot).removeRecursively();
    return account_.admin({"init"}) &&
           account_.admin({"add-account", QString("--user=") + kUser, "--password-file=" + box_->path("pw-ann")});
}

bool Machine::checkStored(QString* why) const {
    const int stored = account_.serverFiles();
    if (stored != paths_.size()) return *why = QStringLiteral("%1 files stored, not %2").arg(stored).arg(paths_.size()), false;
    return true;
}

// Records of the run log written since the last call: the argument-file lines of the first.
QStringList Machine::argfileOfFirstRun() const {
    QFile f(account_.runLog);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    bool inFirst = false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("run\t")) {
            if (inFirst) break;
            inFirst = true;
        } else if (inFirst && line.startsWith("argfile\t")) {
            out << QString::fromUtf8(line.mid(8));
        }
    }
    return out;
}

double Machine::daemonBackup(QString* why) {
    if (!freshServer()) return *why = "cannot reset the server", -1;
    QFile::remove(account_.runLog);
    const QJsonObject request{{"actionType", 0},       {"operationStartType", 0}, {"userName", kUser},
                              {"profileName", kProfile}, {"operationType", 0},      {"operationDetailedType", 0},
                              {"serverType", 0}};
    QElapsedTimer t;
    t.start();
    if (!app_->send("clientCoreOperation", request)) return *why = "cannot send the request", -1;
    std::optional<FrameClient::Frame> done;
    beforeFirstRun_ = -1;
    while (t.elapsed() < 600000) {
        // The run log appears with the first utility run.
        if (beforeFirstRun_ < 0 && QFileInfo::exists(account_.runLog)) beforeFirstRun_ = t.nsecsElapsed() / 1e9;
        auto f = app_->waitFor("operationProgress", 10);
        if (f && f->object.value("progressType").toInt(-1) == 6) {
            done = f;
            break;
        }
    }
    const double s = t.nsecsElapsed() / 1e9;
    if (!done) return *why = "no completion", -1;
    const QJsonObject data = done->object.value("operationData").toObject();
    if (data.value("completionStatus").toInt(-1) != 0)
        return *why = "backup failed: " + data.value("errorData").toObject().value("errorDescription").toString(), -1;
    if (const QString p = cx::bench::backupCountsProblem(data, paths_.size(), 0); !p.isEmpty()) return *why = p, -1;
    if (!checkStored(why)) return -1;

    return s;
}

double Machine::aloneBackup(int parts, QString* why) {
    if (!freshServer()) return *why = "cannot reset the server", -1;
    QList<QStringList> lists;
    for (int i = 0; i < parts; ++i) lists << QStringList();
    for (int i = 0; i < paths_.size(); ++i) lists[i * parts / paths_.size()] << paths_[i];
    QStringList files;
    for (int i = 0; i < parts; ++i) {
        const QString list = QStringLiteral("%1/list-%2").arg(work_).arg(i);
        if (!writeFile(list, lists[i].join('\n').toUtf8())) return *why = "cannot write a list", -1;
        files << list;
    }
    return runAlone(files, parts, why);
}

double Machine::aloneDaemonLists(QString* why) {
    if (!freshServer()) return *why = "cannot reset the server", -1;
    return runAlone(daemonLists_, engines_, why);
}

// Runs the stand-in over each list, `atOnce` at a time, the next list as soon as a run ends.
double Machine::runAlone(const QStringList& lists, int atOnce, QString* why) {
    QStringList argFiles;
    for (int i = 0; i < lists.size(); ++i) {
        QStringList lines{"--files-from=" + lists[i], QStringLiteral("--o=%1/out-%2").arg(work_).arg(i),
                          QStringLiteral("--e=%1/err-%2").arg(work_).arg(i)};
        lines << options_;
        const QString argFile = QStringLiteral("%1/args-%2").arg(work_).arg(i);
        if (!writeFile(argFile, lines.join('\n').toUtf8())) return *why = "cannot write an argument file", -1;
        argFiles << argFile;
        QFile::remove(QStringLiteral("%1/err-%2").arg(work_).arg(i));
    }
    std::vector<std::unique_ptr<QProcess>> running;
    int next = 0;
    QElapsedTimer t;
    t.start();
    while (next < lists.size() || !running.empty()) {
        while (next < lists.size() && int(running.size()) < atOnce) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(QProcessEnvironment());  // empty, as the daemon starts its engines
            p->start(account_.utility, {"--password-file=" + box_->path("pw-ann"), "--utf8-cmd=" + argFiles[next++]});
            running.push_back(std::move(p));
        }
        for (auto it = running.begin(); it != running.end();) {
            QProcess& p = **it;
            if (p.state() != QProcess::NotRunning && !p.waitForFinished(2)) {
                ++it;
                continue;
            }
            if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
                return *why = QStringLiteral("stand-in run failed (exit %1)").arg(p.exitCode()), -1;
            it = running.erase(it);
        }
    }
    const double s = t.nsecsElapsed() / 1e9;
    for (int i = 0; i < lists.size(); ++i) {
        QFile e(QStringLiteral("%1/err-%2").arg(work_).arg(i));
        if (e.open(QIODevice::ReadOnly) && e.size() > 0) return *why = "stand-in errors: " + QString::fromUtf8(e.read(300)), -1;
    }
    if (!checkStored(why)) return -1;
    return s;
}

Machine* gMachine = nullptr;

void BM_SmallFileBackup(benchmark::State& state) {
    if (!gMachine) {
        state.SkipWithError("no machine");
        return;
    }
    const QList<cx::bench::Pacing> modes = cx::bench::pacingModes();
    for (auto _ : state) {
        QString why;
        const double load = loadAverage();
        const double a1 = gMachine->aloneBackup(1, &why);
        const double aN = a1 < 0 ? -1 : gMachine->aloneBackup(gMachine->enginesAtOnce(), &why);
        const double aL = aN < 0 ? -1 : gMachine->aloneDaemonLists(&why);
        double d = aL < 0 ? -1 : 0;
        for (cx::bench::Pacing m : modes) {
            if (d < 0) break;
            d = gMachine->setPacing(m, &why) ? gMachine->daemonBackup(&why) : -1;
            if (d < 0) break;
            if (m == cx::bench::Pacing::Defaults) {
                gTimes.daemonDefaults.push_back(d);
                gTimes.beforeFirstRunDefaults.push_back(gMachine->lastBeforeFirstRun());
                state.counters["daemon_defaults_s"] = d;
            }
        }
        if (d < 0) {
            state.SkipWithError(qPrintable(why));
            return;
        }
        gTimes.alone1.push_back(a1);
        gTimes.aloneN.push_back(aN);
        gTimes.aloneLists.push_back(aL);
        gTimes.load.push_back(load);
        state.counters["load1"] = load;
        if (modes.contains(cx::bench::Pacing::Zero)) {
            gTimes.daemon.push_back(d);
            gTimes.beforeFirstRun.push_back(gMachine->lastBeforeFirstRun());
        }
        state.SetIterationTime(d);
        state.counters["alone_1_run_s"] = a1;
        state.counters["alone_N_runs_s"] = aN;
        state.counters["alone_daemon_lists_s"] = aL;
        state.counters["before_first_run_s"] = gMachine->lastBeforeFirstRun();
        state.counters["overhead_pct"] = 100.0 * (d - aL) / aL;
    }
    state.counters["files"] = fileCount();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchmark::Initialize(&argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the daemon runs as root only: run this benchmark as root\n");
        return 1;
    }
    Machine machine;
    QString why;
    std::fprintf(stderr, "setting up %d files and a warm-up backup...\n", fileCount());
    if (!machine.setUp(&why)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    gMachine = &machine;
    benchmark::RegisterBenchmark("BM_SmallFileBackup", BM_SmallFileBackup)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(repetitions());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gTimes.aloneLists.empty()) return 1;
    const double a1 = median(gTimes.alone1), aN = median(gTimes.aloneN), aL = median(gTimes.aloneLists);
    QStringList loads;
    for (double l : gTimes.load) loads << QString::number(l, 'f', 1);
    std::printf("\n%d files, %lld bytes, %d daemon lists; medians of %zu repetitions; load average (1 min) %s\n",
                fileCount(), qlonglong(machine.bytes()), int(machine.listCount()), gTimes.aloneLists.size(),
                qPrintable(loads.join(", ")));
    std::printf("| pacing | alone, 1 run | alone, %d runs | alone, daemon's lists %d at a time | daemon | daemon before its first "
                "run | daemon from its first run | overhead vs daemon's lists | goal < 20%% |\n",
                machine.enginesAtOnce(), machine.enginesAtOnce());
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    auto line = [&](const char* name, const std::vector<double>& daemon, const std::vector<double>& before) {
        if (daemon.empty()) return;
        const double d = median(daemon), b = median(before);
        std::printf("| %s | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %.1f %% | %s |\n", name, a1, aN, aL, d, b,
                    d - b, 100.0 * (d - aL) / aL, d - aL < 0.2 * aL ? "pass" : "FAIL");
    };
    line("defaults", gTimes.daemonDefaults, gTimes.beforeFirstRunDefaults);
    line("pauses 0", gTimes.daemon, gTimes.beforeFirstRun);
    return 0;
}
