// Files go out and come back through the running daemon: an application asks
// over the loopback link for a backup (online, or to a drive the mount table
// lists as a USB disk) and then for a restore of it into a folder of the
// user's home; the restored files must equal the originals.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ActivityLog.h"
#include "common/platform/Plist.h"
#include "common/sqlcipher/SqlCipher.h"
#include "daemon/restore/CaldrixRestoreManager.h"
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
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeOwned(const QString& path, const QByteArray& bytes, uid_t uid, gid_t gid) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(bytes);
    f.close();
    return ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

void setMtime(const QString& p, qint64 secs) {
    const struct timespec t[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), t, 0);
}

int progressType(const FrameClient::Frame& f) { return f.object.value("progressType").toInt(-1); }

QString json(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

struct JobRun {
    QList<int> types;
    QJsonObject completion;  // operationData of the type 6 message
    int status() const { return completion.value("completionStatus").toInt(-1); }
    qint64 stat(const char* key) const { return completion.value("statsData").toObject().value(QLatin1StringView(key)).toInteger(-1); }
};

class RestoreRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        for (const char* p : {"cx-transfer-utility", "CaldrixDaemon"})
            ASSERT_TRUE(QFileInfo(cx::test::programPath(p)).isExecutable()) << p << " not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 0;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");

        // The drive: a sandbox folder that the mount table and sysfs show as a mounted USB disk.
        drive = box->path("media/alice/Backup Drive");
        ASSERT_TRUE(box->addUsbDrive(drive, alice, &why)) << why.toStdString();

        // A small tree with awkward names, old times and the user as owner.
        tree = alice.home + QStringLiteral("/Round Trip");
        const QList<QPair<QString, QByteArray>> files = {
            {"a.txt", "alpha\n"},
            {QStringLiteral("Résumé – café.txt"), QStringLiteral("Zoë, naïve, 東京\n").toUtf8()},
            {"empty.txt", QByteArray()},
            {"sub/b.bin", QByteArray(300 * 1024 + 7, '\xb7')},
            {"sub/deeper/c.dat", QByteArray("\x00\x01\x02 binary \xff", 13)},
        };
        qint64 t = 1500000000;
        for (const auto& [rel, bytes] : files) {
            const QString p = tree + u'/' + rel;
            ASSERT_TRUE(writeOwned(p, bytes, alice.uid, alice.gid)) << p.toStdString();
            setMtime(p, t += 86400 + 17);
            originals.insert(rel, bytes);
        }
        for (const QString& d : {tree, tree + "/sub", tree + "/sub/deeper"})
            ::chown(QFile::encodeName(d).constData(), alice.uid, alice.gid);
        const QString accountDir = alice.home + "/.local/share/caldrix/" + kUser;
        for (const char* set : {"/Backupset.plist", "/LocalBackupset.plist"}) {
            ASSERT_TRUE(cx::platform::Plist::writeFile(accountDir + QLatin1StringView(set), QVariantList{tree}));
            ::chown(QFile::encodeName(accountDir + QLatin1StringView(set)).constData(), alice.uid, alice.gid);
        }
        // No pacing: the walk and the database road run as fast as they can.
        const QString pacing = box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                {"dbemptypagedelay", 0.05}, {"dbfulllistdelay", 0.0}}));

        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        if (box) box->stopDaemon();
    }

    // One job as the application asks for it, followed to its completion.
    JobRun run(int type, int detailed, const QJsonObject& data = {}) {
        QJsonObject r{{"actionType", 0},        {"operationStartType", 0}, {"userName", kUser},
                      {"profileName", "alice"}, {"operationType", type},   {"operationDetailedType", detailed},
                      {"serverType", 0}};
        if (!data.isEmpty()) r.insert("operationData", data);
        // A job asked for right after the previous one's completion waits for its
        // slot instead of being refused as "in progress".
        JobRun out;
        if (!app->send("clientCoreOperation", r)) return out;
        while (auto f = app->waitFor("operationProgress", 180000)) {
            out.types << progressType(*f);
            if (out.types.last() == 6) {
                out.completion = f->object.value("operationData").toObject();
                break;
            }
        }
        EXPECT_FALSE(json(out.completion).contains("is in progress")) << json(out.completion).toStdString();
        return out;
    }
    static QJsonObject restoreData(const QString& target, const QJsonArray& set) {
        QJsonObject dict;
        for (const QJsonValue& v : set) dict.insert(v.toObject().value("FileName").toString(), v.toObject().value("FileType"));
        return {{"restoreLocation", target}, {"restoreSetDictionary", dict}, {"restoreSetSize", set}};
    }
    // Every original against its copy below `restored` (the tree's own folder there).
    void expectSameTree(const QString& restored, bool times) const {
        int wrong = 0;
        for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
            const QString o = tree + u'/' + it.key(), r = restored + u'/' + it.key();
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(r).constData(), &st), 0) << "not restored: " << r.toStdString() << "\n"
                                                                        << trace().toStdString();
            EXPECT_EQ(readAll(r), it.value()) << r.toStdString();
            EXPECT_EQ(st.st_uid, alice.uid) << "not the user's: " << r.toStdString();
            if (times) {
                EXPECT_EQ(QFileInfo(r).lastModified().toSecsSinceEpoch(), QFileInfo(o).lastModified().toSecsSinceEpoch())
                    << r.toStdString();
            }
            wrong += readAll(r) != it.value();
        }
        EXPECT_EQ(wrong, 0);
        // Nothing more than the tree came back.
        int count = 0;
        for (QDirIterator i(restored, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); i.hasNext(); i.next()) ++count;
        EXPECT_EQ(count, originals.size());
    }
    QString trace() const { return box->daemonTrace().right(3000) + "\n" + QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).right(4000); }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice;
    QString drive, tree;
    QMap<QString, QByteArray> originals;  // relative path -> bytes
    std::unique_ptr<FrameClient> app;
};

}  // namespace

TEST_F(RestoreRoundTrip, OnlineBackupThenRestoreBringsBackBytesTimesAndTheUsersOwnership) {
    const JobRun backup = run(0, 0);
    ASSERT_EQ(backup.status(), 0) << json(backup.completion).toStdString() << trace().toStdString();
    ASSERT_EQ(backup.stat("fileCountSuccessForEngine"), originals.size()) << json(backup.completion).toStdString();
    const QString server = account.serverFolder(tree);
    ASSERT_FALSE(server.isEmpty());

    // The application selects the tree's folder after listing the account.
    const QString target = alice.home + "/Restored";
    const JobRun restore = run(2, 2, restoreData(target, {QJsonObject{{"FileName", server}, {"FileType", "Folder"}, {"fileSize", 0}}}));
    ASSERT_FALSE(restore.types.isEmpty()) << "no progress at all";
    EXPECT_EQ(restore.types.first(), 0);
    EXPECT_EQ(restore.types.count(6), 1);
    EXPECT_EQ(restore.types.count(2), 1);
    ASSERT_EQ(restore.status(), 0) << json(restore.completion).toStdString() << trace().toStdString();
    EXPECT_EQ(restore.stat("fileCountConsideredForEngine"), originals.size()) << json(restore.completion).toStdString();
    EXPECT_EQ(restore.stat("fileCountFailureForEngine"), 0);
    EXPECT_EQ(restore.stat("fileCountSuccessForEngine") + restore.stat("fileCountSyncForEngine"), originals.size());
    expectSameTree(target + u'/' + QFileInfo(tree).fileName(), true);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
}

// Files the server does not have are not restored: they count as failed, so the
// application never shows such a restore as a clean success.
TEST_F(RestoreRoundTrip, FilesTheServerDoesNotHaveCountAsFailed) {
    const JobRun backup = run(0, 0);
    ASSERT_EQ(backup.status(), 0) << json(backup.completion).toStdString();
    const QString server = account.serverFolder(tree);
    ASSERT_FALSE(server.isEmpty());
    const struct {
        const char* name;
        QStringList present, absent;
    } cases[] = {
        {"only absent files", {}, {"never-1.txt", "never-2.txt"}},
        {"one present, one absent", {"a.txt"}, {"never-3.txt"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        QJsonArray set;
        for (const QString& f : c.present + c.absent)
            set << QJsonObject{{"FileName", server + u'/' + f}, {"FileType", "File"}, {"fileSize", 6}};
        const QString target = alice.home + QStringLiteral("/Missing%1").arg(++n);
        const JobRun r = run(2, 2, restoreData(target, set));
        ASSERT_EQ(r.types.count(6), 1) << c.name;
        const QString why = QString(c.name) + "\n" + json(r.completion);
        EXPECT_NE(r.status(), 2) << why.toStdString();
        EXPECT_EQ(r.stat("fileCountSuccessForEngine") + r.stat("fileCountSyncForEngine"), c.present.size()) << why.toStdString();
        EXPECT_EQ(r.stat("fileCountFailureForEngine"), c.absent.size()) << why.toStdString() << trace().toStdString();
        EXPECT_EQ(r.stat("fileCountConsideredForEngine"), c.present.size() + c.absent.size()) << why.toStdString();
        for (const QString& f : c.present) EXPECT_EQ(readAll(target + u'/' + f), originals.value(f)) << why.toStdString();
        for (const QString& f : c.absent) EXPECT_FALSE(QFileInfo::exists(target + u'/' + f)) << why.toStdString();
    }
}

TEST_F(RestoreRoundTrip, LocalBackupThenLocalRestoreFromTheDriveBringsBackTheSameBytes) {
    const JobRun backup = run(1, 8, QJsonObject{{"localBackupDestination", drive}});
    ASSERT_EQ(backup.status(), 0) << json(backup.completion).toStdString() << trace().toStdString();
    // Every row is written before the completion.
    const QString db = drive + "/CaldrixBackup/ann/LDB/ann.tvenc";
    QString folder;  // the tree's folder as the database keeps it ("/<computer>/...")
    {
        cx::sql::Database d;
        ASSERT_TRUE(d.open(db, kKey, false)) << db.toStdString();
        cx::sql::Statement st = d.prepare("SELECT COUNT(*), MIN(d.NAME) FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID");
        ASSERT_TRUE(st.isValid() && st.step());
        ASSERT_EQ(st.text(0).toInt(), originals.size()) << "rows in " << db.toStdString();
        folder = st.text(1);
    }
    const QString canonical = QFileInfo(tree).canonicalFilePath();
    folder = folder.mid(1, folder.size() - 2);  // stored as '/<computer>/.../'
    const qsizetype at = folder.indexOf(canonical + u'/');
    ASSERT_GE(at, 0) << folder.toStdString();
    const QString stored = folder.left(at + canonical.size());

    const QString target = alice.home + "/FromDrive";
    QJsonObject data = restoreData(target, {QJsonObject{{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", 0}}});
    data.insert("localBackupDestination", drive);
    const JobRun restore = run(3, 11, data);
    ASSERT_EQ(restore.types.count(6), 1);
    ASSERT_EQ(restore.status(), 0) << json(restore.completion).toStdString() << trace().toStdString();
    EXPECT_EQ(restore.stat("fileCountFailureForEngine"), 0) << json(restore.completion).toStdString();
    EXPECT_EQ(restore.stat("fileCountConsideredForEngine"), originals.size()) << json(restore.completion).toStdString();
    // Where the folder lands below the target follows the stored path: find the tree's copy.
    QString copy;
    for (QDirIterator i(target, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); i.hasNext();) {
        const QString p = i.next();
        if (QFileInfo(p).fileName() == QFileInfo(tree).fileName() && QFileInfo::exists(p + "/a.txt")) copy = p;
    }
    ASSERT_FALSE(copy.isEmpty()) << trace().toStdString();
    expectSameTree(copy, false);
}

// Names Linux allows but the utility's line lists cannot all carry, and items
// that are not file content. Every regular file either comes back byte for
// byte or is named in the session as not backed up with its reason and counted
// as failed; links, pipes and empty folders are named and counted in the
// session; the completion's counts add up, run after run.
TEST_F(RestoreRoundTrip, AwkwardNamesAreBackedUpOrReportedAndTheCountsAddUp) {
    const QByteArray base = QFile::encodeName(tree) + '/';
    // Names that are not UTF-8 cannot be removed through QDir: take them away here.
    struct Cleanup {
        QByteArray base;
        ~Cleanup() {
            for (const char* f : {"bad-\xff\xfe.txt", "Caf\xe9/inside.txt", "line\nfeed.txt", "bell\x07.txt", "fifo"})
                ::unlink((base + f).constData());
            ::rmdir((base + "Caf\xe9").constData());
        }
    } cleanup{base};
    auto make = [&](const QByteArray& rel, const QByteArray& bytes) {
        const QByteArray p = base + rel;
        const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
        ::close(fd);
        return ok && ::lchown(p.constData(), alice.uid, alice.gid) == 0;
    };
    ASSERT_EQ(::mkdir((base + "Caf\xe9").constData(), 0755), 0);
    ASSERT_EQ(::chown((base + "Caf\xe9").constData(), alice.uid, alice.gid), 0);
    const struct {
        QByteArray rel, bytes;
        QString reason;  // empty: travels
    } files[] = {
        {"tab\there.txt", "tab in the name\n", {}},
        {"bad-\xff\xfe.txt", "latin bytes\n", "File name is not valid UTF-8, so it cannot be backed up."},
        {"Caf\xe9/inside.txt", "in a folder not named in UTF-8\n", "File name is not valid UTF-8, so it cannot be backed up."},
        {"line\nfeed.txt", "line feed\n", "File name contains a line feed, so it cannot be backed up."},
        {"bell\x07.txt", "bell\n", "File name contains a control character, so it cannot be backed up."},
    };
    int refused = 0;
    for (const auto& f : files) {
        ASSERT_TRUE(make(f.rel, f.bytes)) << f.rel.toStdString();
        if (f.reason.isEmpty()) originals.insert(QString::fromUtf8(f.rel), f.bytes);
        else ++refused;
    }
    ASSERT_EQ(::symlink("a.txt", (base + "link-to-a").constData()), 0);
    ASSERT_EQ(::mkdir((base + "empty-folder").constData(), 0755), 0);
    ASSERT_EQ(::mkfifo((base + "fifo").constData(), 0644), 0);
    const QStringList passedOver = {"link-to-a\tSymbolic links are not backed up.", "empty-folder\tEmpty folders are not backed up.",
                                    "fifo\tNamed pipes are not backed up."};

    const QString session = box->tablePath("InteractiveTraceFilePath");
    for (int round = 1; round <= 2; ++round) {
        const qint64 from = QFileInfo(session).size();
        const JobRun backup = run(0, 0);
        const std::string why = "round " + std::to_string(round) + "\n" + json(backup.completion).toStdString();
        ASSERT_EQ(backup.status(), 0) << why << trace().toStdString();
        const qint64 considered = backup.stat("fileCountConsideredForEngine");
        EXPECT_EQ(considered, originals.size() + refused) << why;
        EXPECT_EQ(considered, backup.stat("fileCountSuccessForEngine") + backup.stat("fileCountSyncForEngine") +
                                  backup.stat("fileCountFailureForEngine"))
            << why;
        EXPECT_EQ(backup.stat("fileCountFailureForEngine"), refused) << why;
        EXPECT_FALSE(backup.completion.value("statsData").toObject().value("didFailureCountMismatchOccur").toBool()) << why;
        // Files were refused, so the day's record never says plain "Success":
        // the status decision gives "Success*" or "Failure" by the failed share.
        const QString day = QDir::cleanPath(box->tablePath("SessionLogsNewFolderPath").replace("%@", alice.home)) +
                            "/LOGXML/" + QDate::currentDate().toString("MM-dd-yyyy") + ".xml";
        const auto records = cx::activitylog::readDayFile(day);
        ASSERT_TRUE(records && !records->isEmpty()) << day.toStdString();
        const QString status = records->last().value("status");
        EXPECT_TRUE(status == "Success*" || status == "Failure") << why << " status " << status.toStdString();

        const QString text = QString::fromUtf8(readAll(session).mid(from));
        for (const auto& f : files) {
            if (f.reason.isEmpty()) continue;
            // Named as the daemon could decode it, with the reason.
            const QString named = tree + u'/' + QString::fromUtf8(f.rel);
            EXPECT_TRUE(text.contains(named + " Reason : " + f.reason) || text.contains(named + " " + f.reason))
                << why << "\nnot reported: " << named.toStdString() << "\n" << text.right(3000).toStdString();
        }
        for (const QString& p : passedOver) {
            const QString name = p.section(u'\t', 0, 0), reason = p.section(u'\t', 1);
            EXPECT_TRUE(text.contains("[Skipped] " + tree + u'/' + name + u' ' + reason)) << why << " " << name.toStdString();
            EXPECT_TRUE(text.contains("1 (" + reason + ")")) << why << " no count for " << name.toStdString();
        }
    }
    // The server holds the files that travel and nothing named after the others.
    QString stored;
    ASSERT_TRUE(account.admin({"dump", "--user=" + QString(kUser)}, &stored));
    EXPECT_TRUE(stored.contains("tab\there.txt")) << stored.toStdString();
    for (const char* gone : {"bad-", "inside.txt", "feed.txt", "bell", "link-to-a", "fifo", "empty-folder"})
        EXPECT_FALSE(stored.contains(QLatin1StringView(gone))) << gone << "\n" << stored.toStdString();

    const QString server = account.serverFolder(tree);
    ASSERT_FALSE(server.isEmpty());
    const QString target = alice.home + "/Restored";
    const JobRun restore = run(2, 2, restoreData(target, {QJsonObject{{"FileName", server}, {"FileType", "Folder"}, {"fileSize", 0}}}));
    ASSERT_EQ(restore.status(), 0) << json(restore.completion).toStdString() << trace().toStdString();
    EXPECT_EQ(restore.stat("fileCountConsideredForEngine"), originals.size()) << json(restore.completion).toStdString();
    EXPECT_EQ(restore.stat("fileCountFailureForEngine"), 0);
    EXPECT_EQ(restore.stat("fileCountSuccessForEngine") + restore.stat("fileCountSyncForEngine"), originals.size());
    expectSameTree(target + u'/' + QFileInfo(tree).fileName(), true);
}

// A restore opens the database where local backups write it: deduplicating
// accounts under "LDBNEW/<machine folder>" beside the ordinary folder; a machine
// folder from the request that is not a plain name opens nothing.
TEST(RestoreDatabasePath, IsWhereLocalBackupsWriteIt) {
    const QString ldb = "/media/x/Drive/CaldrixBackup/ann/LDB";
    const struct {
        bool dedup;
        QString user, machine, expected;
    } cases[] = {
        {false, "ann", "", "/media/x/Drive/CaldrixBackup/ann/LDB/ann.tvenc"},
        {false, "ann", "ignored", "/media/x/Drive/CaldrixBackup/ann/LDB/ann.tvenc"},
        {true, "ann", "Mac", "/media/x/Drive/CaldrixBackup/ann/LDBNEW/Mac/ann.tvenc"},
        {true, "ann", "/Mac", "/media/x/Drive/CaldrixBackup/ann/LDBNEW/Mac/ann.tvenc"},
        {true, "ann", "", ""},
        {true, "ann", "..", ""},
        {true, "ann", "a/b", ""},
        {false, "../bob", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cx::restore::localDatabasePathFor(ldb, c.user, c.dedup, c.machine), c.expected)
            << c.dedup << " " << c.user.toStdString() << " " << c.machine.toStdString();
    EXPECT_EQ(cx::restore::localDatabasePathFor(ldb + "/", "ann", true, "Mac"), "/media/x/Drive/CaldrixBackup/ann/LDBNEW/Mac/ann.tvenc");
    EXPECT_EQ(cx::restore::localDatabasePathFor("", "ann", false, ""), "");
}
