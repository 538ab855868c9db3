// The local databases through the running daemon: an application's
// "DeleteFilesFromDB" for a local destination applies the journals waiting
// beside the drive's database before it removes the rows, and a request with a
// path that is not canonical changes nothing; accounts noted after their
// backups are updated by the 30 s poll one at a time, first noted first.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBNotices.h"
#include "common/sqlcipher/SqlCipher.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
const QByteArray kKey = "0123abcd";  // the key the sandbox account gives the daemon

QVariantList record(const QString& path) {
    return {path, "01/02/2024 10:00:00", "12", "NA", "NA", false, "NA", "NA", "2", "fid", "mpc", "enc"};
}

class LocalDatabases : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("CaldrixDaemon")).isExecutable());
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 0;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");
        drive = box->path("media/alice/Drive");
        ASSERT_TRUE(box->addUsbDrive(drive, alice, &why)) << why.toStdString();
        // This process reads the sandbox's path table and key too.
        const QProcessEnvironment env = box->environment();
        for (const QString& k : env.keys())
            if (k.startsWith("CALDRIX_")) qputenv(k.toUtf8().constData(), env.value(k).toUtf8());
        cx::foundation::resetLocalizedStringCache();
        folder = cx::operations::tablePath("LDBLocalFolder", {drive, kUser});
        ASSERT_FALSE(folder.isEmpty());
        cx::localdb::LocalCxDatabaseWrapper w;
        QString error;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, kUser, true, &error)) << error.toStdString();
        w.closeDatabase();
        ASSERT_TRUE(w.updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(
            folder, kUser, &error, {record("/Mac/home/alice/a.txt"), record("/Mac/home/alice/b.txt")}, "Insert"))
            << error.toStdString();
        // The destination file the application left in the profile's home.
        const QString destination = cx::operations::tablePath("LocalRestoreDestinationDrivePath", {alice.home, kUser});
        QDir().mkpath(QFileInfo(destination).path());
        QFile f(destination);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(drive.toUtf8());
        f.close();
        ASSERT_EQ(::chown(QFile::encodeName(destination).constData(), alice.uid, alice.gid), 0);
    }
    void start() {
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        if (box) box->stopDaemon();
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
        qunsetenv("CALDRIX_CLOCK_START");
    }
    // A finished journal inserting `path`.
    QString journal(const QString& path) {
        cx::localdb::LocalCxDatabaseWrapper w;
        EXPECT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, kUser, false));
        EXPECT_TRUE(w.insertRecordshouldEncryptlistingCGIerror(record(path), false, false));
        const QString finished = cx::localdb::finishedJournalPath(w.tempFilePath());
        w.unInitializeDatabase();
        return finished;
    }
    QStringList files() {
        cx::sql::Database d;
        QStringList out;
        if (!d.open(folder + "/" + kUser + ".tvenc", kKey, false)) return {"<cannot open>"};
        cx::sql::Statement st = d.prepare("SELECT f.NAME || t.NAME FROM tvfile t JOIN tvfolder f USING (DIRID) ORDER BY 1");
        while (st.isValid() && st.step()) out << st.text(0);
        return out;
    }
    bool deleteRequest(const QStringList& paths, const QString& location = "Local") {
        return app->send("DeleteFilesFromDB", QJsonObject{{"Location", location}, {"UserName", kUser}, {"Profile", "alice"},
                                                          {"deleteArray", QJsonArray::fromStringList(paths)}});
    }
    // A file of the profile's own, as the application leaves it.
    void writeAsAlice(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), alice.uid, alice.gid), 0);
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice;
    QString drive, folder;
    std::unique_ptr<cx::test::FrameClient> app;
};

TEST_F(LocalDatabases, DeleteFromTheApplicationAppliesWaitingJournalsFirst) {
    start();
    const QString waiting = journal("/Mac/home/alice/new.txt");
    ASSERT_TRUE(QFileInfo::exists(waiting));
    // A path with ".." is refused whole: nothing is removed, the journal still waits.
    ASSERT_TRUE(deleteRequest({"/Mac/home/alice/a.txt", "/Mac/home/alice/../alice/b.txt"}));
    ASSERT_TRUE(box->waitForTrace("DeleteFilesFromDB refused", 10000)) << box->daemonTrace().toStdString();
    EXPECT_EQ(files().size(), 2);

    ASSERT_TRUE(deleteRequest({"/Mac/home/alice/a.txt"}));
    const QStringList expected{"'/Mac/home/alice/''b.txt'", "'/Mac/home/alice/''new.txt'"};
    for (QDeadlineTimer t(20000); !t.hasExpired() && files() != expected; QThread::msleep(50)) {
    }
    EXPECT_EQ(files(), expected) << box->daemonTrace().toStdString();
    EXPECT_FALSE(QFileInfo::exists(waiting)) << "the merged journal is removed";
}

TEST_F(LocalDatabases, ExpressDeleteRemovesTheRowsOfTheDriveTheExpressFileNames) {
    // The express destination file names the drive; the local one names nothing usable.
    writeAsAlice(cx::operations::tablePath("ExpressRestoreDestinationDrivePath", {alice.home, kUser}), drive.toUtf8());
    writeAsAlice(cx::operations::tablePath("LocalRestoreDestinationDrivePath", {alice.home, kUser}), "relative/nowhere");
    start();
    const QString waiting = journal("/Mac/home/alice/new.txt");
    ASSERT_TRUE(deleteRequest({"/Mac/home/alice/b.txt"}, "Express"));
    const QStringList expected{"'/Mac/home/alice/''a.txt'", "'/Mac/home/alice/''new.txt'"};
    for (QDeadlineTimer t(20000); !t.hasExpired() && files() != expected; QThread::msleep(50)) {
    }
    EXPECT_EQ(files(), expected) << box->daemonTrace().toStdString();
    EXPECT_FALSE(QFileInfo::exists(waiting)) << "the journal is applied before the delete";
    // The same request for "Local" finds no destination: nothing more is removed.
    ASSERT_TRUE(deleteRequest({"/Mac/home/alice/a.txt"}, "Local"));
    ASSERT_TRUE(box->waitForTrace("names no folder", 10000)) << box->daemonTrace().toStdString();
    EXPECT_EQ(files(), expected);
}

TEST_F(LocalDatabases, OtherLocationsRemoveTheListedCleanupEntriesAndTheList) {
    start();
    // The account's backup-set database with clean-up rows of two files of computer "desk".
    cx::backupsetdb::DataBaseControllerSettings settings;
    settings.databaseKey = kKey;
    settings.profileHome = alice.home;
    settings.typeOfUser = [] { return 0; };
    settings.currentMPCName = [] { return QStringLiteral("desk"); };
    QString cleanup, main;
    {
        cx::backupsetdb::DataBaseController db(kUser, "alice", settings);
        ASSERT_TRUE(db.initializeMainDataBase(false)) << db.lastOpenError().toStdString();
        ASSERT_TRUE(db.insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType(
            {alice.home + "/x.txt", alice.home + "/y.txt"}, "alice", "Online"));
        cleanup = db.cleanupDBPath();
        main = db.dbPath();
    }
    // The database folders are the daemon's, as when the daemon makes them.
    for (const QString& f : {main, cleanup}) {
        const QString folder = QFileInfo(f).path();
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 0, 0), 0);
        for (const QFileInfo& e : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot))
            ASSERT_EQ(::chown(QFile::encodeName(e.absoluteFilePath()).constData(), 0, 0), 0);
    }
    auto rows = [&] {
        cx::sql::Database d;
        if (!d.open(cleanup, kKey, false)) return -1;
        cx::sql::Statement st = d.prepare("SELECT count(*) FROM tvfile_cleanup");
        return st.isValid() && st.step() ? int(st.int64(0)) : -1;
    };
    ASSERT_EQ(rows(), 2);
    // The application's list: computer folder -> deleted paths.
    const QString list = cx::operations::tablePath("RestoreDeletedFilesProductionList", {alice.home, kUser});
    writeAsAlice(list, cx::platform::Plist::toData(QVariantMap{{"desk", QVariantList{alice.home + "/x.txt"}}}));
    ASSERT_TRUE(deleteRequest({alice.home + "/x.txt"}, "Online"));
    for (QDeadlineTimer t(20000); !t.hasExpired() && (QFileInfo::exists(list) || rows() != 1); QThread::msleep(50)) {
    }
    EXPECT_FALSE(QFileInfo::exists(list)) << "the list is removed once read";
    EXPECT_EQ(rows(), 1) << box->daemonTrace().toStdString();
}

TEST_F(LocalDatabases, NotedAccountsAreUpdatedByThePollFirstNotedFirst) {
    // Two accounts with stored credentials, noted after their backups.
    // The second account's encoded password where a sign-in leaves it (the profile user's file).
    const QString accountDir = alice.home + "/.local/share/caldrix/acc2";
    const QString edata = accountDir + "/RunTime/acc2.edata";
    QDir().mkpath(QFileInfo(edata).path());
    {
        QFile f(edata);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("U2Vjb25kLVB3");
    }
    // Its sign-in details as for the first account: an ordinary (not deduplicating) account.
    QVariantMap login = cx::platform::Plist::readDictionary(alice.home + "/.local/share/caldrix/" + kUser + "/CxLoginDetails.plist");
    ASSERT_FALSE(login.isEmpty());
    login.insert("Username", "acc2");
    ASSERT_TRUE(cx::platform::Plist::writeFile(accountDir + "/CxLoginDetails.plist", login));
    for (const QString& p : {accountDir, accountDir + "/RunTime", edata, accountDir + "/CxLoginDetails.plist"})
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), alice.uid, alice.gid), 0);
    for (const QString& a : {QString(kUser), QString("acc2")}) {
        const QString details = cx::operations::tablePath("LDBDetailsFilePath", {a});
        QDir().mkpath(QFileInfo(details).path());
        // An online account with a recent listing: no new listing is asked for.
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            details, QVariantMap{{"BKPTimestamp", "t"}, {"Account Type", false}, {"Login Date", "2000/01/01 00:00:00"},
                                 {"Is listing done for recalculate", true}}));
        const QString ldb = cx::operations::tablePath("LDBFolder", {a});
        cx::localdb::CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldb, a, true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\x", "l", 1 << 20, "M", "P", false, "NA", "NA"}, false, true));
        w.closeDatabase();
        cx::localdb::updateQuotaDetailsforUser({{"TOTALQUOTASIZE", 100.0}, {"USEDQUOTASIZE", 0.0}}, a);
        cx::localdb::notifyDaemonWithOpCode(a, "bckp", {});
    }
    // The daemon's clock runs 30 times as fast: the 30 s poll comes every second.
    qputenv("CALDRIX_CLOCK_DIVISOR", "30");
    qputenv("CALDRIX_CLOCK_START", QByteArray::number(QDateTime::currentSecsSinceEpoch()));
    start();
    // An update ends by removing "BKPTimestamp" (after the account left the list).
    auto done = [&] {
        for (const QString& a : {QString(kUser), QString("acc2")})
            if (cx::platform::Plist::readDictionary(cx::operations::tablePath("LDBDetailsFilePath", {a})).contains("BKPTimestamp"))
                return false;
        return true;
    };
    for (QDeadlineTimer t(60000); !t.hasExpired() && !done(); QThread::msleep(100)) {
    }
    ASSERT_EQ(cx::localdb::firstPendingAccount(), "") << box->daemonTrace().toStdString();
    QStringList stamps;
    for (const QString& a : {QString(kUser), QString("acc2")}) {
        const QVariantMap d = cx::platform::Plist::readDictionary(cx::operations::tablePath("LDBDetailsFilePath", {a}));
        EXPECT_FALSE(d.contains("BKPTimestamp")) << a.toStdString();
        EXPECT_FALSE(d.value("isLDBOperationInProgress").toBool());
        stamps << d.value("Login Date").toString();
        EXPECT_NE(stamps.last(), "2000/01/01 00:00:00");
        EXPECT_TRUE(QFileInfo::exists(cx::operations::tablePath("LDBMergeFolderPath", {a}) + "/" + a + ".tv"))
            << "the database is copied before the update";
        const QVariantMap quota = cx::platform::Plist::readDictionary(cx::operations::tablePath("UserDetailsPath", {a}));
        EXPECT_EQ(tarvexExtension::decryptedString(quota.value("USEDQUOTASIZE").toString()), "1.000000") << a.toStdString();
    }
    EXPECT_LT(stamps[0], stamps[1]) << "one account a tick, the first noted first";
    if (HasFailure()) {
        for (const QString& line : box->daemonTrace().split('\n'))
            if (line.contains("credential") || line.contains("acc2")) ADD_FAILURE() << line.toStdString();
    }
}

}  // namespace
