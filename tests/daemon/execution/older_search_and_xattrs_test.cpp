// The older restore's folder searches (batches of 1,900, folders in order,
// account errors ending the restore, other failures counting as empty folders)
// and the side files of backup-store folders around a backup and a restore.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "daemon/enumeration/CxXattrBackupManager.h"
#include "daemon/execution/OlderSearchResults.h"
#include "daemon/execution/OlderXattrs.h"
#include "daemon/enumeration/support/EnumerationFixture.h"

using cx::execution::OlderSearchResults;

namespace {

struct FakeSearch : cx::execution::IOlderSearch {
    QString root, snapshot, parent, user = "ann";
    QStringList started;
    int cancels = 0;
    QString rootPath() const override { return root; }
    QString parentFolder() const override { return parent; }
    QString snapshotVersion() const override { return snapshot; }
    void pointAt(const QString& r, const QString& s, const QString& p) override { root = r, snapshot = s, parent = p; }
    void startSearch(const QString&) override { started << root; }
    void cancelSearch() override { ++cancels; }
    QString accountUser() const override { return user; }
};

struct Recorder {
    QList<std::pair<QStringList, QString>> batches;
    QStringList session, daemonSession, traces, ends, sentTypes;
    QList<bool> endDeletes;
    bool cancelled = false;
    int lists = 0;
    cx::execution::OlderSearchHost host(bool storage) {
        cx::execution::OlderSearchHost h;
        h.storageAccount = storage;
        h.cancelled = [this] { return cancelled; };
        h.writeRestoreSetToOperationFiles = [this](const QStringList& e, const QString& f) { batches << std::pair{e, f}, ++lists; };
        h.writeRestoreSetWithParentFolder = [this](const QStringList& e, const QString& f) { batches << std::pair{e, f}, ++lists; };
        h.listFilesWritten = [this] { return lists; };
        h.bothEnginesStarted = [] { return false; };
        h.send = [this](const QJsonObject& o, int, bool) { sentTypes << o.value("type").toString() + "/" + o.value("State").toString(); };
        h.sendToConsoleProfile = [this](const QJsonObject& o, const QString& u) { sentTypes << o.value("type").toString() + "@" + u; };
        h.trace = [this](const QString& t) { traces << t; };
        h.sessionLog = [this](const QString& t) { session << t; };
        h.daemonSessionLog = [this](const QString& t) { daemonSession << t; };
        h.endJob = [this](const QString& r, const QString&, bool del) { ends << r, endDeletes << del; };
        h.parentFolderAndFilePath = [](const QString& f) {
            const QStringList p = f.split('/', Qt::SkipEmptyParts);
            return std::pair<QString, QString>{p.value(0), p.mid(1).join('/')};
        };
        return h;
    }
};

QVariantList records(int n, const QString& prefix, int folders = 0) {
    QVariantList out;
    for (int i = 0; i < n; ++i) out << QVariantMap{{"FileName", QStringLiteral("%1/f%2").arg(prefix).arg(i)}, {"FileSize", 10}};
    for (int i = 0; i < folders; ++i) out << QVariantMap{{"FileName", QStringLiteral("%1/d%2/").arg(prefix).arg(i)}, {"FileSize", 4096}};
    return out;
}

}  // namespace

TEST(OlderSearchResults, BatchesOfNineteenHundredAndFolderRecordsLeftOut) {
    for (int n : {1899, 1900}) {
        SCOPED_TRACE(n);
        Recorder r;
        OlderSearchResults s(r.host(true));
        FakeSearch search;
        s.startFolders({"/home/a/Docs"}, search);
        EXPECT_EQ(search.started, QStringList{"/home/a/Docs/"});
        s.searchDidReceiveDataWithObject(records(n, "/home/a/Docs", 3), search);
        EXPECT_EQ(r.batches.size(), n == 1900 ? 1 : 0);
        s.searchDidFinishSuccessfully(search);
        ASSERT_EQ(r.batches.size(), 1);
        EXPECT_EQ(r.batches[0].first.size(), n);
        EXPECT_EQ(r.batches[0].second, "/home/a/Docs");
        EXPECT_FALSE(r.batches[0].first.join('\n').contains("/d0"));
        EXPECT_EQ(s.totalBytes(), quint64(n) * 10);
        EXPECT_TRUE(s.isSearchFinished());
        EXPECT_EQ(r.sentTypes, QStringList{"Progress/SizeCalculated"});
        EXPECT_TRUE(r.ends.isEmpty());
    }
}

TEST(OlderSearchResults, RsyncEntriesJoinTheParentFolderAndListUnderTheSnapshot) {
    Recorder r;
    OlderSearchResults s(r.host(false));
    FakeSearch search;
    s.startFolders({"2026-05-01/home/a"}, search);
    EXPECT_EQ(search.root, "2026-05-01/home/a/");
    QVariantList recs{QVariantMap{{"FileName", "x.txt"}, {"FileSize", 3}}};
    s.searchDidReceiveDataWithObject(recs, search);
    s.searchDidFinishSuccessfully(search);
    ASSERT_EQ(r.batches.size(), 1);
    EXPECT_EQ(r.batches[0].first, QStringList{"home/a/x.txt"});
    EXPECT_EQ(r.batches[0].second, "2026-05-01");
}

TEST(OlderSearchResults, AnUnknownFailureIsAnEmptyFolderAndTheNextFolderIsSearched) {
    Recorder r;
    OlderSearchResults s(r.host(true));
    FakeSearch search;
    s.startFolders({"/a", "/b", "/c"}, search);
    s.searchDidReceiveDataWithObject(records(5, "/a"), search);
    s.searchDidFinishSuccessfully(search);
    s.searchDidFailWithError("connection reset by peer", search);
    s.searchDidReceiveDataWithObject(records(2, "/c"), search);
    s.searchDidFinishSuccessfully(search);
    EXPECT_EQ(search.started, (QStringList{"/a/", "/b/", "/c/"}));
    EXPECT_TRUE(r.daemonSession.contains("Empty Folder encountered for restore: /b/"));
    ASSERT_EQ(r.batches.size(), 2);
    EXPECT_EQ(r.batches[1].second, "/c");
    EXPECT_TRUE(r.ends.isEmpty());
}

TEST(OlderSearchResults, EntriesOfAFolderWhoseSearchFailedAreWrittenUnderThatFolder) {
    Recorder r;
    OlderSearchResults s(r.host(true));
    FakeSearch search;
    s.startFolders({"/a", "/b"}, search);
    s.searchDidReceiveDataWithObject(records(7, "/a"), search);
    s.searchDidFailWithError("ERROR: connection lost", search);
    ASSERT_EQ(r.batches.size(), 1);
    EXPECT_EQ(r.batches[0].second, "/a");
    EXPECT_EQ(r.batches[0].first.size(), 7);
    s.searchDidFinishSuccessfully(search);  // /b found nothing
    EXPECT_TRUE(r.ends.isEmpty()) << "a list was written";
}

TEST(OlderSearchResults, AccountErrorsOfAnEmptySearchEndTheRestore) {
    struct Case {
        const char* error;
        QString daemonText;
        QString report;
        bool deleteLists, keyMessage, maintenance;
    };
    const Case cases[] = {
        {"@ERROR: password mismatch", "Unable to perform restore: Password mismatch.", "Unable to perform the restore operation. Reason: Password mismatch.", true, false, false},
        {"@ERROR: account has been cancelled", "Unable to perform restore: account has been cancelled.", "Unable to connect: the account me has been cancelled.", false, false, false},
        {"@ERROR: account is under maintenance", "Unable to perform restore: account is under maintenance", "Unable to perform the restore operation. Reason: The account is under maintenance.", false, false, true},
        {"encryption verification failed", "Unable to perform restore: encryption verification failed.", "Unable to perform the restore operation. Reason: Encryption verification failed.", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Recorder r;
        auto host = r.host(true);
        host.signedInUser = "me";
        OlderSearchResults s(host);
        FakeSearch search;
        s.startFolders({"/a", "/b"}, search);
        s.searchDidFailWithError(c.error, search);
        EXPECT_EQ(search.started, QStringList{"/a/"}) << "no further folder";
        EXPECT_EQ(r.daemonSession, QStringList{c.daemonText});
        EXPECT_EQ(r.ends, QStringList{c.report});
        EXPECT_EQ(r.endDeletes, QList<bool>{c.deleteLists});
        EXPECT_EQ(r.sentTypes.contains("IncorrectEncryptionKey@ann"), c.keyMessage);
        EXPECT_EQ(s.accountUnderMaintenance(), c.maintenance);
        EXPECT_TRUE(s.isSearchFinished());
    }
    // The same error after files were found is not an account end.
    Recorder r;
    OlderSearchResults s(r.host(true));
    FakeSearch search;
    s.startFolders({"/a"}, search);
    s.searchDidReceiveDataWithObject(records(1, "/a"), search);
    s.searchDidFailWithError("@ERROR: password mismatch", search);
    EXPECT_TRUE(r.ends.isEmpty());
}

TEST(OlderSearchResults, ARestoreThatListsNothingEndsAndACancelledOneStopsSearching) {
    Recorder r;
    OlderSearchResults s(r.host(true));
    FakeSearch search;
    s.startFolders({"/a"}, search);
    s.searchDidFinishSuccessfully(search);
    EXPECT_EQ(r.ends, QStringList{" "});
    EXPECT_TRUE(r.session.contains("Empty Folder encountered for restore: /a/"));

    Recorder c;
    OlderSearchResults cs(c.host(true));
    FakeSearch cancelled;
    cs.startFolders({"/a", "/b"}, cancelled);
    c.cancelled = true;
    cs.searchDidReceiveDataWithObject(records(3, "/a"), cancelled);
    EXPECT_EQ(cancelled.cancels, 1);
    cs.searchDidFinishSuccessfully(cancelled);
    EXPECT_EQ(cancelled.started, QStringList{"/a/"});
    EXPECT_TRUE(c.batches.isEmpty());
}

namespace {

bool setX(const QString& path, const char* name, const QByteArray& value) {
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(), value.size(), 0) == 0;
}
QByteArray getX(const QString& path, const char* name) {
    char buf[1024];
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), name, buf, sizeof buf);
    return n < 0 ? QByteArray() : QByteArray(buf, n);
}
void touch(const QString& p) {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

class OlderXattrs : public ::testing::Test {
protected:
    void SetUp() override {
        touch(dir.filePath("probe"));
        if (!setX(dir.filePath("probe"), "user.probe", "1")) GTEST_SKIP() << "no user attributes on this file system";
        manager.SetExecutorPath(dir.filePath("no-such-utility"));
    }
    void TearDown() override { manager.stopUploads(); }
    QTemporaryDir dir;
    CxXattrBackupManager manager;
};

}  // namespace

TEST_F(OlderXattrs, EachStoreFolderOfTheSetGetsANumberedSideFolder) {
    const QString vols = dir.filePath("Volumes");
    const QString storeA = vols + "/TM1/Backups.backupdb", storeB = dir.filePath("disk2/Backups.backupdb");
    touch(storeA + "/mac/2026-01-01/file");
    touch(storeB + "/mac/item");
    ASSERT_TRUE(setX(storeA + "/mac", "user.color", "red"));
    ASSERT_TRUE(setX(storeB + "/mac/item", "user.tag", "blue"));
    touch(dir.filePath("TimeMachine/stale"));
    cx::execution::OlderXattrBackup job{dir.filePath("TimeMachine"), "MyMac", QString(), vols};
    const QStringList handled = cx::execution::backupXattributes(
        job, {vols + "/TM1", dir.filePath("home/docs"), storeB + "/mac/item"}, manager);
    manager.waitForUploads();
    EXPECT_EQ(handled, (QStringList{storeA, storeB}));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("TimeMachine/stale"))) << "the side folder starts empty";
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("TimeMachine/1/.__mac.idxlist")));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("TimeMachine/2/.__mac.idxlist")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("TimeMachine/3")));
    const QVariantMap side = cx::platform::Plist::readDictionary(dir.filePath("TimeMachine/2/.__mac.idxlist"));
    EXPECT_EQ(side.value("item").toMap().value("user.tag").toByteArray(), "blue") << side.keys().join(',').toStdString();
}

TEST_F(OlderXattrs, ARestoreAppliesSideFilesOfStoreFoldersFoundUnderEachRestoredItem) {
    const QString original = dir.filePath("orig/Backups.backupdb");
    touch(original + "/mac/file");
    ASSERT_TRUE(setX(original + "/mac", "user.color", "green"));
    const QString side = dir.filePath("side");
    QDir().mkpath(side);
    ASSERT_TRUE(manager.storeXattributesForTimeMachineInFile(original, side).ok);

    const QString location = dir.filePath("restored");
    const QString store = location + "/disk/Backups.backupdb";
    touch(store + "/mac/file");
    QFile::copy(side + "/.__mac.idxlist", store + "/.__mac.idxlist");
    // A hidden folder and a link are never searched.
    const QString hidden = location + "/.hidden/Backups.backupdb";
    touch(hidden + "/mac/file");
    QFile::copy(side + "/.__mac.idxlist", hidden + "/.__mac.idxlist");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("orig")).constData(), QFile::encodeName(location + "/link").constData()), 0);

    const QStringList storage = cx::execution::searchXattributesIn({"/Volumes/x/disk", "/", "/a/link"}, location, true, manager, QString());
    EXPECT_EQ(storage, (QStringList{location + "/disk", location + "/link"}));
    EXPECT_EQ(getX(store + "/mac", "user.color"), "green");
    EXPECT_FALSE(QFileInfo::exists(store + "/.__mac.idxlist")) << "an applied side file goes";
    EXPECT_TRUE(QFileInfo::exists(hidden + "/.__mac.idxlist"));
    EXPECT_TRUE(getX(hidden + "/mac", "user.color").isEmpty());
    EXPECT_EQ(cx::execution::searchXattributesIn({"disk/deeper/x"}, location, false, manager, QString()),
              QStringList{location + "/disk"}) << "rsync accounts: the first component";
}

TEST_F(OlderXattrs, TheEndOfAnOlderRestoreReadsItsSetAndLocationAsTheUser) {
    cx::enumeration::test::Sandbox box;
    box.table.insert("RestoresetPath", "%@/.local/share/caldrix/%@/Restoreset.plist");
    box.table.insert("UserFolder", "%@/.local/share/caldrix/%@");
    box.writeTable();
    const QString location = box.home + "/Restored";
    const QString store = location + "/disk/Backups.backupdb";
    touch(store + "/mac/file");
    const QString original = dir.filePath("orig/Backups.backupdb");
    touch(original + "/mac/file");
    ASSERT_TRUE(setX(original + "/mac", "user.color", "teal"));
    ASSERT_TRUE(manager.storeXattributesForTimeMachineInFile(original, store).ok);
    const QString userFolder = box.home + "/.local/share/caldrix/acct";
    QDir().mkpath(userFolder);
    ASSERT_TRUE(cx::platform::Plist::writeFile(userFolder + "/Restoreset.plist", QVariantMap{{"/Volumes/T/disk", true}}));
    QFile f(userFolder + "/RestorePath");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(location.toUtf8() + "\n");
    f.close();
    EXPECT_EQ(cx::execution::restoreXattributesAfterOlderRestore("alice", "acct", true, manager), QStringList{location + "/disk"});
    EXPECT_EQ(getX(store + "/mac", "user.color"), "teal");
    EXPECT_TRUE(cx::execution::restoreXattributesAfterOlderRestore("alice", "../acct", true, manager).isEmpty());
    EXPECT_TRUE(cx::execution::restoreXattributesAfterOlderRestore("nobody-here", "acct", true, manager).isEmpty());
}
