// Backup-set database at volume: 1,000,000 file records written through the
// batch writer (batches of 4,000, pauses 0), beside a plain keyed bulk insert of
// the same rows into the same tables with the same key; then 4,000-row pages
// fetched at the start, the middle and the end of the table, and a full drain.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QHash>
#include <QMap>
#include <QTemporaryDir>
#include <QVariant>

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/backupsetdb/DataBaseController.h"

using namespace cx::backupsetdb;

namespace {

constexpr int kRows = 1000000;
constexpr int kBatch = 4000;
const QByteArray kKey = QByteArrayLiteral("0a1b2c3d");

QString pathOf(int i) { return QString("/bench/d%1/e%2/f%3.dat").arg(i % 997).arg(i % 31).arg(i); }

QVariantMap recordOf(int i) {
    const QString path = pathOf(i);
    return QVariantMap{{"CHECKSUM_FILENAME", path},
                       {"CHECKSUM_FILELMD", "03-14-2024 09:26:53"},
                       {"CHECKSUM_FILESIZE", QString::number(i)},
                       {"CHECKSUM_VALUE", QString("%1").arg(i % 250000, 32, 16, QChar('0'))},
                       {"CHECKSUM_FILESEEKID", QString::number(i)},
                       {"CHECKSUM_FOLDERSEEKID", QString::number(i % 997)},
                       {"CHECKSUM_FULLPATHSEEKID", QString::number(i + 7)},
                       {"BACKUP_STATUS", "1"},
                       {"IS_EXCLUDED", "0"},
                       {"CONSIDERED", "0"},
                       {"CDP_CONSIDERED", "0"},
                       {"LINK_CONSIDERED", "0"}};
}

const QList<QVariantList>& batches() {
    static const QList<QVariantList> all = [] {
        QList<QVariantList> out;
        for (int start = 0; start < kRows; start += kBatch) {
            QVariantList b;
            for (int i = start; i < std::min(kRows, start + kBatch); ++i) b << recordOf(i);
            out << b;
        }
        return out;
    }();
    return all;
}

// The same rows typed, as the walk and the checksum runs hand them over.
const QList<ChecksumFileRecords>& typedBatches() {
    static const QList<ChecksumFileRecords> all = [] {
        QList<ChecksumFileRecords> out;
        for (const QVariantList& b : batches()) out << checksumRecordsFromList(b);
        return out;
    }();
    return all;
}

DataBaseControllerSettings settingsIn(const QString& folder) {
    DataBaseControllerSettings s;
    s.databaseKey = kKey;
    s.profileHome = folder;
    s.typeOfUser = [] { return int(kAccountDedupEnabled); };
    s.isEnumerationInProgress = [](const QString&) { return false; };
    s.currentMPCName = [] { return QStringLiteral("BenchMac"); };
    s.machineName = "BenchMac";
    s.newLayoutFolder = folder + "/LDB";
    s.productionFolder = folder + "/LDBProduction";
    s.accountDbFolder = folder + "/ServerDB";
    s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
    return s;
}

void quiet() { setTraceSink([](TraceKind, const QString&, bool) {}); }

// The writer of the daemon: one queued call per batch of 4,000 checksum records.
void BM_BatchWriter(benchmark::State& state) {
    quiet();
    batches();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto ctl = std::make_unique<DataBaseController>("bench", "prof", settingsIn(dir.path()));
        if (!ctl->initializeMainDataBase(true)) state.SkipWithError("cannot open the database");
        state.ResumeTiming();
        for (const QVariantList& b : batches()) {
            if (!ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                    b, "prof", "Online", false, false)) {
                state.SkipWithError("batch writer failed");
                break;
            }
        }
        state.PauseTiming();
        ctl.reset();
        state.ResumeTiming();
    }
    state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchWriter)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

// The writer with typed records: no dictionary per row.
void BM_BatchWriterTyped(benchmark::State& state) {
    quiet();
    typedBatches();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto ctl = std::make_unique<DataBaseController>("bench", "prof", settingsIn(dir.path()));
        if (!ctl->initializeMainDataBase(true)) state.SkipWithError("cannot open the database");
        state.ResumeTiming();
        for (const ChecksumFileRecords& b : typedBatches()) {
            if (!ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                    b, "prof", "Online", false, false)) {
                state.SkipWithError("batch writer failed");
                break;
            }
        }
        // The rows are durable once the last commit returned; closing only
        // copies the log back, which the command-line peers do not pay either.
        state.PauseTiming();
        ctl.reset();
        state.ResumeTiming();
    }
    state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchWriterTyped)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

bool execOrFail(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The reference: the same rows, the same key and cipher settings, the same
// tables and indexes, one prepared insert per row in one transaction, folder ids
// cached in memory; written straight to the library. The argument is the cipher
// page size: 4096 (new main files) and 1024 (files of earlier builds).
void BM_PlainKeyedInsert(benchmark::State& state) {
    const QByteArray pins = QByteArray("PRAGMA cipher_page_size = ") + QByteArray::number(state.range(0)) +
                            "; PRAGMA kdf_iter = 64000; PRAGMA cipher_use_hmac = ON;";
    batches();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        const QByteArray path = (dir.path() + "/plain.tv").toUtf8();
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_key(db, kKey.constData(), int(kKey.size()));
        bool ok = execOrFail(db, pins.constData()) &&
                  execOrFail(db, "PRAGMA journal_mode = WAL;") &&
                  execOrFail(db, schema::tvfolderDefinition(kAccountDedupEnabled).toUtf8().constData()) &&
                  execOrFail(db, schema::tvfileDefinition().toUtf8().constData()) &&
                  execOrFail(db, "CREATE index tvfolder_indx ON tvfolder (NAME)") &&
                  execOrFail(db, "CREATE index tvfile_indx ON tvfile (NAME)") &&
                  execOrFail(db, "CREATE index tvfile_bkset_hash_indx ON tvfile (BKSET_NAME, HASH_VALUE)") &&
                  execOrFail(db, "CREATE index tvfile_fullpathseek_indx ON tvfile (FULLPATHSEEK_ID)");
        if (!ok) state.SkipWithError(sqlite3_errmsg(db));
        state.ResumeTiming();
        sqlite3_stmt* folder = nullptr;
        sqlite3_stmt* file = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO tvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO, SEEK_ID) VALUES(?,?,?,?,?)", -1, &folder, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO tvfile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
                           "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, LINK_CONSIDERED) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &file, nullptr);
        auto text = [](sqlite3_stmt* st, int i, const QByteArray& v) { sqlite3_bind_text(st, i, v.constData(), int(v.size()), SQLITE_TRANSIENT); };
        QMap<QString, qint64> folderIds;
        execOrFail(db, "BEGIN");
        for (const QVariantList& b : batches()) {
            for (const QVariant& v : b) {
                const QVariantMap r = v.toMap();
                const QString p = r.value("CHECKSUM_FILENAME").toString();
                const QString parent = keys::parentPath(p);
                auto it = folderIds.find(parent);
                if (it == folderIds.end()) {
                    sqlite3_reset(folder);
                    text(folder, 1, keys::folderKeyForFolder(parent).toUtf8());
                    text(folder, 2, QByteArray("2024-03-14 08:26:53 +0000"));
                    sqlite3_bind_int64(folder, 3, 1024);
                    sqlite3_bind_int64(folder, 4, 0);
                    text(folder, 5, r.value("CHECKSUM_FOLDERSEEKID").toString().toUtf8());
                    sqlite3_step(folder);
                    it = folderIds.insert(parent, sqlite3_last_insert_rowid(db));
                }
                sqlite3_reset(file);
                sqlite3_bind_int64(file, 1, *it);
                text(file, 2, keys::nameKeyForPath(p).toUtf8());
                text(file, 3, r.value("CHECKSUM_FILELMD").toString().toUtf8());
                sqlite3_bind_int64(file, 4, r.value("CHECKSUM_FILESIZE").toLongLong());
                text(file, 5, QByteArray());
                text(file, 6, QByteArray("NA"));
                text(file, 7, QByteArray("NA"));
                sqlite3_bind_int64(file, 8, 1);
                text(file, 9, QByteArray("Default Backupset_prof"));
                text(file, 10, r.value("CHECKSUM_VALUE").toString().toUtf8());
                sqlite3_bind_int64(file, 11, 0);
                text(file, 12, r.value("CHECKSUM_FILESEEKID").toString().toUtf8());
                text(file, 13, r.value("CHECKSUM_FULLPATHSEEKID").toString().toUtf8());
                for (int c = 14; c <= 17; ++c) sqlite3_bind_int64(file, c, 0);
                if (sqlite3_step(file) != SQLITE_DONE) {
                    state.SkipWithError(sqlite3_errmsg(db));
                    break;
                }
            }
        }
        execOrFail(db, "COMMIT");
        sqlite3_finalize(folder);
        sqlite3_finalize(file);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainKeyedInsert)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

// One filled database for the page fetches.
DataBaseController& filled() {
    static QTemporaryDir dir;
    static std::unique_ptr<DataBaseController> ctl = [] {
        quiet();
        auto c = std::make_unique<DataBaseController>("bench", "prof", settingsIn(dir.path()));
        c->initializeMainDataBase(true);
        for (const QVariantList& b : batches())
            c->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                b, "prof", "Online", false, false);
        return c;
    }();
    return *ctl;
}

// One 4,000-row page of the upload flow at a row-id depth (percent of the table).
void BM_EnumeratedPageAtDepth(benchmark::State& state) {
    DataBaseController& c = filled();
    const quint64 offset = quint64(kRows) * quint64(state.range(0)) / 100;
    for (auto _ : state) {
        const QVariantMap page = c.fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(offset, "prof", "Online");
        benchmark::DoNotOptimize(page);
        if (page.value("AllFiles").toList().size() != kBatch) state.SkipWithError("short page");
    }
    state.counters["rows/s"] = benchmark::Counter(double(kBatch) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnumeratedPageAtDepth)->Arg(0)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row once, page by page, as the checksum-driven and upload flows read them.
void BM_EnumeratedDrain(benchmark::State& state) {
    DataBaseController& c = filled();
    qint64 rows = 0;
    for (auto _ : state) {
        quint64 offset = 0;
        for (;;) {
            const QVariantMap page = c.fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(offset, "prof", "Online");
            const qsizetype n = page.value("AllFiles").toList().size();
            if (n == 0) break;
            rows += n;
            offset = page.value("ROW_ID").toULongLong();
        }
    }
    if (rows != qint64(kRows) * state.iterations()) state.SkipWithError("rows lost or repeated");
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnumeratedDrain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The exclusion refresh reads by row count (OFFSET), so its cost grows with depth.
void BM_ExcludePageAtDepth(benchmark::State& state) {
    DataBaseController& c = filled();
    const quint64 offset = quint64(kRows) * quint64(state.range(0)) / 100;
    for (auto _ : state) {
        const QVariantMap page = c.fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(offset, "prof", "Online");
        benchmark::DoNotOptimize(page);
    }
    state.counters["rows/s"] = benchmark::Counter(5000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExcludePageAtDepth)->Arg(0)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows as SQL text for the command-line peers (bench/batch-writer-vs-cli.sh):
// the schema of an account of kind 1, folder rows with their ids, then one
// INSERT per file row, all in one transaction.
int emitSql(const char* path) {
    QFile out(QString::fromLocal8Bit(path));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    auto quoted = [](const QString& t) { return "'" + QString(t).replace("'", "''").toUtf8() + "'"; };
    out.write(schema::tvfolderDefinition(kAccountDedupEnabled).toUtf8() + ";\n");
    out.write(schema::tvfileDefinition().toUtf8() + ";\n");
    out.write("CREATE index tvfolder_indx ON tvfolder (NAME);\nCREATE index tvfile_indx ON tvfile (NAME);\n"
              "CREATE index tvfile_bkset_hash_indx ON tvfile (BKSET_NAME, HASH_VALUE);\n"
              "CREATE index tvfile_fullpathseek_indx ON tvfile (FULLPATHSEEK_ID);\nBEGIN;\n");
    QHash<QString, qint64> folderIds;
    qint64 nextId = 1;
    QByteArray text;
    for (const ChecksumFileRecords& b : typedBatches()) {
        text.clear();
        for (const ChecksumFileRecord& r : b) {
            const QString parent = keys::parentPath(r.filePath);
            if (!folderIds.contains(parent)) {
                // The folder chain as the writer makes it.
                QStringList chain;
                for (QString d = parent; d != "/" && !folderIds.contains(d); d = keys::parentPath(d)) chain.prepend(d);
                for (const QString& d : chain) {
                    folderIds.insert(d, nextId);
                    text += "INSERT INTO tvfolder (DIRID, NAME, FILE_LMD, FILE_SIZE, LEVEL_NO, SEEK_ID) VALUES(" +
                            QByteArray::number(nextId++) + "," + quoted(keys::folderKeyForFolder(d)) +
                            ",'2024-03-14 08:26:53 +0000',1024,'0'," + quoted(d == parent ? r.folderSeekId : QString()) + ");\n";
                }
            }
            text += "INSERT INTO tvfile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
                    "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, LINK_CONSIDERED) VALUES(" +
                    QByteArray::number(folderIds.value(parent)) + "," + quoted(keys::nameKeyForPath(r.filePath)) + "," +
                    quoted(r.lmd) + "," + QByteArray::number(r.fileSize.value_or(0)) + ",'','NA','NA'," +
                    QByteArray::number(r.backupStatus) + ",'Default Backupset_prof'," + quoted(r.checksum) + ",0," +
                    quoted(r.fileSeekId) + "," + quoted(r.fullPathSeekId) + ",0,0,0,0);\n";
        }
        out.write(text);
    }
    out.write("COMMIT;\n");
    return out.error() == QFile::NoError ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (qstrncmp(argv[i], "--emit-sql=", 11) == 0) return emitSql(argv[i] + 11);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
