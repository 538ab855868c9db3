// Operation logs beside plain tools doing the same work on the same data:
// 1,000,000 progress lines through the logs controller (session log and
// session-upload file) beside `head -n 1000000` writing the lines to a file;
// removal of 100,000 retained paths from a session log beside
// `grep -v -F -f`; one record appended to a 1,000-record day file beside
// `xmllint --noout` of it. Subject and peer alternate, three rounds each.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "common/ActivityLog.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/LogText.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

namespace {

constexpr int kLines = 1000000, kRetained = 100000, kRecords = 1000;

QTemporaryDir& scratch() {
    static QTemporaryDir d(QDir::tempPath() + "/oplogs-bench-XXXXXX");
    return d;
}

QString line(int i) { return QString(" [Backup] [10:00:00 AM] File: /home/ann/Documents/folder%1/file%2.txt File size: 12 KB").arg(i % 100).arg(i); }

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString linesFile() {
    static QString path;
    if (path.isEmpty()) {
        path = scratch().path() + "/lines.txt";
        QByteArray all;
        for (int i = 0; i < kLines; ++i) all += line(i).toUtf8() + '\n';
        writeFile(path, all);
    }
    return path;
}

bool shell(const QString& command) {
    QProcess p;
    p.start("sh", {"-c", command});
    return p.waitForFinished(-1) && p.exitCode() <= 1;
}

void progressLines(benchmark::State& state) {
    QStringList lines;
    for (int i = 0; i < kLines; ++i) lines << line(i);
    for (auto _ : state) {
        state.PauseTiming();
        const QString run = scratch().path() + QStringLiteral("/run-%1").arg(qint64(state.iterations()));
        auto c = std::make_unique<cx::oplogs::CaldrixOperationLogsController>();
        auto user = std::make_shared<CaldrixUserData>();
        user->setUserName("ann");
        user->setMpcName("box");
        auto data = std::make_shared<CaldrixOperationDataModel>();
        c->setOperationContext({user, data, nullptr});
        c->setSessionLogsFolder(run + "/Logs");
        c->setSessionUploadFolder(run + "/SessionUpload");
        c->initializeLogsInfoWithUserDataprofileandOpdata("ann", "", {});
        c->updateTaskStartStatusInLogFiles(0);
        state.ResumeTiming();
        for (const QString& l : lines) c->updateProgressInLogsFileWithMsgisErrorisFlush(l, false, false);
        c->updateProgressInLogsFileWithMsgisErrorisFlush(QString(), false, true);
        state.PauseTiming();
        c.reset();
        QDir(run).removeRecursively();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void headLines(benchmark::State& state) {
    const QString src = linesFile(), dst = scratch().path() + "/head-out.txt";
    for (auto _ : state) benchmark::DoNotOptimize(shell(QStringLiteral("head -n %1 '%2' > '%3'").arg(kLines).arg(src, dst)));
    state.SetItemsProcessed(state.iterations() * kLines);
}

QString retainedLog() {
    static QString path;
    if (path.isEmpty()) {
        path = scratch().path() + "/retained-log.txt";
        QByteArray all, patterns;
        for (int i = 0; i < 2 * kRetained; ++i) all += line(i).toUtf8() + '\n';
        for (int i = 0; i < 2 * kRetained; i += 2)
            patterns += QStringLiteral("File: /home/ann/Documents/folder%1/file%2.txt File size").arg(i % 100).arg(i).toUtf8() + '\n';
        writeFile(path, all);
        writeFile(scratch().path() + "/patterns.txt", patterns);
    }
    return path;
}

void retainedRemoval(benchmark::State& state) {
    const QString src = retainedLog(), dst = scratch().path() + "/retained-out.txt";
    QSet<QString> paths;
    for (int i = 0; i < 2 * kRetained; i += 2) paths.insert(QStringLiteral("/home/ann/Documents/folder%1/file%2.txt").arg(i % 100).arg(i));
    for (auto _ : state) {
        const QByteArray text = cx::activitylog::readFile(src).value_or(QByteArray());
        const QByteArray out = cx::oplogs::removeLinesOfPaths(text, paths);
        cx::activitylog::replaceFile(dst, out);
        if (out.count('\n') != kRetained) state.SkipWithError("wrong line count");
    }
}

void grepRemoval(benchmark::State& state) {
    const QString src = retainedLog(), dst = scratch().path() + "/grep-out.txt";
    for (auto _ : state)
        benchmark::DoNotOptimize(shell(QStringLiteral("grep -v -F -f '%1/patterns.txt' '%2' > '%3'").arg(scratch().path(), src, dst)));
}

QByteArray dayFileBytes() {
    static QByteArray bytes;
    if (bytes.isEmpty()) {
        QList<cx::activitylog::Record> records;
        for (int i = 0; i < kRecords; ++i) {
            cx::activitylog::Record r;
            for (const char* f : {"uname", "status", "duration"}) r.append(f, QStringLiteral("value %1").arg(i));
            r.append("content", QString("Ref : Username - ann!!!Caldrix version: 1.0 (Release date: 2026)!!!").repeated(3), true);
            for (const char* f : {"lpath", "datetime", "files", "filesinsync", "optype", "logfile", "logname", "size", "alert",
                                  "mpc", "backedupfiles"})
                r.append(f, QStringLiteral("%1 %2").arg(f).arg(i));
            records << r;
        }
        bytes = cx::activitylog::serializeDocument(records);
    }
    return bytes;
}

void appendRecord(benchmark::State& state) {
    const QString day = scratch().path() + "/LOGXML/12-15-2026.xml";
    QDir().mkpath(scratch().path() + "/LOGXML");
    cx::activitylog::Record r;
    r.append("uname", "ann");
    r.append("status", "Success");
    r.append("content", "Ref : Username - ann!!!", true);
    for (auto _ : state) {
        state.PauseTiming();
        writeFile(day, dayFileBytes());
        state.ResumeTiming();
        if (!cx::activitylog::appendRecord(day, r).ok) state.SkipWithError("append failed");
    }
}

void xmllintDay(benchmark::State& state) {
    const QString day = scratch().path() + "/lint-day.xml";
    writeFile(day, dayFileBytes());
    for (auto _ : state) benchmark::DoNotOptimize(shell(QStringLiteral("xmllint --noout '%1'").arg(day)));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int round = 1; round <= 3; ++round) {
        const std::string r = "/round" + std::to_string(round);
        benchmark::RegisterBenchmark(("progress_lines_logs_controller" + r).c_str(), progressLines)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("progress_lines_head" + r).c_str(), headLines)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("retained_removal_oplogs" + r).c_str(), retainedRemoval)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark(("retained_removal_grep" + r).c_str(), grepRemoval)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark(("append_record_1000" + r).c_str(), appendRecord)->Unit(benchmark::kMillisecond)->Iterations(20);
        benchmark::RegisterBenchmark(("xmllint_noout_1000" + r).c_str(), xmllintDay)->Unit(benchmark::kMillisecond)->Iterations(20);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
