// The dashboard's 500-entry log list built from a year of activity-log day
// files (365 files, 20 records each), beside `xmllint --stream --noout` reading
// the same files in the same run (goal: within 2x of it).
//   bench_dashboard_log_list [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "common/ActivityLog.h"
#include "daemon/remote/DashboardLogs.h"

namespace {

constexpr int kDays = 365;
constexpr int kPerDay = 20;

struct Year {
    QTemporaryDir dir;
    QStringList files;
    QDateTime now = QDateTime::currentDateTime();
    Year() {
        for (int d = 0; d < kDays; ++d) {
            const QDate day = now.date().addDays(-d);
            QList<cx::activitylog::Record> records;
            for (int i = 0; i < kPerDay; ++i) {
                cx::activitylog::Record r;
                r.append("uname", "ann");
                r.append("status", "Success");
                r.append("duration", "00:01:05");
                r.append("content", "Ref : Username - ann!!!Backup set: Online Backup_bob!!!", true);
                r.append("lpath", "No File", true);
                r.append("datetime", QDateTime(day, QTime(i % 24, 0)).toString("MM-dd-yyyy HH:mm:ss"));
                r.append("files", "120");
                r.append("optype", "1");
                r.append("logfile", "/home/bob/.local/share/caldrix/Logs/Backup/x");
                r.append("size", "12 MB");
                r.append("alert", i % 3 ? QString() : QStringLiteral("Destination drive is not connected"));
                r.append("backedupfiles", "120");
                records << r;
            }
            const QString path = dir.path() + "/" + cx::activitylog::dayFileName(day, cx::activitylog::DayKind::Operations);
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(cx::activitylog::serializeDocument(records));
            // A day file was last written on its day.
            f.setFileTime(QDateTime(day, QTime(23, 0)), QFileDevice::FileModificationTime);
            files << path;
        }
    }
};

Year& year() {
    static Year y;
    return y;
}

void BM_LogList(benchmark::State& state) {
    Year& y = year();
    for (auto _ : state) {
        const QStringList entries = cx::remote::fetchLogsForProfile(y.dir.path(), "ann", "bob", "/MyPC", y.now);
        const QString data = cx::remote::logQueueData(cx::remote::adjustLogs({{"bob", entries}}, 500).join(QString()));
        benchmark::DoNotOptimize(data);
    }
}

void BM_XmllintStream(benchmark::State& state) {
    Year& y = year();
    for (auto _ : state) {
        QProcess p;
        p.start("xmllint", QStringList{"--stream", "--noout"} + y.files);
        p.waitForFinished(-1);
        benchmark::DoNotOptimize(p.exitCode());
    }
}

}  // namespace

BENCHMARK(BM_LogList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
