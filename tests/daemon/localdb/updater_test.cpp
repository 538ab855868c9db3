// The per-account updater of local-backup databases: records wait until more
// than 1,000 files are waiting (or the end of the engines), then one writer
// turns them into rows of the drive's database; folders, vanished files,
// "/private/" paths, a stopped operation and a drive that is gone write nothing.
#include <gtest/gtest.h>

#include <QDateTime>

#include "common/platform/Plist.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/localdb/LocalCaldrixDBManager.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        src = drive.scratch("src");
        QDir().mkpath(src);
    }
    std::shared_ptr<LocalCaldrixDBManager> attached(bool dedup = false, int detailedType = 8) {
        auto m = std::make_shared<LocalCaldrixDBManager>();
        m->setIsDedupServer(dedup);
        auto u = std::make_shared<CaldrixUserData>();
        u->setUserName("ann");
        u->setMpcName("/Mac");
        u->setZebServerIP("zeb.example");
        LocalCaldrixDBManager::Attachment a{u, drive.path(), detailedType, drive.scratch("home")};
        EXPECT_TRUE(m->attach(a, this));
        return m;
    }
    QString file(const QString& name, const QByteArray& bytes = "x") {
        const QString p = src + "/" + name;
        writeBytes(p, bytes);
        return p;
    }
    static QVariantMap record(const QString& path, const QString& version = "1") {
        return {{"filename", path}, {"VersionNumber", version}, {"folderID", "fid"}, {"mpcName", "Mac"}, {"encFilename", "enc"}};
    }
    QString db() const { return drive.path() + "/CaldrixBackup/ann/LDB/ann.tvenc"; }
    QList<QStringList> rows(const QString& path) const {
        return query(path, "SELECT d.NAME || f.NAME, f.FILE_SIZE, f.FILE_OR_FOLDER, f.FILE_LMD FROM tvfile f JOIN tvfolder d "
                           "ON f.DIRID = d.DIRID ORDER BY f.FILEID");
    }
    FakeDrive drive;
    QString src;
};

}  // namespace

TEST_F(Updater, TheThousandAndFirstWaitingFileStartsABatch) {
    auto m = attached();
    EXPECT_TRUE(m->isAttached());
    QStringList paths;
    for (int i = 0; i < 1001; ++i) paths << file(QString("f%1").arg(i));
    for (int i = 0; i < 1000; ++i) m->addBackedUpFile(record(paths[i]));
    m->waitForWriters();
    EXPECT_EQ(m->waitingFiles(), 1000);
    EXPECT_FALSE(QFileInfo::exists(db())) << "written before the batch was full";
    m->addBackedUpFile(record(paths[1000]));
    EXPECT_EQ(m->waitingFiles(), 0);
    m->waitForWriters();
    EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"1001"}});
    // Paths carry the machine folder in front.
    EXPECT_EQ(query(db(), "SELECT NAME FROM tvfolder WHERE DIRID = 2"), QList<QStringList>{{"'/Mac" + src + "/'"}});
    m->backupOperationFinished();
    EXPECT_FALSE(m->isAttached());
}

TEST_F(Updater, WhatABatchWrites) {
    auto m = attached();
    const QString a = file("a.txt", "12345");
    const QString idx = file("x.idxlist", "ignored");
    QDir().mkpath(src + "/folder");
    const QString dated = file("dated.txt", "abc");
    m->addBackedUpFile(record(a, "1"));
    m->addBackedUpFile(record(a, "4"));              // the later record of a file wins
    m->addBackedUpFile(record(src + "/folder"));     // folders are not files
    m->addBackedUpFile(record(src + "/vanished"));   // gone before its batch
    m->addBackedUpFile(record("/private/tmp/x"));    // never written
    m->addBackedUpFile({{"filename", src + "/noversion"}});  // incomplete records add nothing
    QVariantMap i = record(idx);
    i.insert("filesize", 777);
    m->addBackedUpFile(i);
    QVariantMap d = record(dated);
    d.insert("file_mdt", "1700000000");
    d.insert("fileSizeInBytes", 3);
    m->addBackedUpFile(d);
    EXPECT_EQ(m->waitingFiles(), 5);
    m->addFilesToDB();
    m->waitForWriters();
    const QString folder = "'/Mac" + src + "/'";
    const QString fsDate = QFileInfo(a).lastModified().toString("MM/dd/yyyy HH:mm:ss");
    EXPECT_EQ(rows(db()), (QList<QStringList>{
                              {folder + "'a.txt'", "5", "4", fsDate},
                              {folder + "'dated.txt'", "3", "1",
                               QDateTime::fromSecsSinceEpoch(1700000000).toString("MM/dd/yyyy HH:mm:ss")},
                              {folder + "'x.idxlist'", "777", "1", QFileInfo(idx).lastModified().toString("MM/dd/yyyy HH:mm:ss")},
                          }));
    // The local-destination details of the account.
    const QVariantMap details = cx::platform::Plist::readDictionary(machine().tablePath("LDBDetailsLocalFilePath").replace("%@", "ann"));
    EXPECT_EQ(details.value("User Name").toString(), "ann");
    EXPECT_EQ(details.value("Server Address").toString(), "zeb.example");
    EXPECT_EQ(details.value("Encryption Key").toString(), "key");
}

TEST_F(Updater, DeduplicatingAccountsWriteUnderTheMachineFolderOfTheBatch) {
    auto m = attached(true);
    QVariantMap r = record(file("d.txt"));
    r.insert("checkSum", "c0ffee");
    m->addBackedUpFile(r);
    m->addFilesToDB();
    m->waitForWriters();
    const QString path = drive.path() + "/CaldrixBackup/ann/LDBNEW/Mac/ann.tvenc";
    EXPECT_EQ(query(path, "SELECT d.NAME || f.NAME, f.CHECKSUM FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID"),
              (QList<QStringList>{{"'/Mac" + src + "/''d.txt'", "c0ffee"}}));
    EXPECT_FALSE(QFileInfo::exists(db()));
}

TEST_F(Updater, StoppedOperationsAndMissingDrivesWriteNothing) {
    {
        // A stop at once drops the batch that is being built.
        auto m = attached();
        m->stopDBOperationImmediately();
        m->threadToUpDateBackupFiles({{"ZebInfo", QVariantMap{{file("s"), record(src + "/s")}}},
                                      {"backupFileSet", QVariantMap{{src + "/s", "1"}}}});
        EXPECT_FALSE(QFileInfo::exists(db()));
        // The next attachment clears the stop.
        m = attached();
        m->addBackedUpFile(record(src + "/s"));
        m->addFilesToDB();
        m->waitForWriters();
        EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"1"}});
    }
    {
        // The drive goes away before the batch is written.
        auto m = attached();
        m->addBackedUpFile(record(file("late")));
        drive.mount(false);
        m->addFilesToDB();
        m->waitForWriters();
        EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"1"}});
    }
    {
        // Not mounted at attachment: the manager stays detached.
        auto m = std::make_shared<LocalCaldrixDBManager>();
        auto u = std::make_shared<CaldrixUserData>();
        u->setUserName("ann");
        EXPECT_FALSE(m->attach({u, drive.path(), 8, {}}, this));
        EXPECT_FALSE(m->isAttached());
        drive.mount(true);
    }
}

TEST_F(Updater, MachineFolderRule) {
    auto m = attached();
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/Users/a", "/Mac/Users/a"}, {"/Mac/x", "/Mac/x"},        {"Mac/x", "/Mac/x"},
                 {"/Mac", "/Mac"},           {"Mac", "/Mac"},             {"/Mac2/x", "/Mac/Mac2/x"},
                 {"/Machine", "/Mac/Machine"}, {"/Mac.old/x", "/Mac/Mac.old/x"}};
    for (const Case& c : cases) EXPECT_EQ(m->ldbWindowsPathWithStringforBackup(c.in, true), QString(c.out)) << c.in;
    EXPECT_EQ(m->ldbWindowsPathWithStringforBackup("/Users/a", false), "/Users/a");
}
