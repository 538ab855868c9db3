#include "daemon/localdb/LDBMerges.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/SafeNames.h"
#include "common/platform/NotificationCenter.h"
#include "common/sqlcipher/SqlCipher.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "common/platform/Clock.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBListingReader.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

DataBaseWrapper& DataBaseWrapper::common() {
    static DataBaseWrapper w;
    return w;
}

void DataBaseWrapper::setDedupLookup(std::function<bool(const QString&)> lookup) {
    std::lock_guard<std::mutex> g(lookupMutex_);
    dedupLookup_ = std::move(lookup);
}

bool DataBaseWrapper::updateMasterDataBaseuser(const QString& folder, const QString& user) {
    {
        std::lock_guard<std::mutex> g(mLock);
        if (shouldGoInSide) return false;
        shouldGoInSide = true;
    }
    const bool r = mergeLocked(folder, user);
    {
        std::lock_guard<std::mutex> g(mLock);
        shouldGoInSide = false;
    }
    idle_.notify_all();
    return r;
}

bool DataBaseWrapper::updateMasterDataBaseuserWaiting(const QString& folder, const QString& user) {
    {
        std::unique_lock<std::mutex> g(mLock);
        idle_.wait(g, [this] { return !shouldGoInSide; });
        shouldGoInSide = true;
    }
    const bool r = mergeLocked(folder, user);
    {
        std::lock_guard<std::mutex> g(mLock);
        shouldGoInSide = false;
    }
    idle_.notify_all();
    return r;
}

bool DataBaseWrapper::mergeLocked(const QString& folderIn, const QString& user) {
    const QString folder = folderIn.endsWith(u'/') ? folderIn : folderIn + u'/';
    if (!QFileInfo(folder).isDir() || !cx::isSafePathComponent(user)) return false;
    bool dedup = false;
    {
        std::lock_guard<std::mutex> g(lookupMutex_);
        if (dedupLookup_) dedup = dedupLookup_(user);
    }
    const QByteArray key = configuredDatabaseKey();
    bool result = false, met = false;
    // Items of the folder only; links are not journals.
    const QStringList items = QDir(folder).entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    for (const QString& item : items) {
        if (QFileInfo(item).suffix() != QLatin1String("tvt")) continue;
        met = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        int columns = -1;
        {
            cx::sql::Database temp;
            if (key.isEmpty() || !temp.open(folder + item, key, false)) {
                daemonTrace(QStringLiteral("DB Error tempDB %1 code %2").arg(temp.lastErrorMessage()).arg(temp.lastCode()));
                continue;
            }
            cx::sql::Statement st = temp.prepare(QStringLiteral("SELECT * FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT' order by FILEPATH"));
            const int code = temp.lastErrorCode();
            if (!st.isValid() || code == 5 || code == 14 || code == 6 || code == 1) {
                daemonTrace(QStringLiteral("DB Error tempDB1 %1 code %2").arg(temp.lastErrorMessage()).arg(code));
                continue;
            }
            if (code != 0) daemonTrace(QStringLiteral("DB Error tempDB2 %1 code %2").arg(temp.lastErrorMessage()).arg(code));
            columns = st.columnCount();
        }
        if (columns != 13) {
            daemonTrace(QStringLiteral("Journal %1 has %2 columns; left in place").arg(folder + item).arg(columns));
            continue;
        }
        result = true;
        LocalCxDatabaseWrapper w;
        w.setIsDedupServer(dedup);
        QString error;
        if (w.openDatabaseAtPathmainDBNameerror(folder, item, &error) &&
            w.updateMasterDatabasemainDBNameerror(folder, user, &error)) {
            w.removeDataBaseAtPath(folder + item);
        } else {
            const int code = w.dataBaseHandle() ? w.dataBaseHandle()->lastErrorCode() : 0;
            w.closeDatabase();
            daemonTrace(QStringLiteral("Local DB path %1 merge error %2 DB Error : %3 (%4)").arg(folder).arg(0).arg(code).arg(error));
        }
    }
    if (met) {
        const QString name = TvLocalizedString(QStringLiteral("updateRestoreView"));
        cx::platform::NotificationCenter::defaultCenter().postNotification(name.isEmpty() ? QStringLiteral("updateRestoreView") : name);
        daemonTrace(QStringLiteral("updateRestoreView posted for %1").arg(folder));
    }
    return result;
}

bool mergeDatabaseAtPathtoDatabaseAtPath(const QString& source, const QString& target) {
    cx::sql::Database from, to;
    if (!from.open(source, QByteArray(), false) || !to.open(target, QByteArray(), false)) return false;
    cx::sql::Transaction t(to);
    cx::sql::Statement rows = from.prepare(QStringLiteral(
        "SELECT FILEPATH, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE FROM FILE_TABLE WHERE ENC_PSWD <> 'NA' OR "
        "BKSET_LMD <> 'NA' OR SYNC_DATE <> 'NA'"));
    if (!rows.isValid()) return false;
    cx::sql::Statement up = to.prepare(QStringLiteral(
        "UPDATE FILE_TABLE SET FILE_LMD = ?2, FILE_SIZE = ?3, BKSET_LMD = ?4, SYNC_DATE = ?5 WHERE FILEPATH = ?1"));
    if (!up.isValid()) return false;
    while (rows.step()) {
        up.reset();
        up.bind(1, rows.text(0)).bind(2, rows.text(1)).bindVariant(3, rows.value(2)).bind(4, rows.text(3)).bind(5, rows.text(4));
        up.exec();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return t.commit();
}

bool mergeFinalLDBtoLocalLDB(const QString& account, LDBListingReader* reader) {
    if (!cx::isSafePathComponent(account)) return false;
    if (reader) reader->writeRemnant();
    setLDBDetailforKey(account, true, QStringLiteral("Is listing done for recalculate"));
    const QString listingFolder = cx::operations::tablePath(QStringLiteral("LDBListingFolder"), {account});
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {account});
    if (listingFolder.isEmpty() || ldbFolder.isEmpty()) return false;
    const QString ldb = CxDatabaseWrapper::mainDatabasePath(ldbFolder, account);
    const QString listing = CxDatabaseWrapper::mainDatabasePath(listingFolder, account);
    const QString oldCopy = QDir::cleanPath(listingFolder) + u'/' + account + QStringLiteral("_temp.tv");
    bool replaced = false;
    if (QFileInfo(listing).isFile()) {
        QFile::remove(oldCopy);
        if (QFileInfo(ldb).isFile() && QFile::copy(ldb, oldCopy)) mergeDatabaseAtPathtoDatabaseAtPath(oldCopy, listing);
        // The new database is copied beside the old one and renamed over it, so
        // a copy that fails half-way leaves the old one in place.
        makeFolder(ldbFolder);
        const QString incoming = ldb + QStringLiteral(".incoming");
        QFile::remove(incoming);
        if (QFile::copy(listing, incoming) && ::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(ldb).constData()) == 0) {
            replaced = true;
        } else {
            QFile::remove(incoming);
            daemonTrace(QStringLiteral("Listing of %1 not put in place of its database").arg(account));
        }
    }
    cx::operations::removeTree(listingFolder);
    const QString details = cx::operations::tablePath(QStringLiteral("LDBDetailsFilePath"), {account});
    if (!details.isEmpty() && QFileInfo(details).isFile())
        setLDBDetailforKey(account, cx::platform::Clock::instance().now().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
                           QStringLiteral("Login Date"));
    QFile::setPermissions(ldbFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return replaced;
}

bool ZebmergeFinalLDBtoLocalLDB(const QString& account) { return mergeFinalLDBtoLocalLDB(account, nullptr); }

void cleanupLDBFiles(const QString& account) {
    if (!cx::isSafePathComponent(account)) return;
    auto safeDeleteFile = [](const QString& p) {
        if (!p.isEmpty() && QFileInfo(p).isFile()) QFile::remove(p);
    };
    safeDeleteFile(cx::operations::tablePath(QStringLiteral("LDBSource"), {account}));
    const QString destination = cx::operations::tablePath(QStringLiteral("LDBDestination"), {account});
    if (!destination.isEmpty()) safeDeleteFile(QDir::cleanPath(destination) + QStringLiteral("/filelist_final.ldb"));
    safeDeleteFile(cx::operations::tablePath(QStringLiteral("LDBError"), {account}));
}

bool doLocalMerge(const QString& ldbFolder, const QString& mergeFolder, const QString& user) {
    if (!cx::isSafePathComponent(user)) return false;
    QStringList journals;
    QDirIterator it(ldbFolder, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (p.endsWith(QLatin1String(".tvt"))) journals << p;
    }
    if (journals.isEmpty()) return false;
    removeLocalMergeFiles(mergeFolder);
    if (!QDir(QFileInfo(QDir::cleanPath(mergeFolder)).path()).exists() || !QDir().mkdir(QDir::cleanPath(mergeFolder))) {
        daemonTrace(QStringLiteral("doLocalMerge: cannot make %1").arg(mergeFolder));
        return false;
    }
    const QString merge = QDir::cleanPath(mergeFolder) + u'/';
    QFile::copy(CxDatabaseWrapper::mainDatabasePath(ldbFolder, user), CxDatabaseWrapper::mainDatabasePath(merge, user));
    for (const QString& j : journals)
        if (QFileInfo(j).isFile()) QFile::copy(j, merge + QFileInfo(j).fileName());
    CxDatabaseWrapper w;
    QString error;
    w.cleanupDatabaseAtPathmainDBNameerror(merge, user, &error);
    if (!error.isEmpty()) daemonTrace(QStringLiteral("doLocalMerge: cleanupDatabaseAtPath Error: %1").arg(error));
    return true;
}

void removeLocalMergeFiles(const QString& mergeFolder) {
    if (QFileInfo::exists(mergeFolder)) cx::operations::removeTree(mergeFolder);
}

}  // namespace cx::localdb
