#include "daemon/localdb/LocalDatabaseSelections.h"

#include "daemon/localdb/LocalDatabaseFormat.h"

namespace cx::localdb {

const char kAbsentDate[] = "0000/00/00 00:00:00";

namespace {

using cx::sql::Database;
using cx::sql::Statement;

const QString kSix = QStringLiteral(
    "SELECT f.MPC, f.FOLDER_ID, f.FILE_SIZE, f.FILE_LMD, f.FILE_OR_FOLDER, f.ENC_NAME, f.NAME, d.NAME "
    "FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID WHERE ");
const QString kLiveFile = QStringLiteral("(f.FILE_LMD IS NULL OR f.FILE_LMD <> '0000/00/00 00:00:00')");
const QString kLiveFolder = QStringLiteral("(d.FILE_LMD IS NULL OR d.FILE_LMD <> '0000/00/00 00:00:00')");

QString folderPathOf(const QString& storedFolder) { return unquoted(storedFolder); }

QVariantMap six(const Statement& st) {
    return {{"mpcName", st.text(0)},          {"folderID", st.text(1)},    {"FileSize", st.text(2)},
            {"FileModificationDate", st.text(3)}, {"VersionInfo", st.text(4)}, {"encFilename", st.text(5)}};
}

// Steps a prepared statement, handing each row on; *failed when it did not end cleanly.
template <typename Fn>
void rows(Database& db, Statement& st, bool* failed, Fn&& fn) {
    if (!st.isValid()) {
        if (failed) *failed = true;
        return;
    }
    while (st.step()) fn(st);
    if (st.code() != cx::sql::kDone && failed) *failed = true;
    (void)db;
}

QString storedForRelative(const QString& rel) {
    QString r = rel;
    while (r.startsWith(u'/')) r.remove(0, 1);
    while (r.endsWith(u'/')) r.chop(1);
    return r.isEmpty() ? QStringLiteral("'/'") : storedFolderName(u'/' + r);
}

QString likeContains(const QString& key) { return u'%' + cx::sql::escapeLike(key) + u'%'; }

// "'" + path + "/", the literal prefix of a folder and everything below it.
QString folderPrefix(const QString& absolute) {
    QString p = absolute;
    if (!p.endsWith(u'/')) p += u'/';
    return u'\'' + p;
}

}  // namespace

QVariantList fetchChildren(Database& db, const QString& relativeFolder, bool* failed) {
    QVariantList out;
    QString r = relativeFolder;
    while (r.startsWith(u'/')) r.remove(0, 1);
    while (r.endsWith(u'/')) r.chop(1);
    const QString prefix = r.isEmpty() ? QStringLiteral("'/") : QStringLiteral("'/%1/").arg(r);
    Statement folders = db.prepare(QStringLiteral("SELECT d.NAME FROM tvfolder d WHERE substr(d.NAME, 1, length(?1)) = ?1 AND ") +
                                   kLiveFolder);
    if (folders.isValid()) folders.bind(1, prefix);
    rows(db, folders, failed, [&](Statement& st) {
        const QString name = st.text(0);
        const QString rest = name.mid(prefix.size());
        // Direct children only: one non-empty component, then "/'".
        if (!rest.endsWith(QLatin1String("/'"))) return;
        const QString middle = rest.chopped(2);
        if (middle.isEmpty() || middle.contains(u'/')) return;
        out << QVariantMap{{"FileName", unquoted(name)}, {"FileType", "D"}};
    });
    Statement files = db.prepare(QStringLiteral("SELECT f.NAME, f.FILE_LMD, f.FILE_SIZE, f.FILE_OR_FOLDER FROM tvfile f "
                                                "JOIN tvfolder d ON f.DIRID = d.DIRID WHERE d.NAME = ?1 AND d.NAME = ?1 "
                                                "COLLATE BINARY AND ") +
                                 kLiveFile);
    if (files.isValid()) files.bind(1, storedForRelative(r));
    rows(db, files, failed, [&](Statement& st) {
        out << QVariantMap{{"FileName", unquoted(st.text(0))},
                           {"FileModificationDate", st.text(1)},
                           {"FileSize", st.text(2)},
                           {"FileType", "F"},
                           {"VersionInfo", st.text(3)}};
    });
    return out;
}

QVariantList searchForKeyInsidePath(Database& db, const QString& key, const QString& root, bool* failed) {
    QVariantList out;
    Statement st = db.prepare(kSix + QStringLiteral("substr(d.NAME, 1, length(?1)) = ?1 AND (f.NAME LIKE ?2 ESCAPE '\\' OR "
                                                    "substr(d.NAME, length(?1) + 1) LIKE ?2 ESCAPE '\\') AND ") +
                              kLiveFile);
    if (st.isValid()) st.bind(1, folderPrefix(root)).bind(2, likeContains(key));
    rows(db, st, failed, [&](Statement& s) {
        QVariantMap m = six(s);
        m.insert("FileName", folderPathOf(s.text(7)) + unquoted(s.text(6)));
        out << m;
    });
    return out;
}

QVariantList searchEncryptedNameForPath(Database& db, const QString& relativePath, bool* failed) {
    QString p = relativePath;
    while (p.startsWith(u'/')) p.remove(0, 1);
    const qsizetype cut = p.lastIndexOf(u'/');
    const QString folder = cut < 0 ? QString() : p.left(cut);
    const QVariantList all = searchEncryptedNameForPaths(db, folder, {p.mid(cut + 1)}, failed);
    return all.isEmpty() ? QVariantList() : QVariantList{all.first()};
}

QVariantList searchEncryptedNameForPaths(Database& db, const QString& relativeFolder, const QStringList& names, bool* failed) {
    QVariantList out;
    for (const QString& name : names) {
        Statement st = db.prepare(kSix + QStringLiteral("d.NAME = ?1 AND d.NAME = ?1 COLLATE BINARY AND f.NAME = ?2 AND "
                                                        "f.NAME = ?2 COLLATE BINARY AND ") +
                                  kLiveFile);
        if (st.isValid()) st.bind(1, storedForRelative(relativeFolder)).bind(2, storedFileName(name));
        rows(db, st, failed, [&](Statement& s) { out << six(s); });
    }
    return out;
}

QVariantList searchEncryptedNameInsidePaths(Database& db, const QStringList& relativeFolders, bool* failed) {
    QVariantList out;
    for (const QString& folder : relativeFolders) {
        Statement st = db.prepare(kSix + QStringLiteral("d.NAME = ?1 AND d.NAME = ?1 COLLATE BINARY AND ") + kLiveFile);
        if (st.isValid()) st.bind(1, storedForRelative(folder));
        rows(db, st, failed, [&](Statement& s) { out << six(s); });
    }
    return out;
}

QVariantList searchEncryptedNameInsidePathForFolderVersion(Database& db, const QString& root, qint64 version, bool* failed) {
    QVariantList out;
    Statement st = db.prepare(kSix + QStringLiteral("substr(d.NAME, 1, length(?1)) = ?1 AND f.FILE_OR_FOLDER > ?2 "
                                                    "ORDER BY f.rowid"));
    if (st.isValid()) st.bind(1, folderPrefix(root)).bind(2, version);
    rows(db, st, failed, [&](Statement& s) { out << six(s); });
    return out;
}

QVariantList searchEncryptedNameInsidePath(Database& db, const QString& folder, bool withFilePath, bool* failed,
                                           bool onlyExactMarker) {
    QVariantList out;
    const bool all = onlyExactMarker ? folder == QLatin1String("//") : folder.contains(QLatin1String("//"));
    Statement st = db.prepare(kSix + (all ? QString() : QStringLiteral("substr(d.NAME, 1, length(?1)) = ?1 AND ")) + kLiveFile);
    if (st.isValid() && !all) st.bind(1, folderPrefix(folder));
    rows(db, st, failed, [&](Statement& s) {
        QVariantMap m = six(s);
        if (withFilePath) {
            // Paths read from a destination are used only in their canonical form.
            const QString name = unquoted(s.text(6));
            const QString path = canonicalDatabasePath(folderPathOf(s.text(7)) + name);
            if (path.isEmpty() || name.contains(u'/')) {
                daemonTrace(QStringLiteral("Local database row with an unusable path skipped: %1%2").arg(s.text(7), s.text(6)));
                return;
            }
            m.insert("FilePath", path);
        }
        out << m;
    });
    return out;
}

QStringList getAllFilesInside(Database& db, const QString& prefix) {
    QStringList out;
    const QString p = u'\'' + prefix;
    Statement files = db.prepare(QStringLiteral("SELECT d.NAME, f.NAME FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID "
                                                "WHERE substr(d.NAME, 1, length(?1)) = ?1 AND ") +
                                 kLiveFile);
    if (files.isValid()) files.bind(1, p);
    rows(db, files, nullptr, [&](Statement& s) { out << folderPathOf(s.text(0)) + unquoted(s.text(1)); });
    Statement folders =
        db.prepare(QStringLiteral("SELECT d.NAME FROM tvfolder d WHERE substr(d.NAME, 1, length(?1)) = ?1 AND ") + kLiveFolder);
    if (folders.isValid()) folders.bind(1, p);
    rows(db, folders, nullptr, [&](Statement& s) { out << folderPathOf(s.text(0)); });
    return out;
}

bool doesFileExistOnPortable(Database& db, const QString& path) {
    const QString canonical = canonicalDatabasePath(path);
    if (canonical.isEmpty() || canonical == QLatin1String("/")) return false;
    const qsizetype cut = canonical.lastIndexOf(u'/');
    bool failed = false;
    return !searchEncryptedNameForPaths(db, canonical.left(cut), {canonical.mid(cut + 1)}, &failed).isEmpty();
}

QVariantMap getProperties(Database& db, const QString& path, bool isFolder) {
    if (!isFolder) {
        Statement st = db.prepare(QStringLiteral("SELECT TOTAL(f.FILE_SIZE), COUNT(*) FROM tvfile f JOIN tvfolder d ON "
                                                 "f.DIRID = d.DIRID WHERE substr(d.NAME, 1, length(?1)) = ?1 AND ") +
                                  kLiveFile);
        if (!st.isValid()) return {{"Status", "Failure"}};
        st.bind(1, folderPrefix(path));
        if (!st.step()) return {{"Status", "Failure"}};
        return {{"fileSize", st.text(0)}, {"FileCount", st.text(1)}, {"Status", "Success"}};
    }
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    Statement st = db.prepare(QStringLiteral("SELECT FILE_SIZE, FILE_LMD FROM tvfile WHERE NAME = ?1 AND NAME = ?1 COLLATE BINARY"));
    QVariantMap out{{"Status", "Failure"}};
    if (st.isValid()) st.bind(1, storedFileName(name));
    rows(db, st, nullptr, [&](Statement& s) {
        out = {{"fileSize", s.text(0)}, {"lastModifiedDate", s.text(1)}, {"Status", "Success"}};
    });
    return out;
}

QVariantMap renameFile(Database& db, const QVariantMap& request) {
    QVariantMap out = request;
    const QString from = canonicalDatabasePath(request.value("OriginalPath").toString());
    const QString to = canonicalDatabasePath(request.value("RenamedPath").toString());
    auto fail = [&] {
        out.insert("Status", "Failure");
        out.insert("ErrorDesc", "Database update failed");
        return out;
    };
    if (from.isEmpty() || to.isEmpty() || from == QLatin1String("/") || to == QLatin1String("/")) return fail();
    const qsizetype cut = from.lastIndexOf(u'/');
    Statement st = db.prepare(QStringLiteral("UPDATE tvfile SET NAME = ?3 WHERE NAME = ?2 AND NAME = ?2 COLLATE BINARY AND "
                                             "DIRID = (SELECT DIRID FROM tvfolder WHERE NAME = ?1 AND NAME = ?1 COLLATE BINARY)"));
    if (!st.isValid()) return fail();
    st.bind(1, cut == 0 ? QStringLiteral("'/'") : storedFolderName(from.left(cut)))
        .bind(2, storedFileName(from.mid(cut + 1)))
        .bind(3, storedFileName(to.mid(to.lastIndexOf(u'/') + 1)));
    if (!st.exec()) return fail();
    out.insert("Status", "Success");
    return out;
}

QVariantMap renameFolder(Database& db, const QVariantMap& request) {
    QVariantMap out = request;
    const QString from = canonicalDatabasePath(request.value("OriginalPath").toString());
    const QString to = canonicalDatabasePath(request.value("RenamedPath").toString());
    auto fail = [&] {
        out.insert("Status", "Failure");
        out.insert("ErrorDesc", "Database update failed");
        return out;
    };
    if (from.isEmpty() || to.isEmpty() || from == QLatin1String("/") || to == QLatin1String("/")) return fail();
    Statement st = db.prepare(QStringLiteral(
        "UPDATE tvfolder SET NAME = ?2 || substr(NAME, length(?1) + 1) WHERE substr(NAME, 1, length(?1)) = ?1"));
    if (!st.isValid()) return fail();
    st.bind(1, folderPrefix(from)).bind(2, folderPrefix(to));
    if (!st.exec()) return fail();
    out.insert("Status", "Success");
    return out;
}

double usedQuota(Database& db, bool* ok) {
    Statement st = db.prepare(QStringLiteral("SELECT TOTAL(FILE_SIZE) FROM tvfile"));
    const bool row = st.isValid() && st.step();
    if (ok) *ok = row;
    return row ? st.real(0) : 0;
}

}  // namespace cx::localdb
