// A local restore from a backup disk in the portable layout: the disk is written
// by the stand-in utility itself and the disk's file database is a small table
// of what it stored; the restore reads the computer folders where local backups
// put them and brings back the same bytes, owned by the user.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/restore/InstallRestoreFlows.h"
#include "daemon/restore/LocalRestoreDatabase.h"
#include "tests/daemon/operations/support/OperationsFixture.h"

using cx::test::OperationsFixture;

namespace {

QByteArray content(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The rows the stand-in reported for what it stored.
class StoredRows : public cx::restore::LocalRestoreDatabase {
public:
    explicit StoredRows(QVariantList rows) : rows_(std::move(rows)) {}
    std::optional<QVariantList> selectQueryLocalDatabase(const QVariantMap&, QString*) override { return rows_; }

private:
    QVariantList rows_;
};

QString attr(const QString& line, const QString& name) {
    const QRegularExpression re(QStringLiteral("\\b%1=\"([^\"]*)\"").arg(name));
    const auto m = re.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace

TEST(LocalRestore, FilesOfABackupDiskComeBackIdenticalAndTheUsers) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const auto alice = fx.sandbox().user("alice");
    ASSERT_TRUE(alice);
    const QStringList files = fx.makeFiles(3, QStringLiteral("Local"));
    const QString drive = alice->home + "/Disk";
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_EQ(::chown(QFile::encodeName(drive).constData(), alice->uid, alice->gid), 0);
    // Where a local backup of the account writes: the path table's folder for the drive.
    const QString computer = drive + "/CaldrixBackup/" + OperationsFixture::kUser + u'/' + TvUtility::machineName();

    const QString work = fx.sandbox().path("localwork");
    QDir().mkpath(work);
    QFile list(work + "/list");
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(files.join('\n').toUtf8() + '\n');
    list.close();
    QProcess up;
    up.start(fx.utility(), {"--files-from=" + work + "/list", "--o=" + work + "/out", "--e=" + work + "/err", "--relative",
                            "--xml-output", "--portable", "--def-local=1", "--portable-dest=" + computer + u'/',
                            QStringLiteral("ann@cxzeb.standin.test::home") + computer});
    ASSERT_TRUE(up.waitForFinished(60000));
    ASSERT_EQ(up.exitCode(), 0) << content(work + "/err").constData();
    QVariantList rows;
    for (const QString& line : QString::fromUtf8(content(work + "/out")).split('\n')) {
        if (attr(line, "enc_name").isEmpty()) continue;
        rows << QVariantMap{{"FileName", u'/' + attr(line, "fname")}, {"mpcName", attr(line, "mpc")},
                            {"folderID", attr(line, "folder_id")}, {"encFilename", attr(line, "enc_name")},
                            {"FileSize", attr(line, "size")}};
    }
    ASSERT_EQ(rows.size(), 3) << content(work + "/out").constData();
    QString asked;
    cx::restore::setLocalRestoreDatabaseFactory([&](const QString& db, bool, QString*) {
        asked = db;
        return std::make_shared<StoredRows>(rows);
    });

    auto c = fx.coordinator([] { return QList<QStringList>(); });
    cx::restore::installRestoreFlows(*c);
    QVariantList set;
    for (const QString& f : files) set << QVariantMap{{"FileName", f}, {"FileType", "File"}};
    const QString target = alice->home + "/FromDisk";
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"restoreLocation", target}, {"localBackupDestination", drive},
                           {"restoreSetDictionary", QVariantMap{{"x", 1}}}, {"restoreSetSize", set}},
                          3, 11),
        0);
    ASSERT_TRUE(fx.sender->waitForType(6, 1, 120000));
    c->drainReleasedOperations();
    cx::restore::setLocalRestoreDatabaseFactory(nullptr);
    const QJsonObject done = fx.sender->ofType(6).last().value("operationData").toObject();
    ASSERT_EQ(done.value("completionStatus").toInt(), 0) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(asked, drive + "/CaldrixBackup/" + OperationsFixture::kUser + "/LDB/" + OperationsFixture::kUser + ".tvenc");

    QHash<QString, QString> restored;  // name -> path
    for (QDirIterator it(target, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString p = it.next();
        restored.insert(QFileInfo(p).fileName(), p);
    }
    for (const QString& f : files) {
        const QString r = restored.value(QFileInfo(f).fileName());
        ASSERT_FALSE(r.isEmpty()) << f.toStdString();
        EXPECT_EQ(content(r), content(f)) << r.toStdString();
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(r).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, alice->uid) << r.toStdString();
    }
    bool sawPortable = false;
    QFile runs(fx.runLog());
    if (runs.open(QIODevice::ReadOnly))
        sawPortable = runs.readAll().contains(("argfile\t--portable-dest=" + drive + "/CaldrixBackup/ann/").toUtf8());
    EXPECT_TRUE(sawPortable);
}
