#include "daemon/backupsetdb/BackupSetSchema.h"

#include <QSet>
#include <QTimeZone>

namespace cx::backupsetdb {

namespace keys {

QString parentPath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) return QStringLiteral("/");
    return path.left(slash);
}

QString lastComponent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

QString folderKeyForFolder(const QString& folder) {
    if (folder.isEmpty() || folder == QLatin1String("/")) return QStringLiteral("'/'");
    return QLatin1Char('\'') + folder + QStringLiteral("/'");
}

QString folderKeyForPath(const QString& path) { return folderKeyForFolder(parentPath(path)); }

QString nameKeyForPath(const QString& path) { return QLatin1Char('\'') + lastComponent(path) + QLatin1Char('\''); }

QString trimFirstLastCharacters(const QString& text) {
    if (text.size() < 2) return QString();
    return text.mid(1, text.size() - 2);
}

QString rebuildPath(const QString& storedFolder, const QString& storedName) {
    return trimFirstLastCharacters(storedFolder) + trimFirstLastCharacters(storedName);
}

QString backupsetName(const QString& profile) { return QStringLiteral("Default Backupset_") + profile; }

QString defaultDateDescription(const QDateTime& when) {
    return when.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" +0000");
}

bool isSupportedImage(const QString& path) {
    static const QSet<QString> kImages{QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("bmp"),
                                       QStringLiteral("dib"),  QStringLiteral("rle"),  QStringLiteral("gif"),
                                       QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("jpe"),
                                       QStringLiteral("jfif"), QStringLiteral("png"),  QStringLiteral("jp2"),
                                       QStringLiteral("psd"),  QStringLiteral("tga")};
    const QString name = lastComponent(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && kImages.contains(name.mid(dot + 1).toLower());
}

}  // namespace keys

namespace schema {

// Names are compared byte for byte (no NOCASE): on Linux "A.txt" and "a.txt"
// are two files and both get a row.
QString tvfolderDefinition(int accountKind) {
    const QString unique = accountKind == kAccountProduction ? QStringLiteral("UNIQUE(NAME, MPC_NAME)")
                                                             : QStringLiteral("UNIQUE(NAME)");
    return QStringLiteral(
               "CREATE table if not exists tvfolder (DIRID integer PRIMARY KEY AUTOINCREMENT, "
               "NAME char(1024) NOT NULL, FILE_LMD char(256), FILE_SIZE __int64, LEVEL_NO integer DEFAULT 0, "
               "SEEK_ID char(50), SYNC_DATE char(50), MPC_NAME char(1024), %1)")
        .arg(unique);
}

QString tvfileDefinition() {
    return QStringLiteral(
        "CREATE table if not exists tvfile (FILEID integer PRIMARY KEY AUTOINCREMENT, "
        "DIRID integer NOT NULL REFERENCES tvfolder(DIRID), NAME char(1024) NOT NULL, FILE_LMD char(256), "
        "FILE_SIZE __int64, FILE_OR_FOLDER integer DEFAULT 0, BKSET_LMD char(50), SYNC_DATE char(50), "
        "BACKUP_STATUS integer DEFAULT 0, BKSET_NAME char(50), HASH_VALUE char(80), THUMB integer DEFAULT 0, "
        "EXCLUDED integer DEFAULT 0, CONSIDERED integer DEFAULT 0, SEEK_ID char(50), FULLPATHSEEK_ID char(50), "
        "LINK_CONSIDERED integer DEFAULT 0, CDP_CONSIDERED integer DEFAULT 0, UNIQUE(DIRID, NAME, BKSET_NAME))");
}

// BKSET_NAME and CONSIDERED are part of the table: the checksum pages and flags use them.
QString tvchecksumDefinition() {
    return QStringLiteral(
        "CREATE table if not exists tvchecksum (HASH_VALUE char(80) PRIMARY KEY, BACKUP_STATUS integer DEFAULT 1, "
        "FULLPATHSEEK_ID char(50), DIR_NAME char(50), FILE_NAME char(50), VERSION integer DEFAULT 0, "
        "BKSET_NAME char(50), CONSIDERED integer DEFAULT 0)");
}

QString tvfileCleanupDefinition() {
    return QStringLiteral(
        "CREATE table if not exists tvfile_cleanup (FILEID integer PRIMARY KEY AUTOINCREMENT, "
        "DIRID integer NOT NULL REFERENCES tvfolder(DIRID), NAME char(1024) NOT NULL, FILE_LMD char(256), "
        "FILE_SIZE __int64, FILE_OR_FOLDER integer DEFAULT 0, BKSET_LMD char(50), SYNC_DATE char(50), "
        "BACKUP_STATUS integer DEFAULT 0, BKSET_NAME char(50), HASH_VALUE char(80), THUMB integer DEFAULT 0, "
        "EXCLUDED integer DEFAULT 0, CONSIDERED integer DEFAULT 0, SEEK_ID char(50), FULLPATHSEEK_ID char(50), "
        "UNIQUE(DIRID, NAME, BKSET_NAME))");
}

QString cdpTempDefinition() {
    return QStringLiteral(
        "CREATE table if not exists cdp_temp (FILE_PATH char(1024) primary key, FILE_LMD char(256), "
        "FILE_SIZE __int64, BKSET_NAME char(50), THUMB integer DEFAULT 0, UPDATED_NAME char(256), "
        "UPDATE_TYPE integer )");
}

CreateResult createBackupSetTables(cx::sql::Database& db, int accountKind) {
    CreateResult r;
    if (db.tableExists(QStringLiteral("tvfolder"))) return r;
    r.created = true;
    auto run = [&](const QString& sql, const char* what) {
        const bool ok = db.exec(sql);
        if (!ok) r.errors << QStringLiteral("%1 error %2").arg(QLatin1String(what), db.lastErrorMessage());
        return ok;
    };
    if (run(tvfolderDefinition(accountKind), "tvfolder"))
        r.tvfolderIndex = run(QStringLiteral("CREATE index tvfolder_indx ON tvfolder (NAME)"), "tvfolder");
    if (run(tvfileDefinition(), "tvfile")) {
        r.tvfileIndex = run(QStringLiteral("CREATE index tvfile_indx ON tvfile (NAME)"), "tvfile");
        // Served lookups of the checksum flows (IN lists by checksum, pages of
        // empty checksums) and of the link flags by full-path seek id.
        run(QStringLiteral("CREATE index IF NOT EXISTS tvfile_bkset_hash_indx ON tvfile (BKSET_NAME, HASH_VALUE)"),
            "tvfile");
        run(QStringLiteral("CREATE index IF NOT EXISTS tvfile_fullpathseek_indx ON tvfile (FULLPATHSEEK_ID)"),
            "tvfile");
    }
    if (accountKind == kAccountDedupEnabled) run(tvchecksumDefinition(), "tvchecksum");
    run(tvfileCleanupDefinition(), "tvfile_cleanup");
    if (accountKind != kAccountProduction) {
        cx::sql::Statement st =
            db.prepare(QStringLiteral("INSERT INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)"));
        st.bind(1, QStringLiteral("'/'")).bind(2, QString()).bind(3, QStringLiteral("1024")).bind(4, QStringLiteral("0"));
        if (!st.exec()) r.errors << QStringLiteral(" error %1").arg(db.lastErrorMessage());
    }
    return r;
}

bool ensureFileIndexes(cx::sql::Database& db) {
    if (!db.tableExists(QStringLiteral("tvfile"))) return true;
    // Each is tried even when one before it fails.
    bool ok = db.exec(QStringLiteral("CREATE index IF NOT EXISTS tvfile_indx ON tvfile (NAME)"));
    ok = db.exec(QStringLiteral("CREATE index IF NOT EXISTS tvfile_bkset_hash_indx ON tvfile (BKSET_NAME, HASH_VALUE)")) && ok;
    ok = db.exec(QStringLiteral("CREATE index IF NOT EXISTS tvfile_fullpathseek_indx ON tvfile (FULLPATHSEEK_ID)")) && ok;
    return ok;
}

bool createCdpTable(cx::sql::Database& db) {
    if (db.tableExists(QStringLiteral("cdp_temp"))) return true;
    return db.exec(cdpTempDefinition());
}

}  // namespace schema

}  // namespace cx::backupsetdb
