// Older "BackupRestore" backups through the real daemon: an application asks
// for "IntBackup", the daemon runs the stand-in utility on two engines and
// reports "Progress" messages, session logs and the activity record.
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <QDate>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>

#include "common/ActivityLog.h"
#include "common/platform/Plist.h"
#include "common/sqlcipher/SqlCipher.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject older(const QString& state, const QString& job = "IntBackup") {
    return QJsonObject{{"JobType", job}, {"State", state}, {"UserName", kUser}, {"Profile", "alice"}};
}

struct Params {
    int files = 3;
    QStringList faults;
    qint64 clockDivisor = 0;
    bool drive = false;  // a USB drive "Backup Drive" and a local backup set of the same files
};

class OlderBackup : public ::testing::Test {
protected:
    void start(const Params& p) {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable());
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = p.files;
        account.faultRules = p.faults;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        if (p.clockDivisor > 1) qputenv("CALDRIX_CLOCK_DIVISOR", QByteArray::number(p.clockDivisor));
        if (p.drive) {
            const auto alice = *box->user("alice");
            drive = box->path("media/alice/Backup Drive");
            ASSERT_TRUE(box->addUsbDrive(drive, alice, &why)) << why.toStdString();
            qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(box->path("media") + "/*"));
            const QString setFile = alice.home + "/.local/share/caldrix/ann/LocalBackupset.plist";
            ASSERT_TRUE(cx::platform::Plist::writeFile(setFile, QVariantList{alice.home + "/Docs"}));
            ASSERT_EQ(::chown(QFile::encodeName(setFile).constData(), alice.uid, alice.gid), 0);
        }
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
        qunsetenv("CALDRIX_VOLUME_ROOTS");
    }

    // "Progress" frames until a final state (included).
    QList<FrameClient::Frame> progressUntilEnd(int timeoutMs = 120000) {
        QList<FrameClient::Frame> out;
        while (auto f = app->waitFor("Progress", timeoutMs)) {
            out << *f;
            const QString s = f->object.value("State").toString();
            if (s == "Success" || s == "FailWithError" || s == "Cancel" || s == "FailWithOverQuota") break;
        }
        return out;
    }
    static QStringList states(const QList<FrameClient::Frame>& frames) {
        QStringList s;
        for (const auto& f : frames) s << f.object.value("State").toString();
        return s;
    }
    bool jobRegistered(const QString& job = "IntBackup") const {
        return cx::platform::Plist::readDictionary(box->tablePath("CurrentJobs"))
            .value("DaemonJobs").toMap().value(kUser).toMap().contains(job);
    }
    bool waitUntilUnregistered(int ms = 10000, const QString& job = "IntBackup") const {
        for (int i = 0; i < ms / 50; ++i) {
            if (!jobRegistered(job)) return true;
            ::usleep(50000);
        }
        return false;
    }
    QString logsFolder() const { return box->user("alice")->home + "/.local/share/caldrix/Logs"; }
    QList<cx::activitylog::Record> dayRecords() const {
        const QString day = logsFolder() + "/LOGXML/" +
                            cx::activitylog::dayFileName(QDate::currentDate(), cx::activitylog::DayKind::Operations);
        return cx::activitylog::readDayFile(day).value_or(QList<cx::activitylog::Record>());
    }
    // Lists each run of the utility was given (the upload of session logs left out).
    QList<QStringList> engineLists() const {
        QList<QStringList> out;
        for (const QByteArray& line : readAll(account.runLog).split('\n'))
            if (line.startsWith("argv\t") && line.contains("--files-from=") && !line.contains("BAckup_01.txt")) {
                const QString args = QString::fromUtf8(line);
                const auto m = QRegularExpression("--files-from=(\\S+)").match(args);
                out << QStringList{m.captured(1)};
            }
        return out;
    }
    QString trace() const { return box->daemonTrace(); }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString drive;
};

}  // namespace

TEST_F(OlderBackup, IntBackupRunsBothEnginesOverListsOf950AndReportsTheWholeJob) {
    start({.files = 2000});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const auto frames = progressUntilEnd();
    const QStringList s = states(frames);
    ASSERT_FALSE(s.isEmpty());
    EXPECT_EQ(s.first(), "BandwidthChanged");
    EXPECT_TRUE(s.contains("Start"));
    EXPECT_TRUE(s.contains("SizeCalculated"));
    EXPECT_TRUE(s.contains("InProgress"));
    ASSERT_EQ(s.last(), "Success") << trace().toStdString();
    EXPECT_EQ(s.count("Success"), 1);
    const QJsonObject result = frames.last().object.value("data").toObject();
    EXPECT_EQ(result.value("filesConsideredForBackup").toString(), "2000");
    EXPECT_EQ(result.value("succesFileCount").toString().toInt() + result.value("incSuccessFileCount").toString().toInt(), 2000);
    EXPECT_EQ(result.value("failureFileCount").toString(), "0");
    EXPECT_EQ(result.value("Profile").toString(), "alice");
    EXPECT_EQ(result.value("isRemoteStart").toString(), "0");
    EXPECT_FALSE(result.value("StartTime").toString().isEmpty());

    // Every path reached the server once; four lists (950, 950, 50, 50), each run once.
    EXPECT_EQ(account.serverFiles(), 2000);
    EXPECT_EQ(engineLists().size(), 4) << readAll(account.runLog).left(4000).toStdString();
    EXPECT_FALSE(readAll(account.runLog).contains(account.password.toUtf8())) << "the secret travelled in the clear";

    // Session log, its summary and companion; one activity record with optype 1.
    const QStringList sessions = QDir(logsFolder() + "/Backup").entryList(QDir::Files);
    EXPECT_EQ(sessions.filter(QRegularExpression("^\\d\\d-\\d\\d-\\d{4}-\\d\\d-\\d\\d-\\d\\d$")).size(), 1) << sessions.join(",").toStdString();
    EXPECT_EQ(sessions.filter(".summary").size(), 1);
    EXPECT_EQ(sessions.filter("_info").size(), 1);
    {
        // The session log opens with the account, the start and the set.
        const QStringList named = sessions.filter(QRegularExpression("^\\d\\d-\\d\\d-\\d{4}-\\d\\d-\\d\\d-\\d\\d$"));
        const QString log = named.isEmpty() ? QString() : QString::fromUtf8(readAll(logsFolder() + "/Backup/" + named.first()));
        EXPECT_TRUE(log.contains(QRegularExpression("^\\S+ Version: "))) << log.left(300).toStdString();
        EXPECT_TRUE(log.contains("\nUsername: ann\nStart Time: ")) << log.left(300).toStdString();
        EXPECT_TRUE(log.contains("\nBackup set content:\n")) << log.left(300).toStdString();
        EXPECT_TRUE(log.contains("\nCurrent bandwidth throttle value: ")) << log.left(600).toStdString();
    }
    const auto records = dayRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().value("optype"), "1");
    EXPECT_EQ(records.first().value("status"), "Success");
    // The session-upload folder of the computer holds the file-count summary.
    const QString uploads = box->path("var/lib/caldrix/ann/SessionUpload");
    bool counted = false;
    for (const QString& f : QDir(uploads).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QVariantMap info = cx::platform::Plist::readDictionary(uploads + "/" + f + "/FileCountInfo.plist");
        if (info.value("FileCount").toString() == "2000") counted = true;
    }
    EXPECT_TRUE(counted) << QDir(uploads).entryList().join(",").toStdString();
    EXPECT_EQ(records.first().value("files"), "2000");
    EXPECT_TRUE(box->waitForTrace("logOperationStatus ann BackupStatus 0_0"));
    EXPECT_TRUE(waitUntilUnregistered());
    // The engines' folder is gone with the job.
    EXPECT_FALSE(QFileInfo::exists(box->tablePath("ScheduleBackupFolderPath").replace("%@", kUser)));
}

TEST_F(OlderBackup, OneFailedFileInAHundredIsSuccessWithToleranceSixIsFailure) {
    struct Case {
        QString glob;
        QString status;
        QString code;
    };
    for (const Case& c : {Case{"*/file-7.txt", "Success*", "0_0"}, Case{"*/file-1[0-5].txt", "Failure", "1_0"}}) {
        SCOPED_TRACE(c.glob.toStdString());
        start({.files = 100, .faults = {"* E20 path=" + c.glob}});
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(app->send("BackupRestore", older("Start")));
        const auto frames = progressUntilEnd();
        ASSERT_FALSE(frames.isEmpty());
        EXPECT_EQ(frames.last().object.value("State").toString(), "FailWithError") << trace().toStdString();
        const auto records = dayRecords();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first().value("status"), c.status);
        EXPECT_TRUE(box->waitForTrace("logOperationStatus ann BackupStatus " + c.code));
        EXPECT_TRUE(waitUntilUnregistered());
        app.reset();
        box.reset();
    }
}

TEST_F(OlderBackup, BlockedAccountEndsWithItsMessageAndNoRetry) {
    start({.faults = {"* E8"}});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const auto frames = progressUntilEnd();
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().object.value("State").toString(), "FailWithError");
    EXPECT_EQ(frames.last().object.value("data").toObject().value("ErrorString").toString(), "Account has been blocked");
    EXPECT_FALSE(states(frames).contains("Retry"));
    EXPECT_TRUE(waitUntilUnregistered());
}

TEST_F(OlderBackup, RetryClassErrorsRestartTheEnginesUntilTheLimitThenOneOutcome) {
    start({.faults = {"* E2"}, .clockDivisor = 1000});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const auto frames = progressUntilEnd(300000);
    const QStringList s = states(frames);
    ASSERT_FALSE(s.isEmpty());
    EXPECT_EQ(s.last(), "FailWithError");
    EXPECT_EQ(s.count("FailWithError"), 1);
    // Two lists: each engine is restarted 21 times on its own.
    EXPECT_EQ(s.count("Retry"), 42);
    EXPECT_EQ(frames.last().object.value("data").toObject().value("ErrorString").toString(),
              "Unable to continue backup operation. Reason: Connection to the server failed. Try later.");
    const QString t = trace();
    EXPECT_TRUE(t.contains("Retrying Engine 1 with retyTime 10"));
    EXPECT_TRUE(t.contains("Retrying Engine 1 with retyTime 120"));
    EXPECT_TRUE(waitUntilUnregistered());
    app->pump(500);
    EXPECT_EQ(app->framesOfType("Progress").size(), frames.size()) << "a message after the outcome";
}

TEST_F(OlderBackup, EmptyBackupSetFailsWithAReasonAndLeavesNoJob) {
    start({.files = 0});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const auto frames = progressUntilEnd(30000);
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().object.value("State").toString(), "FailWithError");
    EXPECT_TRUE(frames.last().object.value("data").toObject().value("ErrorString").toString().contains("no files to backup"));
    EXPECT_TRUE(waitUntilUnregistered());
}

TEST_F(OlderBackup, ImagesAnIntBackupSentGetThumbnailsThroughTheAccountsQueue) {
    start({.files = 2});
    if (HasFatalFailure() || IsSkipped()) return;
    const auto alice = *box->user("alice");
    const QString image = alice.home + "/Docs/photo.png";
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(qRgb(20, 120, 200));
    ASSERT_TRUE(img.save(image, "PNG"));
    ASSERT_EQ(::chown(QFile::encodeName(image).constData(), alice.uid, alice.gid), 0);
    const QString setFile = alice.home + "/.local/share/caldrix/ann/Backupset.plist";
    QVariantList set = cx::platform::Plist::readFile(setFile).toList();
    set << image;
    ASSERT_TRUE(cx::platform::Plist::writeFile(setFile, set));
    ASSERT_EQ(::chown(QFile::encodeName(setFile).constData(), alice.uid, alice.gid), 0);
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const QStringList s = states(progressUntilEnd());
    ASSERT_FALSE(s.isEmpty());
    ASSERT_EQ(s.last(), "Success") << trace().toStdString();
    ASSERT_TRUE(box->waitForTrace("Thumbnail job finished for user ann", 120000)) << trace().right(3000).toStdString();
    QString dump;
    account.admin({"dump", "--user=" + QString(kUser)}, &dump);
    for (const char* k : {"_THINT", "_THSML", "_THTIN"})
        EXPECT_TRUE(dump.contains(QString("photo.png") + k)) << k << "\n" << dump.toStdString() << trace().right(4000).toStdString();
    EXPECT_FALSE(dump.contains(".txt_THINT")) << "only images get thumbnails";
}

TEST_F(OlderBackup, AStoreFolderInTheSetGetsItsSideFilesUploadedBesideIt) {
    start({.files = 1});
    if (HasFatalFailure() || IsSkipped()) return;
    const auto alice = *box->user("alice");
    const QString store = alice.home + "/TM/Backups.backupdb";
    QDir().mkpath(store + "/mac");
    {
        QFile f(store + "/mac/item");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    if (::lsetxattr(QFile::encodeName(store + "/mac").constData(), "user.color", "red", 3, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    for (const QString& p : {alice.home + "/TM", store, store + "/mac", store + "/mac/item"})
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), alice.uid, alice.gid), 0);
    const QString setFile = alice.home + "/.local/share/caldrix/ann/Backupset.plist";
    QVariantList set = cx::platform::Plist::readFile(setFile).toList();
    set << store;
    ASSERT_TRUE(cx::platform::Plist::writeFile(setFile, set));
    ASSERT_EQ(::chown(QFile::encodeName(setFile).constData(), alice.uid, alice.gid), 0);
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    const QStringList s = states(progressUntilEnd());
    ASSERT_FALSE(s.isEmpty());
    ASSERT_EQ(s.last(), "Success") << trace().toStdString();
    QString dump;
    for (int i = 0; i < 600 && !dump.contains("Backups.backupdb/.__mac.idxlist"); ++i) {
        ::usleep(100000);  // the side files go up on the manager's own thread
        account.admin({"dump", "--user=" + QString(kUser)}, &dump);
    }
    EXPECT_TRUE(dump.contains("Backups.backupdb/.__mac.idxlist")) << dump.toStdString() << trace().right(3000).toStdString();
}

TEST_F(OlderBackup, StopMidRunCancelsOnceAndUnregisters) {
    start({.faults = {"* stall"}});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(app->send("BackupRestore", older("Start")));
    ASSERT_TRUE(app->waitFor("Progress", 10000));
    for (int i = 0; i < 200 && !readAll(account.runLog).contains("run\t"); ++i) ::usleep(50000);
    ASSERT_TRUE(jobRegistered());
    ASSERT_TRUE(app->send("BackupRestore", older("Stop")));
    const auto frames = progressUntilEnd(30000);
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().object.value("State").toString(), "Cancel");
    EXPECT_TRUE(waitUntilUnregistered());
    const auto records = dayRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().value("status"), "Cancelled");
}

TEST_F(OlderBackup, IntLocalBackupStoresTheSetOnTheDriveInThePortableLayout) {
    start({.files = 5, .drive = true});
    if (HasFatalFailure() || IsSkipped()) return;
    QJsonObject request = older("Start", "IntLocalBackup");
    request.insert("DriveName", "Backup Drive");
    request.insert("mpcName", "desk");
    ASSERT_TRUE(app->send("BackupRestore", request));
    const auto frames = progressUntilEnd();
    ASSERT_FALSE(frames.isEmpty());
    for (const auto& f : frames) EXPECT_EQ(f.object.value("operation").toString(), "IntLocalBackup");
    ASSERT_EQ(frames.last().object.value("State").toString(), "Success") << trace().toStdString();
    EXPECT_EQ(frames.last().object.value("data").toObject().value("filesConsideredForBackup").toString(), "5");

    // Stored on the drive in the portable layout, nothing on the server.
    const QString computer = drive + "/CaldrixLocal/ann/desk";
    EXPECT_TRUE(QFileInfo(computer + "/.cxlayout.db").isFile()) << trace().toStdString();
    int stored = 0;
    for (const QFileInfo& folder : QDir(computer).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        stored += QDir(folder.absoluteFilePath()).entryList(QDir::Files).size();
    EXPECT_EQ(stored, 5);
    EXPECT_EQ(account.serverFiles(), 0);
    // The folders made on the drive are the drive owner's.
    EXPECT_EQ(QFileInfo(drive + "/CaldrixLocal").ownerId(), box->user("alice")->uid);

    const auto records = dayRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().value("optype"), "13");
    EXPECT_EQ(records.first().value("status"), "Success");
    EXPECT_TRUE(QFileInfo(box->user("alice")->home + "/.local/share/caldrix/ann/localBackup").isFile());
    EXPECT_TRUE(waitUntilUnregistered(10000, "IntLocalBackup"));
}

TEST_F(OlderBackup, IntLocalBackupWritesTheCompletedFilesIntoTheDrivesLocalDatabase) {
    start({.files = 5, .drive = true});
    if (HasFatalFailure() || IsSkipped()) return;
    QJsonObject request = older("Start", "IntLocalBackup");
    request.insert("DriveName", "Backup Drive");
    request.insert("mpcName", "desk");
    ASSERT_TRUE(app->send("BackupRestore", request));
    const auto frames = progressUntilEnd();
    ASSERT_FALSE(frames.isEmpty());
    ASSERT_EQ(frames.last().object.value("State").toString(), "Success") << trace().toStdString();
    // The engines' records are in closed journals beside the drive's keyed database
    // (or already merged into it by the local databases' pass): no journal stays open.
    QString folder = box->tablePath("LDBLocalFolder");
    folder.replace(folder.indexOf("%@"), 2, drive);
    folder.replace(folder.indexOf("%@"), 2, kUser);
    const QByteArray key = "0123abcd";  // the sandbox account's database key
    auto rows = [&](const QString& path, const char* sql) {
        cx::sql::Database d;
        QStringList out;
        if (!d.open(path, key, false)) return out;
        cx::sql::Statement st = d.prepare(sql);
        while (st.isValid() && st.step()) out << st.text(0);
        return out;
    };
    QStringList journalled, merged, open;
    for (QDeadlineTimer t(60000); !t.hasExpired(); QThread::msleep(200)) {
        journalled.clear();
        open = QDir(folder).entryList({"*.progress"}, QDir::Files);
        for (const QString& j : QDir(folder).entryList({"*.tvt"}, QDir::Files))
            journalled << rows(folder + "/" + j, "SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT'");
        merged = rows(folder + "/" + kUser + ".tvenc",
                      "SELECT f.NAME || t.NAME FROM tvfile t JOIN tvfolder f USING (DIRID)");
        if (open.isEmpty() && (journalled.size() == 5 || merged.size() == 5)) break;
    }
    EXPECT_TRUE(open.isEmpty()) << open.join(",").toStdString();
    const QStringList found = journalled.size() == 5 ? journalled : merged;
    ASSERT_EQ(found.size(), 5) << folder.toStdString() << ": " << QDir(folder).entryList(QDir::Files).join(",").toStdString()
                               << " journalled " << journalled.join(",").toStdString() << " merged "
                               << merged.join(",").toStdString() << "\n" << trace().toStdString();
    for (const QString& p : found) EXPECT_TRUE(p.contains("Docs")) << p.toStdString();
    EXPECT_TRUE(waitUntilUnregistered(10000, "IntLocalBackup"));
}

TEST_F(OlderBackup, IntLocalBackupRefusesDrivesItMayNotUse) {
    start({.drive = true});
    if (HasFatalFailure() || IsSkipped()) return;
    const auto alice = *box->user("alice");
    // A drive the user marked 0 starts nothing.
    const QString permissions = alice.home + "/.local/share/caldrix/localDrivesPermissions.plist";
    ASSERT_TRUE(cx::platform::Plist::writeFile(permissions, QVariantMap{{"Backup Drive", 0}}));
    ASSERT_EQ(::chown(QFile::encodeName(permissions).constData(), alice.uid, alice.gid), 0);
    QJsonObject request = older("Start", "IntLocalBackup");
    request.insert("DriveName", "Backup Drive");
    ASSERT_TRUE(app->send("BackupRestore", request));
    EXPECT_FALSE(app->waitFor("Progress", 3000));
    EXPECT_FALSE(jobRegistered("IntLocalBackup"));
    EXPECT_FALSE(QFileInfo::exists(drive + "/CaldrixLocal"));
    QFile::remove(permissions);

    // A path instead of a volume name, and a volume that is not mounted: a clear end, no job left.
    for (const char* name : {"../Backup Drive", "Not Mounted"}) {
        SCOPED_TRACE(name);
        request.insert("DriveName", name);
        ASSERT_TRUE(app->send("BackupRestore", request));
        const auto frames = progressUntilEnd(20000);
        ASSERT_FALSE(frames.isEmpty());
        EXPECT_EQ(frames.last().object.value("State").toString(), "FailWithError");
        const QString why = frames.last().object.value("data").toObject().value("ErrorString").toString();
        EXPECT_TRUE(why.contains(QString(name).startsWith("..") ? "not a volume name" : "not connected")) << why.toStdString();
        EXPECT_TRUE(waitUntilUnregistered(10000, "IntLocalBackup"));
    }
    EXPECT_EQ(account.serverFiles(), 0);
}
