// A local backup through the real daemon: an application asks over the
// loopback link for a backup of a small tree to a drive (a sandbox folder that
// the mount table and sysfs report as a mounted USB disk); the stand-in utility stores
// every file in its portable layout and the daemon records each one in the
// destination's local file database, whose schema other programs read.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/platform/Plist.h"
#include "common/sqlcipher/SqlCipher.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
const QByteArray kKey = "0123abcd";  // the key the sandbox account gives the daemon

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeOwned(const QString& path, const QByteArray& bytes, uid_t uid, gid_t gid) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(bytes);
    f.close();
    return ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

QList<QStringList> query(const QString& db, const QString& sql) {
    QList<QStringList> out;
    cx::sql::Database d;
    if (!d.open(db, kKey, false)) return out;
    cx::sql::Statement st = d.prepare(sql);
    while (st.isValid() && st.step()) {
        QStringList row;
        for (int i = 0; i < st.columnCount(); ++i) row << st.text(i);
        out << row;
    }
    return out;
}

// The statements of the shared format, as SQLite keeps them in its schema table
// (leading keywords upper-cased, "if not exists" dropped).
QStringList expectedSchema() {
    QStringList s = {
        "CREATE table if not exists tvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null collate "
        "nocase,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,UNIQUE(NAME))",
        "CREATE index tvfolder_indx ON tvfolder (NAME)",
        "CREATE table if not exists tvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
        "char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT "
        "0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
        "__int64,THUMB integer DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) "
        "references tvfolder (DIRID),UNIQUE(dirid, name))",
        "CREATE index tvfile_indx ON tvfile (NAME)",
    };
    for (QString& x : s) x.replace("CREATE table if not exists ", "CREATE TABLE ").replace("CREATE index ", "CREATE INDEX ");
    return s;
}

int progressType(const FrameClient::Frame& f) { return f.object.value("progressType").toInt(-1); }

class LocalBackup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        for (const char* p : {"cx-transfer-utility", "CaldrixDaemon"})
            ASSERT_TRUE(QFileInfo(cx::test::programPath(p)).isExecutable()) << p << " not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");

        // The drive: a folder of the sandbox that the mount table lists as a mounted disk.
        drive = box->path("media/alice/Backup Drive");
        ASSERT_TRUE(box->addUsbDrive(drive, alice, &why)) << why.toStdString();

        // The tree to back up and the local backup set naming it.
        const QString home = alice.home;
        tree = {{home + "/Tree/a.txt", "alpha\n"},
                {home + "/Tree/with space.txt", "spaced name\n"},
                {home + "/Tree/sub/b.bin", QByteArray(200 * 1024, 'b')},
                {home + "/Tree/sub/deeper/photo.jpg", QByteArray("\xff\xd8\xff\xe0 not really a photo", 23)},
                {home + "/Tree/Case.txt", "upper\n"}};
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) ASSERT_TRUE(writeOwned(it.key(), it.value(), alice.uid, alice.gid));
        for (const QString& d : {home + "/Tree", home + "/Tree/sub", home + "/Tree/sub/deeper"})
            ::chown(QFile::encodeName(d).constData(), alice.uid, alice.gid);
        const QString setFile = home + "/.local/share/caldrix/ann/LocalBackupset.plist";
        ASSERT_TRUE(cx::platform::Plist::writeFile(setFile, QVariantList{home + "/Tree"}));
        ::chown(QFile::encodeName(setFile).constData(), alice.uid, alice.gid);

        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        if (box) box->stopDaemon();
    }

    // Runs one local backup to the drive; the completion's operation data.
    QJsonObject backup() {
        QJsonObject r{{"actionType", 0},        {"operationStartType", 0}, {"userName", kUser},
                      {"profileName", "alice"}, {"operationType", 1},      {"operationDetailedType", 8},
                      {"serverType", 0},        {"operationData", QJsonObject{{"localBackupDestination", drive}}}};
        if (!app->send("clientCoreOperation", r)) return {};
        while (auto f = app->waitFor("operationProgress", 120000))
            if (progressType(*f) == 6) return f->object.value("operationData").toObject();
        return {};
    }
    QString database() const { return drive + "/CaldrixBackup/ann/LDB/ann.tvenc"; }
    // The recorded files, read at once: the completion comes after the last record.
    QList<QStringList> recorded() const {
        return query(database(), "SELECT d.NAME, f.NAME, f.FILE_SIZE, f.FILE_LMD, f.FILE_OR_FOLDER, f.FOLDER_ID, "
                                 "f.ENC_NAME, f.MPC, f.THUMB FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID "
                                 "ORDER BY d.NAME, f.NAME");
    }
    QString trace() const { return QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))); }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice;
    QString drive;
    QMap<QString, QByteArray> tree;
    std::unique_ptr<FrameClient> app;
};

}  // namespace

TEST_F(LocalBackup, StoresEveryFileInThePortableLayoutAndRecordsItInTheDestinationDatabase) {
    const QJsonObject done = backup();
    ASSERT_EQ(done.value("completionStatus").toInt(-1), 0) << QJsonDocument(done).toJson().constData() << trace().toStdString();
    EXPECT_EQ(done.value("statsData").toObject().value("fileCountSuccessForEngine").toInteger(), tree.size());

    // The database: exactly the shared schema, one row per file.
    const QList<QStringList> rows = recorded();
    ASSERT_EQ(rows.size(), tree.size()) << trace().toStdString();
    QStringList schema;
    for (const QStringList& r : query(database(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
                                                  "'sqlite_%' ORDER BY rowid"))
        schema << r.first();
    EXPECT_EQ(schema, expectedSchema());
    EXPECT_EQ(query(database(), "SELECT NAME, FILE_SIZE FROM tvfolder WHERE DIRID = 1"), (QList<QStringList>{{"'/'", "1024"}}));

    const QString mpc = rows.first().at(7);
    ASSERT_FALSE(mpc.isEmpty());
    const QString computer = drive + "/CaldrixBackup/ann/" + mpc;
    QStringList seen;
    for (const QStringList& r : rows) {
        // Stored as the computer folder followed by the original path.
        const QString folder = r[0].mid(1, r[0].size() - 2), name = r[1].mid(1, r[1].size() - 2);
        ASSERT_TRUE(folder.startsWith("/" + mpc + "/")) << folder.toStdString();
        const QString original = folder.mid(mpc.size() + 1) + name;
        ASSERT_TRUE(tree.contains(original)) << original.toStdString();
        seen << original;
        const QFileInfo info(original);
        EXPECT_EQ(r[2].toLongLong(), info.size()) << original.toStdString();
        EXPECT_EQ(r[3], info.lastModified().toString("MM/dd/yyyy HH:mm:ss")) << original.toStdString();
        EXPECT_EQ(r[4], "1");
        EXPECT_EQ(r[8], original.endsWith(".jpg") ? "1" : "0");
        // The stored copy the row points at holds the file's bytes.
        ASSERT_FALSE(r[5].isEmpty() || r[6].isEmpty());
        EXPECT_EQ(readAll(computer + "/" + r[5] + "/" + r[6]), tree.value(original)) << original.toStdString();
    }
    seen.sort();
    EXPECT_EQ(seen, QStringList(tree.keys()));

    // The account's local-destination details.
    const QVariantMap details = cx::platform::Plist::readDictionary(box->tablePath("LDBDetailsLocalFilePath").replace("%@", kUser));
    EXPECT_EQ(details.value("User Name").toString(), kUser);
    EXPECT_TRUE(details.value("Account Type").toBool());

    // A second backup after one file changed: that file's row gets the new
    // version, the unchanged ones keep theirs, nothing is added.
    const QString changed = alice.home + "/Tree/a.txt";
    tree[changed] = "alpha, second edition\n";
    ASSERT_TRUE(writeOwned(changed, tree[changed], alice.uid, alice.gid));
    const QJsonObject again = backup();
    ASSERT_EQ(again.value("completionStatus").toInt(-1), 0) << QJsonDocument(again).toJson().constData();
    const QList<QStringList> after = recorded();
    ASSERT_EQ(after.size(), tree.size());
    for (const QStringList& r : after) {
        const QString original = r[0].mid(mpc.size() + 2, r[0].size() - mpc.size() - 3) + r[1].mid(1, r[1].size() - 2);
        EXPECT_EQ(r[4], original == changed ? "2" : "1") << original.toStdString();
        EXPECT_EQ(readAll(computer + "/" + r[5] + "/" + r[6]), tree.value(original)) << original.toStdString();
    }
}

TEST_F(LocalBackup, AFinishedLocalBackupHasItsUsedSpaceMeasured) {
    // The profile's signed-in account and the drive the application chose for local backups.
    ASSERT_TRUE(writeOwned(alice.home + "/.local/share/caldrix/CxLoginDetails.plist",
                           cx::platform::Plist::toData(QVariantMap{{"Username", kUser}}), alice.uid, alice.gid));
    ASSERT_TRUE(writeOwned(alice.home + "/.local/share/caldrix/ann/DestinationDrive.txt", drive.toUtf8(), alice.uid, alice.gid));
    const QString stored = alice.home + "/.local/share/caldrix/ann/LocalDriveUsedSpace.plist";
    ASSERT_FALSE(QFileInfo::exists(stored));
    const QJsonObject done = backup();
    ASSERT_EQ(done.value("completionStatus").toInt(-1), 0) << QJsonDocument(done).toJson().constData();
    // Measured off the daemon's main thread after the completion.
    for (int i = 0; i < 400 && readAll(stored).toLongLong() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(readAll(stored).toLongLong(), 0) << box->daemonTrace().toStdString();
}

TEST_F(LocalBackup, AnUnusableDriveRecordsNothing) {
    // The drive is no longer mounted: the backup is refused and no database appears.
    QFile m(box->path("mountinfo"));
    ASSERT_TRUE(m.open(QIODevice::WriteOnly | QIODevice::Truncate));
    m.write("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    m.close();
    const QJsonObject done = backup();
    EXPECT_EQ(done.value("completionStatus").toInt(-1), 1) << QJsonDocument(done).toJson().constData();
    EXPECT_FALSE(QFileInfo::exists(database()));
    EXPECT_FALSE(QFileInfo::exists(drive + "/CaldrixBackup"));
}

// The destination's database is held locked by another program while a backup
// records its files: the rows end up there (the batch waited and was tried
// again) or the job fails with the reason and counts them, never a plain
// success with rows missing.
TEST_F(LocalBackup, ALockedDatabaseEndsWithTheRowsPresentOrTheJobFailed) {
    ASSERT_EQ(backup().value("completionStatus").toInt(-1), 0) << trace().toStdString();
    ASSERT_EQ(recorded().size(), tree.size());

    struct Case {
        const char* name;
        int holdMs;  // < 0: the whole backup
        bool succeeds;
    };
    const Case cases[] = {{"held for the whole backup", -1, false}, {"released after a while", 7000, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString added = alice.home + QString("/Tree/added%1.txt").arg(++n);
        tree[added] = "added\n";
        ASSERT_TRUE(writeOwned(added, tree[added], alice.uid, alice.gid));

        auto holder = std::make_unique<cx::sql::Database>();
        ASSERT_TRUE(holder->open(database(), kKey, false));
        ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
        std::thread release;
        if (c.holdMs >= 0)
            release = std::thread([&holder, ms = c.holdMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                holder->exec("ROLLBACK");
                holder->close();
            });
        const QJsonObject done = backup();
        if (release.joinable()) release.join();
        holder.reset();

        const QList<QStringList> rows = recorded();
        const QJsonObject stats = done.value("statsData").toObject();
        if (c.succeeds) {
            EXPECT_EQ(done.value("completionStatus").toInt(-1), 0) << QJsonDocument(done).toJson().constData();
            EXPECT_EQ(rows.size(), tree.size()) << trace().toStdString();
            EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 0);
        } else {
            EXPECT_NE(done.value("completionStatus").toInt(0), 0) << QJsonDocument(done).toJson().constData();
            EXPECT_GE(stats.value("fileCountFailureForEngine").toInteger(), 1) << QJsonDocument(done).toJson().constData();
            EXPECT_TRUE(QJsonDocument(done).toJson().contains("could not be written")) << QJsonDocument(done).toJson().constData();
            // The refused batch left nothing half-written.
            EXPECT_EQ(rows.size(), tree.size() - 1);
            tree.remove(added);
            QFile::remove(added);
        }
    }
}

// With the application's check files in place (the key file's and the user
// name's digests), the daemon writes its own copies before the engines start
// and the utility runs of the local backup carry "--def-local".
TEST_F(LocalBackup, MatchingCheckFilesGiveTheUtilityRunsTheLocalKeyOption) {
    const QString key = box->tablePath("EncKeyPath").replace("%@", kUser);
    const QString root = box->tablePath("RootUserFolder").replace("%@", kUser);
    ASSERT_FALSE(key.isEmpty() || root.isEmpty());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(key).path()) && QDir().mkpath(root));
    auto write = [](const QString& p, const QByteArray& b) {
        QFile f(p);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(b) == b.size();
    };
    ASSERT_TRUE(write(key + "ENCL", "encoded key material"));
    ASSERT_TRUE(write(key + "ENCL.chk", QCryptographicHash::hash("encoded key material", QCryptographicHash::Md5).toHex()));
    // The application writes its file in its user's own folder of the account's folder.
    const auto alice = box->user("alice");
    ASSERT_TRUE(alice);
    const QString own = root + QStringLiteral("/user-%1").arg(alice->uid);
    ASSERT_TRUE(QDir().mkpath(own));
    ASSERT_TRUE(write(own + "/ann.chk", QCryptographicHash::hash("ann", QCryptographicHash::Md5).toHex()));
    for (const QString& p : {own, own + "/ann.chk"})
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), alice->uid, alice->gid), 0);

    const QJsonObject done = backup();
    ASSERT_EQ(done.value("completionStatus").toInt(-1), 0) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(readAll(key + "ENCLTEMP.chk"), readAll(key + "ENCL.chk"));
    const QByteArray runs = readAll(account.runLog);
    ASSERT_TRUE(runs.contains("--portable")) << runs.constData();
    EXPECT_TRUE(runs.contains("--def-local=")) << runs.constData();
}

// A backup set the user cannot read is not an empty set: the job fails with the reason.
TEST_F(LocalBackup, ABackupSetTheUserCannotReadFailsTheJob) {
    const QString setFile = alice.home + "/.local/share/caldrix/ann/LocalBackupset.plist";
    ASSERT_EQ(::chown(QFile::encodeName(setFile).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(setFile).constData(), 0600), 0);
    const QJsonObject done = backup();
    const QByteArray text = QJsonDocument(done).toJson();
    EXPECT_NE(done.value("completionStatus").toInt(0), 0) << text.constData();
    EXPECT_TRUE(text.contains("could not be read")) << text.constData();
    EXPECT_FALSE(QFileInfo::exists(database()));
}

// A file whose row the destination's database refuses (its name differs from a
// recorded one only in case) counts as failed: the backup is no plain success.
TEST_F(LocalBackup, ARowTheDatabaseRefusesCountsItsFileAsFailed) {
    const QString clash = alice.home + "/Tree/case.txt";
    ASSERT_TRUE(writeOwned(clash, "lower\n", alice.uid, alice.gid));
    const QJsonObject done = backup();
    const QJsonObject stats = done.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 1) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(recorded().size(), tree.size()) << trace().toStdString();
}

TEST_F(LocalBackup, TheWalkListsABackupStoreVolumeAndPassesOverUndecodableSnapshotNames) {
    // The daemon again, with the sandbox's media folder as its volumes root.
    box->stopDaemon();
    const QString media = box->path("media");
    const QByteArray oldRoots = qgetenv("CALDRIX_VOLUME_ROOTS");
    qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(media + ":" + media + "/*"));
    struct Restore {
        QByteArray value;
        ~Restore() {
            if (value.isNull()) qunsetenv("CALDRIX_VOLUME_ROOTS");
            else qputenv("CALDRIX_VOLUME_ROOTS", value);
        }
    } restore{oldRoots};

    // A disk that holds a backup store, and a snapshot folder in the tree.
    const QString tm = media + "/alice/TM", home = alice.home;
    const QString kept = tm + "/Backups.backupdb/Mac/Latest/kept.txt", other = tm + "/Other/o.txt";
    const QString snap = home + "/Tree/@Recently-Snapshot";
    const QString undecodable = snap + "/caf\u00e9", plain = snap + "/plain/p.txt";
    for (const QString& f : {kept, other, undecodable + "/hidden.txt", plain})
        ASSERT_TRUE(writeOwned(f, "x\n", alice.uid, alice.gid));
    const QString setFile = home + "/.local/share/caldrix/ann/LocalBackupset.plist";
    ASSERT_TRUE(cx::platform::Plist::writeFile(setFile, QVariantList{home + "/Tree", tm}));
    ::chown(QFile::encodeName(setFile).constData(), alice.uid, alice.gid);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    app = box->application("alice", kUser, "alice");
    ASSERT_TRUE(app);

    const QJsonObject done = backup();
    ASSERT_EQ(done.value("completionStatus").toInt(-1), 0) << QJsonDocument(done).toJson().constData() << trace().toStdString();
    const QString daemonTrace = box->daemonTrace();
    const qsizetype begin = daemonTrace.indexOf("TM FolderName Begin " + tm);
    const qsizetype names = daemonTrace.indexOf("TM FolderNames: ", begin);
    const qsizetype end = daemonTrace.indexOf("TM FolderName End " + tm);
    ASSERT_GE(begin, 0) << daemonTrace.right(2000).toStdString();
    ASSERT_LT(begin, names);
    ASSERT_LT(names, end);
    const QString listing = daemonTrace.mid(names, end - names);
    EXPECT_TRUE(listing.contains(tm + "/Backups.backupdb 0")) << listing.toStdString();
    EXPECT_TRUE(listing.contains(tm + "/Other 0")) << listing.toStdString();
    EXPECT_TRUE(trace().contains("Skipping as decoding failed for backup url:" + undecodable)) << trace().toStdString();

    QStringList names2;
    for (const QStringList& r : recorded()) names2 << r[1];
    EXPECT_TRUE(names2.contains("'p.txt'"));
    EXPECT_TRUE(names2.contains("'kept.txt'"));
    EXPECT_TRUE(names2.contains("'o.txt'"));
    EXPECT_FALSE(names2.contains("'hidden.txt'")) << "nothing below the undecodable snapshot folder";
}
