// Continuous protection in the enumeration of a deduplicating account, with a
// real keyed database and the stand-in utility: watched changes (fed as the
// watcher's FSData, turned into change events as the continuous-protection
// controller does) reach the rows after one change pass, or wait in the change
// table while a backup runs and reach them after its completion.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/enumeration/FSWatcher.h"
#include "support/EnumerationFixture.h"

#include <QCryptographicHash>
#include <QHash>
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace cx::enumeration::test;
using cx::backupsetdb::DataBaseController;
using cx::platform::FSData;

namespace {

class Host : public cx::enumeration::EnumerationHost {
public:
    int typeOfUser(const QString&) override { return kind; }
    cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
        return adapter.get();
    }
    std::optional<QVariantMap> currentOperationDetailsForUseroperationTypeprofileName(const QString&, int,
                                                                                    const QString&) override {
        std::lock_guard<std::mutex> lock(mutex);
        return running;
    }
    bool checkCDPEnabled(const QString&, const QString&) override { return true; }
    bool dailyAccountCheckForCDP(const QString&, const QString&, QString* failure) override {
        if (!accountOk) *failure = "Your account has expired.";
        return accountOk;
    }
    void initiateCDPBackup(const QString& user, const QString& profile, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        backups << user + "/" + profile;
    }
    void writeLogsForCDPOperationSkip(const QString&, const QString&, const QString& reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        skipped << reason;
    }
    void setRunning(std::optional<QVariantMap> r) {
        std::lock_guard<std::mutex> lock(mutex);
        running = std::move(r);
    }
    int kind = 1;
    bool accountOk = true;
    std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
    std::mutex mutex;
    std::optional<QVariantMap> running;
    QStringList backups, skipped;
};

QString seekIdOf(const QString& text) {
    const QByteArray d = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    quint64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | quint8(d[i]);
    return QString::number(v & 0x7fffffffffffffffULL);
}

// The continuous-protection controller's part (not built yet): a watched change
// becomes a change event of the online set.
QVariantMap changeEvent(const FSData& d, const QSet<QString>& deletedFolders = {}) {
    auto details = [](const QString& p) {
        QVariantMap r{{"filePath", p}};
        struct stat st {};
        const bool there = ::lstat(QFile::encodeName(p).constData(), &st) == 0;
        r.insert("isFolder", there && S_ISDIR(st.st_mode));
        if (there) {
            r.insert("LMD", cx::enumeration::lmdText(st.st_mtim.tv_sec));
            r.insert("fileSize", qint64(st.st_size));
        }
        return r;
    };
    QVariantMap data;
    QString type;
    switch (d.type) {
    case 0:
    case 7:
        type = "Creation";
        data = details(d.path1);
        break;
    case 2:
    case 4:
    case 9:
        type = "Content_Modified";
        data = details(d.path1);
        break;
    case 1:
    case 12:
        type = "Delete";
        data = {{"filePath", d.path1}, {"isFolder", deletedFolders.contains(d.path1)}};
        break;
    case 11:
        type = "Creation";
        data = details(d.path2);
        break;
    case 3:
        type = "Rename";
        data = details(d.path2);
        data.insert("filePath", d.path1);
        data.insert("newPath", d.path2);
        break;
    }
    return {{"Type", type}, {"data", data}, {"backUpType", "Online"}};
}

struct Row {
    QString checksum, fullPathSeek;
    qint64 size = -1;
};

class CdpChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});
        t = sb.root + "/set";
        cx::backupsetdb::DataBaseControllerSettings s = testDatabaseSettings(sb, [this] { return host.kind; });
        db = std::make_unique<DataBaseController>("acct", "alice", s);
        ASSERT_TRUE(db->initializeMainDataBase(true)) << db->lastOpenError().toStdString();
        host.adapter = std::make_unique<cx::enumeration::DataBaseEnumerationDatabase>(db.get());
        e = std::make_unique<DedupFileEnumeration>();
        e->setHost(&host);
        e->setUserName("acct");
        e->setProfileName("alice");
        e->setBackupType("Online");
        const QString dir = sb.home + "/.local/share/caldrix/acct";
        QDir().mkpath(dir);
        cx::platform::Plist::writeFile(dir + "/DedupBackupsetOrder.plist", QVariantMap{{"0", t}});
        writeText(t + "/docs/a.txt", "alpha");
        writeText(t + "/docs/deep/b.txt", "beta");
        writeText(t + "/keep.txt", "keep");
        writeText(t + "/old.txt", "old");
        writeText(t + "/gone.txt", "gone");
        e->startEnumeration();
        ASSERT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
        ASSERT_EQ(rows().size(), 5);
    }
    void TearDown() override {
        e.reset();
        host.adapter.reset();
        db.reset();
        cx::backupsetdb::setTraceSink({});
    }
    QHash<QString, Row> rows() {
        cx::sql::Database plain;
        EXPECT_TRUE(plain.open(db->dbPath(), QByteArrayLiteral("0a1b2c3d"), false));
        auto st = plain.prepare(
            "SELECT tvfolder.NAME, tvfile.NAME, tvfile.HASH_VALUE, tvfile.FILE_SIZE, tvfile.FULLPATHSEEK_ID "
            "FROM tvfile JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID");
        QHash<QString, Row> out;
        while (st.step())
            out.insert(cx::backupsetdb::keys::rebuildPath(st.text(0), st.text(1)), Row{st.text(2), st.text(4), st.int64(3)});
        return out;
    }
    int changeTableRows() {
        int n = 0;
        for (int type = 0; type <= 4; ++type) n += db->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(type, "alice", 1).size();
        return n;
    }
    // create, modify, rename a folder, rename a file, delete
    void makeChanges() {
        writeText(t + "/new.txt", "brand new");
        e->updateCDP(changeEvent({t + "/new.txt", {}, 0}));
        writeText(t + "/keep.txt", "keep, longer now");
        e->updateCDP(changeEvent({t + "/keep.txt", {}, 4}));
        ASSERT_TRUE(QDir().rename(t + "/docs", t + "/papers"));
        e->updateCDP(changeEvent({t + "/docs", t + "/papers", 3}));
        ASSERT_TRUE(QDir().rename(t + "/old.txt", t + "/renamed.txt"));
        e->updateCDP(changeEvent({t + "/old.txt", t + "/renamed.txt", 3}));
        ASSERT_TRUE(QFile::remove(t + "/gone.txt"));
        e->updateCDP(changeEvent({t + "/gone.txt", {}, 1}));
    }
    void expectRowsFollow() {
        const auto r = rows();
        EXPECT_EQ(QSet<QString>(r.keyBegin(), r.keyEnd()),
                  (QSet<QString>{t + "/new.txt", t + "/keep.txt", t + "/papers/a.txt", t + "/papers/deep/b.txt",
                                 t + "/renamed.txt"}));
        for (auto it = r.cbegin(); it != r.cend(); ++it) {
            // Every row carries a fresh checksum and the seek id of its new path.
            EXPECT_EQ(it->checksum, "NA") << it.key().toStdString();
            EXPECT_EQ(it->fullPathSeek, seekIdOf(it.key())) << it.key().toStdString();
        }
        EXPECT_EQ(r.value(t + "/keep.txt").size, qint64(strlen("keep, longer now")));
    }

    Sandbox sb;
    QString t;
    Host host;
    std::unique_ptr<DataBaseController> db;
    std::unique_ptr<DedupFileEnumeration> e;
};

}  // namespace

TEST_F(CdpChangesTest, OneChangePassMakesTheRowsFollowAndAsksForOneBackup) {
    makeChanges();
    EXPECT_EQ(e->pendingCDPChanges().size(), 5);
    e->CDP();
    e->waitForChangePasses();
    EXPECT_TRUE(e->pendingCDPChanges().isEmpty());
    expectRowsFollow();
    EXPECT_EQ(host.backups, QStringList{"acct/alice"});
    EXPECT_EQ(changeTableRows(), 0);
}

TEST_F(CdpChangesTest, WhileABackupRunsChangesWaitInTheTableAndAreMergedAfterwards) {
    host.setRunning(QVariantMap{{"operationDetailedType", 0}, {"operationStartType", 0}});
    makeChanges();
    e->CDP();
    e->waitForChangePasses();
    EXPECT_EQ(changeTableRows(), 5);
    EXPECT_TRUE(rows().contains(t + "/docs/a.txt"));  // nothing merged yet
    EXPECT_TRUE(host.backups.isEmpty());
    host.setRunning(std::nullopt);
    e->performCDPOperationOnBackupOrEnumerationCompletion();
    e->waitForChangePasses();
    expectRowsFollow();
    EXPECT_EQ(changeTableRows(), 0);
    EXPECT_TRUE(e->shouldStartChecksumCalculationAfterCDP());
}

TEST_F(CdpChangesTest, ALocalBackupDoesNotHoldChangesBack) {
    host.setRunning(QVariantMap{{"operationDetailedType", 8}});
    makeChanges();
    e->CDP();
    e->waitForChangePasses();
    EXPECT_EQ(changeTableRows(), 0);
    expectRowsFollow();
}

TEST_F(CdpChangesTest, RenameCodesAndResetAfterRemovals) {
    // Same folder: rename (1); another folder: parent rename (2), with or without a new name.
    host.setRunning(QVariantMap{{"operationDetailedType", 0}});
    auto rename = [&](const QString& from, const QString& to) {
        e->updateCDP({{"Type", "Rename"}, {"data", QVariantMap{{"filePath", from}, {"newPath", to}, {"isFolder", false}}}});
    };
    rename(t + "/x.txt", t + "/y.txt");
    rename(t + "/u.txt", t + "/sub/u.txt");
    rename(t + "/v.txt", t + "/sub/z.txt");
    e->CDP();
    EXPECT_EQ(db->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(1, "alice", 1).size(), 1);
    EXPECT_EQ(db->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(2, "alice", 1).size(), 2);
    // A reset after a tick that routed its events does not route them again.
    e->resetFileFatcherandDeletedFilePAth({});
    EXPECT_TRUE(e->pendingCDPChanges().isEmpty());
    // A removal from the set drops pending events of that item and below it; others stay.
    e->updateCDP({{"Type", "Creation"}, {"data", QVariantMap{{"filePath", t + "/drop/f"}}}});
    e->updateCDP({{"Type", "Creation"}, {"data", QVariantMap{{"filePath", t + "/dropX/f"}}}});
    e->resetFileFatcherandDeletedFilePAth({t + "/drop"});
    ASSERT_EQ(e->pendingCDPChanges().size(), 1);
    EXPECT_EQ(e->pendingCDPChanges().first().toMap().value("data").toMap().value("filePath"), t + "/dropX/f");
    // Folder moves wait for the next tick.
    e->updateCDP({{"Type", "FolderMove"}, {"data", QVariantMap{{"newPath", t + "/moved"}}}});
    EXPECT_EQ(e->folderMoveChanges(), QStringList{t + "/moved"});
}

TEST_F(CdpChangesTest, FailedAccountCheckStartsNoBackupAndSaysWhy) {
    host.accountOk = false;
    writeText(t + "/new.txt", "x");
    e->updateCDP(changeEvent({t + "/new.txt", {}, 0}));
    e->CDP();
    e->waitForChangePasses();
    EXPECT_TRUE(rows().contains(t + "/new.txt"));
    EXPECT_TRUE(host.backups.isEmpty());
    EXPECT_EQ(host.skipped, QStringList{"Your account has expired."});
}

TEST_F(CdpChangesTest, TheChangeTimerTicksOnItsOwnAndStopsWithTheObject) {
    writeText(t + "/timer.txt", "t");
    e->updateCDP(changeEvent({t + "/timer.txt", {}, 0}));
    e->startCDPTimer();  // 5 s in real time: the test waits for the row with a deadline
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        e->waitForChangePasses();
        seen = rows().contains(t + "/timer.txt");
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling the database: no notice exists
    }
    EXPECT_TRUE(seen);
    e.reset();  // stops the timer and the change queue
}
