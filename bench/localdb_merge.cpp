// Journal merge into a destination's local database: 1,000,000 INSERT rows
// (pauses 0) merged into the folder and file tables, beside a plain keyed bulk
// insert of the same rows into the same file table with the same key, one
// transaction, same run. Goal: the merge reaches half the plain insert's rate.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "common/sqlcipher/SqlCipher.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"

using namespace cx::localdb;

namespace {

constexpr int kRows = 1000000;
const QByteArray kKey = QByteArrayLiteral("0a1b2c3d");

QString pathOf(int i) { return QString("/bench/d%1/e%2/f%3.dat").arg(i % 997).arg(i % 31).arg(i); }

struct Setup {
    QTemporaryDir dir;
    QString folder, journal;
    Setup() {
        const QString root = dir.path();
        QDir().mkpath(root + "/res");
        QDir().mkpath(root + "/var");
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist",
                                       QVariantMap{{"ApplicationRootFolderPath", root + "/var"},
                                                   {"DaemonTraceFilePath", root + "/var/Daemon.log"},
                                                   {"DeduplicationTraceFilePath", root + "/var/Dedup.log"},
                                                   {"InteractiveSessionLog", root + "/var/Session.log"}});
        QFile key(root + "/var/DatabaseKey");
        key.open(QIODevice::WriteOnly);
        key.write(kKey + "\n");
        key.close();
        key.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
        folder = root + "/Drive/CaldrixBackup/ann/LDB";
        LocalCxDatabaseWrapper w;
        w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true);
        QFile::copy(folder + "/ann.tvenc", root + "/empty.tvenc");
        journal = folder + "/bench.tvt";
        cx::sql::Database j;
        j.open(journal, kKey);
        j.exec(QString::fromLatin1(kCreateJournalTable));
        cx::sql::Transaction t(j);
        cx::sql::Statement st = j.prepare(QString::fromLatin1(kJournalInsert));
        for (int i = 0; i < kRows; ++i) {
            st.reset();
            st.bindAll({pathOf(i), "03/14/2024 09:26:53", qint64(i), "NA", "NA", false, "INSERT", "NA", "NA", 1, "fid", "mpc", "enc"});
            st.exec();
        }
        t.commit();
    }
    void freshMain() {
        cx::sql::Database::removeFiles(folder + "/ann.tvenc");
        QFile::copy(dir.path() + "/empty.tvenc", folder + "/ann.tvenc");
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_JournalMerge(benchmark::State& state) {
    Setup& s = setup();
    LocalCxDatabaseWrapper::setMergePauseMs(0);
    for (auto _ : state) {
        state.PauseTiming();
        s.freshMain();
        LocalCxDatabaseWrapper w;
        w.openDatabaseAtPathmainDBNameerror(s.folder, "bench.tvt");
        state.ResumeTiming();
        if (!w.updateMasterDatabaseWorkermainDBNameerror(s.folder + "/", "ann")) state.SkipWithError("merge failed");
        w.closeDatabase();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PlainKeyedInsert(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = s.dir.path() + "/plain.tvenc";
        cx::sql::Database::removeFiles(path);
        cx::sql::Database db;
        db.open(path, kKey);
        db.exec(QString::fromLatin1(kCreateFileTable));
        state.ResumeTiming();
        cx::sql::Transaction t(db);
        cx::sql::Statement st = db.prepare(
            "INSERT INTO tvfile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
            "BKSET_NAME, HASH_VALUE,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        for (int i = 0; i < kRows; ++i) {
            st.reset();
            st.bindAll({qint64(i % 997), QString("'f%1.dat'").arg(i), "03/14/2024 09:26:53", qint64(i), 1, "NA", "NA", "1",
                        "Default Backupset", qint64(1234566), "0", "fid", "mpc", "enc"});
            st.exec();
        }
        t.commit();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PlainKeyedInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_JournalMerge)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
