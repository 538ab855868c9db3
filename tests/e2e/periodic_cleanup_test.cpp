// Files deleted on the computer leave the online backup through the running
// daemon: an application asks over the loopback link for an online backup of
// ten files to the stand-in server, which fills the clean-up table; three files
// are then deleted here. The clean-up runs 60 s after each start (time runs 30
// times as fast here): the first run after the deletion only dates the three
// rows; the next one (0 days, limit 50 %) deletes them on the server, takes
// them out of the table and leaves its session file, its record in the day
// file and an upload of its log and the day file.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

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

QString json(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

template <typename F>
bool waitUntil(F&& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(50);
    }
    return true;
}

class PeriodicCleanupE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        for (const char* p : {"cx-transfer-utility", "CaldrixDaemon"})
            ASSERT_TRUE(QFileInfo(cx::test::programPath(p)).isExecutable()) << p << " not built";
        // The first clean-up comes 2 s after a start; the daily one never within a test.
        qputenv("CALDRIX_CLOCK_DIVISOR", "30");
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 10;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");
        for (int i = 0; i < account.files; ++i) files << QStringLiteral("%1/Docs/file-%2.txt").arg(alice.home).arg(i);

        // What the application's settings and a sign-in leave: clean-up on, 0 days,
        // at most 50 %; the backed-up set with its folder; the login details
        // naming the server; the encoded key file the delete runs look for.
        writeUserPlist(fill("ApplicationUserDefault", {alice.home}),
                       QVariantMap{{kUser, QVariantMap{{"AutomaticSync", true},
                                                       {"mNumberOfDays", 0},
                                                       {"mPercentageOfFiles", 50}}}});
        writeUserPlist(fill("DedupBackupsetSize", {alice.home, kUser}),
                       QVariantMap{{alice.home + "/Docs", QVariantMap{{"IsFile", "0"}}}});
        const QVariantMap login = cx::platform::Plist::readDictionary(alice.home + "/.local/share/caldrix/ann/CxLoginDetails.plist");
        QVariantMap loginHere = login;
        loginHere.insert(kUser, login.value("serverName"));
        writeUserPlist(fill("LastUserLoginDetailsFilePath", {alice.home}), loginHere);
        const QString keyFile = box->tablePath("ApplicationRootFolderPath") + "/ann/P6R6V5T8Z9Q5V6J5TZFJ";
        QDir().mkpath(QFileInfo(keyFile).path());
        QFile(keyFile).open(QIODevice::WriteOnly);
        // The account's daily check was made within the hour (the web stand-in is
        // not part of this run): the clean-up goes by the stored account state.
        const QString scriptTime = fill("ScriptCallTime", {kUser});
        QDir().mkpath(QFileInfo(scriptTime).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(scriptTime, QVariantMap{{"lastTimeScriptCalled", QDateTime::currentDateTime()}}))
            << scriptTime.toStdString();
        // No pacing: the walk and the database road run as fast as they can.
        const QString pacing = box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                {"dbemptypagedelay", 0.05}, {"dbfulllistdelay", 0.0}}));
        ASSERT_TRUE(start());
    }
    void TearDown() override {
        if (box) box->stopDaemon();
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
    }

    QString fill(const QString& key, const QStringList& values) const {
        QString t = cx::platform::Plist::readDictionary(box->resourceDir() + "/Localizable.plist").value(key).toString();
        for (const QString& v : values) {
            const qsizetype at = t.indexOf("%@");
            if (at >= 0) t.replace(at, 2, v);
        }
        return t;
    }
    void writeUserPlist(const QString& path, const QVariantMap& dict) const {
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, dict)) << path.toStdString();
        ::chown(QFile::encodeName(path).constData(), alice.uid, alice.gid);
        ::chown(QFile::encodeName(QFileInfo(path).path()).constData(), alice.uid, alice.gid);
    }

    bool start() {
        if (!box->startDaemon()) return false;
        if (!box->waitForTrace("End of awakeFromNib : Daemon", 10000)) return false;
        app = box->application("alice", kUser, "alice");
        return bool(app);
    }
    // A restart brings the clean-up of a start (2 s later); waits until it has ended.
    bool restartAndWaitForCleanup() {
        const int before = int(box->daemonTrace().count("Periodic cleanup end"));
        app.reset();
        box->stopDaemon();
        if (!start()) return false;
        return waitUntil([&] { return box->daemonTrace().count("Periodic cleanup end") > before; }, 60000);
    }

    int backup() {
        QJsonObject r{{"actionType", 0},        {"operationStartType", 0}, {"userName", kUser},
                      {"profileName", "alice"}, {"operationType", 0},      {"operationDetailedType", 0},
                      {"serverType", 0}};
        if (!app->send("clientCoreOperation", r)) return -1;
        while (auto f = app->waitFor("operationProgress", 180000)) {
            if (f->object.value("progressType").toInt(-1) != 6) continue;
            completion = f->object.value("operationData").toObject();
            return completion.value("completionStatus").toInt(-1);
        }
        return -1;
    }

    // Path -> SYNC_DATE of the clean-up table rows.
    QMap<QString, QString> cleanupRows() const {
        QMap<QString, QString> out;
        for (QDirIterator it(alice.home + "/.local/share/caldrix", {"*_ac.tv"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            cx::sql::Database d;
            if (!d.open(it.next(), kKey, false)) continue;
            cx::sql::Statement st = d.prepare(
                "SELECT d.NAME, f.NAME, f.SYNC_DATE FROM tvfile_cleanup f JOIN tvfolder d ON f.DIRID = d.DIRID");
            while (st.isValid() && st.step()) {
                const QString folder = st.text(0), name = st.text(1);
                out.insert(folder.mid(1, folder.size() - 2) + name.mid(1, name.size() - 2), st.text(2));
            }
        }
        return out;
    }
    // The stand-in's entries of a local file: whether it is in the trash ("1"), "" when not stored.
    QString serverTrashState(const QString& local) const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        const QString canonical = QFileInfo(QFileInfo(local).path()).canonicalFilePath() + u'/' + QFileInfo(local).fileName();
        for (const QString& l : out.split(u'\n')) {
            const QStringList c = l.split(u'\t');
            if (c.size() > 4 && c[0] == QLatin1String(kUser) && c[2].endsWith(canonical)) return c[4];
        }
        return {};
    }
    QString trace() const { return box->daemonTrace().right(6000); }
    // Session logs and the newest version of the day file in the server's log folder.
    struct UploadCounts {
        int sessionLogs = 0, dayFileVersion = 0;
    };
    static UploadCounts uploadsIn(const QString& dump) {
        UploadCounts n;
        for (const QString& l : dump.split(u'\n')) {
            const QStringList c = l.split(u'\t');
            if (c.size() < 7 || !c[2].startsWith("/backup_restore_logs_do_not_delete/")) continue;
            if (c[2].contains("/log/")) ++n.sessionLogs;
            if (c[2].endsWith(".xml")) n.dayFileVersion = std::max(n.dayFileVersion, c[6].toInt());
        }
        return n;
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice;
    QStringList files;
    QJsonObject completion;
    std::unique_ptr<FrameClient> app;
};

}  // namespace

TEST_F(PeriodicCleanupE2E, FilesDeletedHereAreDatedFirstThenDeletedOnTheServerAndTheRunIsRecorded) {
    ASSERT_EQ(backup(), 0) << json(completion).toStdString() << trace().toStdString();
    // The backup filled the clean-up table with what it sent.
    QMap<QString, QString> rows = cleanupRows();
    for (const QString& f : files) EXPECT_TRUE(rows.contains(QFileInfo(f).canonicalFilePath())) << f.toStdString();
    ASSERT_EQ(rows.size(), files.size()) << QStringList(rows.keys()).join('\n').toStdString() << trace().toStdString();
    for (const QString& f : files) ASSERT_EQ(serverTrashState(f), "0") << f.toStdString();

    QStringList gone, kept;
    for (int i = 0; i < files.size(); ++i) (i < 3 ? gone : kept) << QFileInfo(files[i]).canonicalFilePath();
    for (const QString& f : gone) ASSERT_TRUE(QFile::remove(f));

    // First run: the three rows get the date they were first missed, nothing is deleted.
    ASSERT_TRUE(restartAndWaitForCleanup()) << trace().toStdString();
    rows = cleanupRows();
    ASSERT_EQ(rows.size(), files.size());
    for (const QString& f : gone) EXPECT_EQ(rows.value(f).size(), 25) << f.toStdString() << " " << rows.value(f).toStdString();
    for (const QString& f : kept) EXPECT_EQ(rows.value(f), "NA") << f.toStdString();
    for (const QString& f : gone) EXPECT_EQ(serverTrashState(f), "0") << f.toStdString();
    const QString sessions = fill("SessionLogsNewFolderPath", {alice.home}) + "Archive Cleanup";
    EXPECT_TRUE(QDir(sessions).entryList(QDir::Files).isEmpty());

    // Second run: 3 of 10 is within 50 %: deleted on the server, out of the table.
    QString dumpBefore;
    account.admin({"dump", "--user=" + QString(kUser)}, &dumpBefore);
    const UploadCounts before = uploadsIn(dumpBefore);
    ASSERT_TRUE(restartAndWaitForCleanup()) << trace().toStdString();
    for (const QString& f : gone) EXPECT_EQ(serverTrashState(f), "1") << f.toStdString();
    for (const QString& f : kept) EXPECT_EQ(serverTrashState(f), "0") << f.toStdString();
    rows = cleanupRows();
    EXPECT_EQ(QStringList(rows.keys()).join('\n').toStdString(), kept.join('\n').toStdString()) << trace().toStdString();

    const QStringList sessionFiles = QDir(sessions).entryList(QDir::Files);
    ASSERT_EQ(sessionFiles.size(), 1) << trace().toStdString();
    EXPECT_TRUE(sessionFiles[0].startsWith(' '));
    const QString session = QString::fromUtf8(readAll(sessions + u'/' + sessionFiles[0]));
    EXPECT_TRUE(session.startsWith("Starting Periodic cleanup for the Backup set:")) << session.toStdString();
    EXPECT_EQ(session.count(QRegularExpression("Deleted \\[[^\\]]+\\] File: ")), 3) << session.toStdString();
    for (const QString& f : gone) EXPECT_TRUE(session.contains("File: " + f)) << session.toStdString();
    EXPECT_TRUE(session.contains("Operation completed successfully")) << session.toStdString();
    EXPECT_TRUE(session.contains("End Time: ")) << session.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(sessions + u'/' + sessionFiles[0]).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);

    // One record of the clean-up in the day file.
    const QString dayFolder = fill("SessionLogsNewFolderPath", {alice.home}) + "LOGXML";
    QString days;
    for (const QString& f : QDir(dayFolder).entryList({"*.xml"}, QDir::Files))
        days += QString::fromUtf8(readAll(dayFolder + u'/' + f));
    EXPECT_EQ(days.count("<optype>10</optype>"), 1) << days.toStdString();

    // The upload: the run's messages reach the server's log folder as one more
    // session log, and the day file goes up again with the record in it.
    QString dump;
    EXPECT_TRUE(waitUntil(
        [&] {
            account.admin({"dump", "--user=" + QString(kUser)}, &dump);
            const UploadCounts now = uploadsIn(dump);
            return now.sessionLogs == before.sessionLogs + 1 && now.dayFileVersion == before.dayFileVersion + 1;
        },
        30000))
        << dump.toStdString() << trace().toStdString();
}
