// An online backup through the running daemon: an application asks over the
// loopback link, the daemon walks the set into its database, pages the lists
// out and runs the stand-in utility; a second backup of the unchanged tree
// stores nothing new.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 500;
constexpr int kMaxLinesPerList = 1000;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject backupRequest() {
    return QJsonObject{{"actionType", 0},   {"operationStartType", 0}, {"userName", kUser},       {"profileName", "alice"},
                       {"operationType", 0}, {"operationDetailedType", 0}, {"serverType", 0}};
}

int progressType(const FrameClient::Frame& f) { return f.object.value("progressType").toInt(-1); }

struct BackupRun {
    QList<int> types;
    QJsonObject completion;  // operationData of the type 6 message
    qint64 elapsedMs = 0;
};

class DaemonOnlineBackup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable() &&
            QFileInfo(cx::test::programPath("CaldrixDaemon")).isExecutable())
            << "daemon or stand-in utility not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 0;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        const auto alice = box->user("alice");
        ASSERT_TRUE(alice);

        // Spaces and non-ASCII letters in folder and file names.
        tree = alice->home + QStringLiteral("/Données à garder");
        for (int d = 0; d < kFolders; ++d) {
            const QString dir = QStringLiteral("%1/Dossier %2 été").arg(tree).arg(d);
            ASSERT_TRUE(QDir().mkpath(dir));
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const QString p = QStringLiteral("%1/fichier %2 ü ß.txt").arg(dir).arg(i);
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
                f.write(QByteArray::number(d * kFilesPerFolder + i) + '\n');
                files.insert(p);
            }
        }
        QDir().mkpath(tree);
        ::system(QStringLiteral("chown -R %1:%2 '%3'").arg(alice->uid).arg(alice->gid).arg(tree).toUtf8().constData());
        const QString accountDir = alice->home + "/.local/share/caldrix/" + kUser;
        ASSERT_TRUE(cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{tree}));
        ::chown(QFile::encodeName(accountDir + "/Backupset.plist").constData(), alice->uid, alice->gid);

        // No pacing: the walk and the database road run as fast as they can.
        const QString pacing = box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                {"dbemptypagedelay", 0.05}, {"dbfulllistdelay", 0.0}}));
        // Keep the operation folder, so the lists can be read after the run.
        retainFile = box->tablePath("RetainDetailsFile");
        QDir().mkpath(QFileInfo(retainFile).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(retainFile, QVariantMap{{"ShouldRetainCoreOperationFiles", "1"}}));

        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
    }

    BackupRun backup() {
        BackupRun r;
        QElapsedTimer t;
        t.start();
        if (!app->send("clientCoreOperation", backupRequest())) return r;
        while (auto f = app->waitFor("operationProgress", 300000)) {
            r.types << progressType(*f);
            if (r.types.last() == 6) {
                r.completion = f->object.value("operationData").toObject();
                break;
            }
        }
        r.elapsedMs = t.elapsed();
        return r;
    }

    // Local path -> versions stored on the server (the server keeps each path
    // below the computer's folder).
    QMap<QString, int> serverVersions() const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        const QString canonicalTree = QFileInfo(tree).canonicalFilePath();
        QMap<QString, int> v;
        for (const QString& l : out.split(u'\n')) {
            const QStringList c = l.split(u'\t');
            if (c.size() < 7 || c[0] != kUser || c[3] == "D") continue;
            if (c[2].contains(u"/backup_restore_logs_do_not_delete/")) continue;  // uploaded session logs
            const qsizetype at = c[2].indexOf(canonicalTree);
            const QString local = at < 0 ? c[2] : c[2].mid(at);
            v[local] = std::max(v.value(local), c[6].toInt());
        }
        return v;
    }
    QString operationFolder() const { return box->tablePath("RootUserFolder").replace("%@", kUser) + "/Operation/Backup"; }
    QString why(const BackupRun& r) const {
        return QString::fromUtf8(QJsonDocument(r.completion).toJson()) + "\n" +
               QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).right(3000);
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app;
    QString tree, retainFile;
    QSet<QString> files;
};

}  // namespace

TEST_F(DaemonOnlineBackup, EveryFileArrivesInShortListsAndTheSecondRunStoresNothing) {
    const BackupRun first = backup();
    ASSERT_FALSE(first.types.isEmpty()) << "no progress at all";
    ASSERT_EQ(first.types.last(), 6) << "no completion";
    EXPECT_EQ(first.types.first(), 0);
    EXPECT_EQ(first.types.count(6), 1);
    EXPECT_EQ(first.completion.value("completionStatus").toInt(-1), 0) << why(first).toStdString();
    const QJsonObject stats = first.completion.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), files.size()) << why(first).toStdString();
    EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 0);
    EXPECT_EQ(stats.value("fileCountConsideredForEngine").toInteger(), files.size());
    // Per-file progress, but at most one message a quarter second.
    const int perFile = first.types.count(1);
    EXPECT_GE(perFile, 1);
    EXPECT_LE(perFile, first.elapsedMs / 250 + 2) << "progress not throttled: " << perFile << " in " << first.elapsedMs << " ms";

    // The lists: none longer than the limit, each file in exactly one.
    QStringList listed;
    const QStringList lists = QDir(operationFolder()).entryList({"File_*"}, QDir::Files);
    EXPECT_GE(lists.size(), files.size() / kMaxLinesPerList);
    for (const QString& n : lists) {
        const QStringList lines = QString::fromUtf8(readAll(operationFolder() + "/" + n)).split(u'\n');
        EXPECT_LE(lines.size(), kMaxLinesPerList) << n.toStdString();
        listed << lines;
    }
    EXPECT_EQ(listed.size(), files.size());
    EXPECT_EQ(QSet<QString>(listed.begin(), listed.end()), files);

    // Every file is on the server, once.
    const QMap<QString, int> stored = serverVersions();
    EXPECT_EQ(stored.size(), files.size());
    int missing = 0;
    for (const QString& p : files) missing += !stored.contains(QFileInfo(p).canonicalFilePath());
    EXPECT_EQ(missing, 0) << "e.g. " << (stored.isEmpty() ? "" : stored.firstKey().toStdString());

    // Nothing changed: the second run completes and stores no new version.
    QFile::remove(retainFile);
    QDir(operationFolder()).removeRecursively();
    const BackupRun second = backup();
    ASSERT_FALSE(second.types.isEmpty()) << "no progress at all";
    ASSERT_EQ(second.types.last(), 6) << "no second completion";
    EXPECT_EQ(second.types.first(), 0);
    EXPECT_EQ(second.completion.value("completionStatus").toInt(-1), 0) << why(second).toStdString();
    const QJsonObject again = second.completion.value("statsData").toObject();
    EXPECT_EQ(again.value("fileCountFailureForEngine").toInteger(), 0);
    EXPECT_EQ(again.value("fileCountSuccessForEngine").toInteger(), 0);
    EXPECT_EQ(again.value("fileCountSyncForEngine").toInteger(), files.size());
    EXPECT_EQ(again.value("fileCountConsideredForEngine").toInteger(), files.size());
    const QMap<QString, int> after = serverVersions();
    EXPECT_EQ(after.size(), files.size());
    int newVersions = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) newVersions += it.value() != 1;
    EXPECT_EQ(newVersions, 0) << "unchanged files were sent again";
    EXPECT_FALSE(QFileInfo::exists(operationFolder())) << "the operation folder stayed";
    std::cerr << "first run " << first.elapsedMs << " ms, second run " << second.elapsedMs << " ms; second stats "
              << QJsonDocument(again).toJson(QJsonDocument::Compact).constData() << "\n";
}
