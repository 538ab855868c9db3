// Rows into the main tables: the direct batch of the engines, the journal
// merge, and the sweep of finished journals under a folder.
#include <QDirIterator>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"

namespace cx::localdb {

namespace {

std::atomic<int> gMergePauseMs{100};

// Codes with which the database tells a writer to give way.
bool givesWay(int code) { return code == cx::sql::kBusy || code == cx::sql::kLocked || code == cx::sql::kCantOpen; }
// Codes a merge may meet and go on: success, a row that is there already.
bool harmless(int code) {
    return code == cx::sql::kOk || code == cx::sql::kDone || code == cx::sql::kRow || code == cx::sql::kConstraint;
}

QString mainFile(const QString& folder, const QString& user) {
    return folder + (folder.endsWith(u'/') ? QString() : QStringLiteral("/")) + user + QStringLiteral(".tvenc");
}

bool openKeyed(cx::sql::Database& db, const QString& folder, const QString& user, QString* error) {
    QString why;
    const QByteArray key = configuredDatabaseKey(&why);
    const QString path = mainFile(folder, user);
    if (!cx::isSafePathComponent(user) || key.isEmpty() || !QFileInfo(path).isFile() || !db.open(path, key, false)) {
        const int code = db.isOpen() ? db.lastErrorCode() : (db.lastCode() ? db.lastCode() : int(cx::sql::kCantOpen));
        daemonTrace(QStringLiteral("DB Error 2 %1").arg(code));
        if (error) *error = db.isOpen() ? db.lastErrorMessage() : QStringLiteral("cannot open %1 %2").arg(path, why);
        db.close();
        return false;
    }
    return true;
}

// The direct batch row of the account kind's layout, from a journal row
// (FILEPATH 0, FILE_LMD 1, FILE_SIZE 2, VERSION 9, FOLDER_ID 10, MPC 11, ENC_NAME 12).
QVariantList rowFromJournal(cx::sql::Statement& st, bool dedup) {
    const BatchLayout l = BatchLayout::forKind(dedup);
    QVariantList row(13, QString());
    row[l.path] = st.text(0);
    if (l.checksum >= 0) row[l.checksum] = QStringLiteral("1234566");
    row[l.mtime] = st.text(1);
    row[l.size] = st.int64(2);
    row[l.version] = st.text(9);
    row[l.folderId] = st.text(10);
    row[l.mpc] = st.text(11);
    row[l.encName] = st.text(12);
    return row;
}

}  // namespace

void LocalCxDatabaseWrapper::setMergePauseMs(int ms) { gMergePauseMs = ms < 0 ? 0 : ms; }

bool LocalCxDatabaseWrapper::updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(
    const QString& folder, const QString& user, QString* error, const QVariantList& batch, const QString& operation) {
    const bool insert = operation == QLatin1String("Insert");
    if (!insert && operation != QLatin1String("Delete")) return true;
    cx::sql::Database main;
    if (!openKeyed(main, folder, user, error)) return false;
    const bool dedup = dedupFor(folder, user);
    cx::sql::Transaction t(main);
    RowWriterCache cache;  // a batch either inserts or deletes: folders stay while it runs
    auto stop = [&](const QString& why) {
        daemonTrace(QStringLiteral("Local database batch stopped: %1 code %2").arg(why).arg(main.lastErrorCode()));
        t.commit();
        if (error) *error = main.lastErrorMessage();
        return false;
    };
    for (const QVariant& item : batch) {
        if (!insert) {
            deletePathFromMainTables(main, item.toString());
            if (givesWay(main.lastErrorCode())) return stop(item.toString());
            continue;
        }
        bool wayGiven = false;
        const RowResult r =
            writeFileRow(main, item.toList(), dedup, [&](int code) { wayGiven = wayGiven || givesWay(code); }, &cache);
        if (wayGiven || givesWay(r.code)) return stop(item.toList().value(0).toString());
        if (!r.written && !r.problem.isEmpty()) daemonTrace(QStringLiteral("Local database row passed over: %1").arg(r.problem));
    }
    if (!t.commit()) {
        if (error) *error = main.lastErrorMessage();
        daemonTrace(QStringLiteral("Local database batch not committed: %1").arg(main.lastErrorMessage()));
        return false;
    }
    return true;
}

void LocalCxDatabaseWrapper::insertRecordIntoMainDBandPathuserNameoperationType(const QVariantList& batch,
                                                                                const QString& folder, const QString& user,
                                                                                const QString& operation) {
    updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(folder, user, nullptr, batch, operation);
}

bool LocalCxDatabaseWrapper::updateMasterDatabaseWorkermainDBNameerror(const QString& folder, const QString& user,
                                                                       QString* error) {
    if (!db_.isOpen()) {
        if (error) *error = QStringLiteral("no journal is open");
        return false;
    }
    cx::sql::Database main;
    if (!openKeyed(main, folder, user, error)) return false;
    const bool dedup = dedupFor(folder, user);
    cx::sql::Transaction t(main);
    int statements = 0;
    const int pauseMs = gMergePauseMs.load();
    auto counted = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (++statements % 50 == 0 && pauseMs > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(pauseMs)));
    };
    // Any failure but an existing row ends the merge: what was written is
    // committed (a later merge updates it) and the journal stays for that merge.
    auto stop = [&](const QString& what, int code) {
        const QString text = main.lastErrorMessage();
        daemonTrace(QStringLiteral("Local database merge stopped at %1: code %2 %3").arg(what).arg(code).arg(text));
        t.commit();
        if (error) *error = text.isEmpty() ? QStringLiteral("merge stopped with code %1").arg(code) : text;
        return false;
    };

    cx::sql::Statement ins = db_.prepare(QStringLiteral(
        "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, BKSET_LMD, "
        "SYNC_DATE, VERSION, FOLDER_ID, MPC, ENC_NAME FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT' ORDER BY FILEPATH"));
    if (!ins.isValid()) return stop(QStringLiteral("the journal's rows (%1)").arg(db_.lastErrorMessage()), db_.lastErrorCode());
    // Inserts come before every delete, so the folder ids found stay true for all of them.
    RowWriterCache cache;
    while (ins.step()) {
        const QVariantList row = rowFromJournal(ins, dedup);
        int folderInserts = 0, worst = cx::sql::kOk;
        const RowResult r = writeFileRow(main, row, dedup, [&](int code) {
            ++folderInserts;
            if (!harmless(code) && harmless(worst)) worst = code;
        }, &cache);
        counted(folderInserts + 1);
        if (!harmless(worst)) return stop(row.value(0).toString(), worst);
        if (!harmless(r.code)) return stop(row.value(0).toString(), r.code);
        if (!r.written && !r.problem.isEmpty()) daemonTrace(QStringLiteral("Local database merge passed over: %1").arg(r.problem));
    }
    if (!harmless(ins.code())) return stop(QStringLiteral("reading the journal"), ins.code());

    cx::sql::Statement del = db_.prepare(QStringLiteral("SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'DELETE'"));
    if (!del.isValid()) return stop(QStringLiteral("the journal's deletes"), db_.lastErrorCode());
    while (del.step()) {
        const QString path = del.text(0);
        if (!deletePathFromMainTables(main, path)) {
            const int code = main.lastErrorCode();
            if (!harmless(code)) return stop(path, code);
            daemonTrace(QStringLiteral("Local database merge passed over the delete of %1").arg(path));
        }
        counted(1);
    }
    if (!harmless(del.code())) return stop(QStringLiteral("reading the journal"), del.code());
    if (!t.commit()) return stop(QStringLiteral("the commit"), main.lastErrorCode());
    return true;
}

bool LocalCxDatabaseWrapper::updateMasterDatabasemainDBNameerror(const QString& folder, const QString& user, QString* error) {
    if (!QFileInfo::exists(folder)) {
        if (error) *error = QStringLiteral("no folder %1").arg(folder);
        return false;
    }
    return updateMasterDatabaseWorkermainDBNameerror(folder, user, error);
}

bool LocalCxDatabaseWrapper::mergeDatabasemasterDBPathmainDBNameerror(const QString& journal, const QString& folder,
                                                                      const QString& user, QString* error) {
    const QFileInfo fi(journal);
    if (!openDatabaseAtPathmainDBNameerror(fi.path(), fi.fileName(), error)) return false;
    const bool ok = updateMasterDatabasemainDBNameerror(folder, user, error);
    closeDatabase();
    return ok;
}

bool LocalCxDatabaseWrapper::cleanupDatabaseAtPathmainDBNameerror(const QString& folder, const QString& user, QString* error) {
    bool found = false;
    // Links are not followed: a journal is merged only where it really lies.
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList journals;
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().suffix() == QLatin1String("tvt")) journals << path;
    }
    journals.sort();
    for (const QString& path : journals) {
        found = true;
        if (mergeDatabasemasterDBPathmainDBNameerror(path, folder, user, error)) {
            removeDataBaseAtPath(path);
        } else {
            daemonTrace(QStringLiteral("Journal %1 kept for the next merge").arg(path));
        }
    }
    return found;
}

}  // namespace cx::localdb
