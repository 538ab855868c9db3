// Online restores through the pipeline and the stand-in utility: files and a
// searched folder come back byte-identical with their times; restricted and
// unsound items are skipped with their reason; nothing to restore fails clearly.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/restore/CaldrixInteractiveRestoreOperationController.h"
#include "daemon/restore/InstallRestoreFlows.h"
#include "tests/daemon/operations/support/OperationsFixture.h"

using cx::test::OperationsFixture;

namespace {

QJsonObject completion(OperationsFixture& fx) {
    const auto done = fx.sender->ofType(6);
    return done.isEmpty() ? QJsonObject() : done.last().value("operationData").toObject();
}

// Backs the files up through the pipeline.
bool backUp(OperationsFixture& fx, const QStringList& files, int per = 50) {
    auto c = fx.coordinator([&] { return OperationsFixture::split(files, per); });
    c->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    if (!fx.sender->waitForType(6, 1, 300000)) return false;
    c->drainReleasedOperations();
    return completion(fx).value("completionStatus").toInt() == 0;
}

std::unique_ptr<CaldrixCoreOperationsCoordinator> restoreCoordinator(OperationsFixture& fx) {
    auto c = fx.coordinator([] { return QList<QStringList>(); });
    cx::restore::installRestoreFlows(*c);
    return c;
}

// The server's path of a local path: the computer folder first.
QString serverPath(const QString& local) { return u'/' + TvUtility::machineName() + local; }

void setMtime(const QString& p, qint64 secs) {
    struct timespec t[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), t, 0);
}

// The argument-file lines of every utility run of the run log, in order.
QList<QStringList> runs(OperationsFixture& fx) {
    QList<QStringList> out;
    QFile f(fx.runLog());
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith("run\t")) out << QStringList();
        else if (line.startsWith("argfile\t") && !out.isEmpty())
            out.last() << line.mid(8).replace("\\t", "\t").replace("\\n", "\n").replace("\\\\", "\\");
    }
    return out;
}

QByteArray content(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// The daemon's factory: restore requests reach the restore job, every other
// request the factory installed before it.
TEST(RestoreFlows, RestoreRequestsReachTheRestoreControllerOthersTheFactoryBefore) {
    CaldrixCoreOperationsCoordinator c;
    int before = 0;
    c.setControllerFactory([&](const QVariantMap&) {
        ++before;
        return std::make_shared<CaldrixCoreOperationMainController>();
    });
    cx::restore::installRestoreFlows(c);
    const struct {
        int type;
        bool restore;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
    for (const auto& k : cases) {
        const int calls = before;
        auto made = c.controllerFactory()({{"operationType", k.type}});
        ASSERT_TRUE(made) << k.type;
        EXPECT_EQ(dynamic_cast<CaldrixInteractiveRestoreOperationController*>(made.get()) != nullptr, k.restore) << k.type;
        EXPECT_EQ(before - calls, k.restore ? 0 : 1) << k.type;
    }
}

TEST(OnlineRestore, FilesAndASearchedFolderComeBackIdenticalAndTheUsers) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList loose = fx.makeFiles(3, QStringLiteral("Loose"));
    const QStringList folder = fx.makeFiles(2500, QStringLiteral("Big"));
    const QStringList all = loose + folder;
    for (qsizetype i = 0; i < all.size(); ++i) setMtime(all.at(i), 1577836800 + i * 7);
    const QString home = fx.sandbox().user("alice")->home;
    fx.writeBackupSet({home + "/Loose", home + "/Big"});
    ASSERT_TRUE(backUp(fx, all, 500)) << QJsonDocument(completion(fx)).toJson().constData();
    const QString target = home + QStringLiteral("/Restored");
    const qsizetype runsBefore = runs(fx).size();

    // The set names the server's paths: the computer folder, then the original path.
    QVariantList set;
    for (const QString& f : loose)
        set << QVariantMap{{"FileName", serverPath(f)}, {"FileType", "File"}, {"fileSize", QFileInfo(f).size()}};
    set << QVariantMap{{"FileName", serverPath(home + "/Big")}, {"FileType", "Folder"}, {"fileSize", 0}};
    auto c = restoreCoordinator(fx);
    const int before = fx.sender->ofType(6).size();
    const qsizetype messagesBefore = fx.sender->progressTypes().size();
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"restoreLocation", target}, {"restoreSetDictionary", QVariantMap{{"x", 1}}}, {"restoreSetSize", set}}), 0);
    ASSERT_TRUE(fx.sender->waitForType(6, before + 1, 300000));
    c->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    ASSERT_EQ(done.value("completionStatus").toInt(), 0) << QJsonDocument(done).toJson().constData();
    const QJsonObject stats = done.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountConsideredForEngine").toInteger(), 2503) << QJsonDocument(stats).toJson().constData();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger() + stats.value("fileCountSyncForEngine").toInteger() +
                  stats.value("fileCountFailureForEngine").toInteger(),
              stats.value("fileCountConsideredForEngine").toInteger())
        << QJsonDocument(stats).toJson().constData();
    EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 0);

    // Bytes, times and owner of every file.
    const uid_t alice = fx.sandbox().user("alice")->uid;
    int wrong = 0;
    for (const QString& f : all) {
        const QString r = loose.contains(f) ? target + u'/' + QFileInfo(f).fileName() : target + "/Big/" + QFileInfo(f).fileName();
        struct stat st {};
        const bool same = content(r) == content(f) &&
                          QFileInfo(r).lastModified().toSecsSinceEpoch() == QFileInfo(f).lastModified().toSecsSinceEpoch() &&
                          ::lstat(QFile::encodeName(r).constData(), &st) == 0 && st.st_uid == alice;
        if (!same && ++wrong < 5) ADD_FAILURE() << "not restored as it was, or not the user's: " << r.toStdString();
    }
    EXPECT_EQ(wrong, 0);
    struct stat big {};
    ASSERT_EQ(::lstat(QFile::encodeName(target + "/Big").constData(), &big), 0);
    EXPECT_EQ(big.st_uid, alice);
    EXPECT_EQ(QDir(target + "/Big").entryList(QDir::Files | QDir::Hidden).size(), 2500);

    // Progress of the restore: start, lists, progress, end.
    const QList<int> types = fx.sender->progressTypes().mid(messagesBefore);
    ASSERT_FALSE(types.isEmpty());
    EXPECT_EQ(types.first(), 0);
    EXPECT_EQ(types.last(), 6);
    EXPECT_EQ(types.count(6), 1);
    EXPECT_GE(types.count(1), 1);
    // Lists-complete once, after the start; engines may report before it, as
    // the folder's lists are still being written while the first ones run.
    EXPECT_EQ(types.count(2), 1);
    EXPECT_GE(types.indexOf(2), 1);

    // Engine arguments: files, L, the set's values, then port, source, location
    // last; the loose files from a marker list, the folder's from its parent.
    const QList<QStringList> restoreRuns = runs(fx).mid(runsBefore);
    int markerRuns = 0, parentRuns = 0;
    const QString prefix = QStringLiteral("ann@cxzeb.standin.test::home/");
    for (const QStringList& a : restoreRuns) {
        if (a.isEmpty() || !a.first().contains("/Operation/Restore/File_")) continue;  // the search
        ASSERT_GE(a.size(), 8) << a.join(' ').toStdString();
        EXPECT_TRUE(a.at(0).startsWith("--files-from=")) << a.join(' ').toStdString();
        EXPECT_TRUE(a.at(1).startsWith("--o=")) << a.join(' ').toStdString();
        EXPECT_TRUE(a.at(2).startsWith("--e=")) << a.join(' ').toStdString();
        EXPECT_EQ(a.at(3), "--app-id=MAC");
        EXPECT_EQ(a.at(a.size() - 3), "--port=443");
        EXPECT_EQ(a.last(), target);
        EXPECT_TRUE(a.contains("--chk-cancel=" + fx.operationFolder("Restore") + "/intCancel")) << a.join(' ').toStdString();
        const QString source = a.at(a.size() - 2);
        if (source == prefix + u'/') {
            ++markerRuns;
            EXPECT_TRUE(a.contains("--no-relative"));
            EXPECT_FALSE(a.contains("--relative"));
        } else {
            ++parentRuns;
            EXPECT_EQ(source, prefix + serverPath(home) + u'/');
            EXPECT_TRUE(a.contains("--relative"));
        }
    }
    EXPECT_GE(markerRuns, 1);
    EXPECT_GE(parentRuns, 2);  // 2,500 lines do not fit in two lists of 999
}

TEST(OnlineRestore, ASetOfOnlyUnsoundOrRestrictedItemsEndsWithNoFiles) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QString home = fx.sandbox().user("alice")->home;
    QDir().mkpath(home + "/real");
    QFile::link(home + "/real", home + "/linked");
    const QVariantList set = {
        QVariantMap{{"FileName", "/etc/passwd"}, {"FileType", "File"}},
        QVariantMap{{"FileName", home + "/Docs/../../bob/x"}, {"FileType", "File"}},
        QVariantMap{{"FileName", home + "/linked/x"}, {"FileType", "File"}},
        QVariantMap{{"FileName", QStringLiteral("/media/NoSuchDisk/a/b")}, {"FileType", "File"}},
        QVariantMap{{"FileName", QString(home + "/a") + QChar(0) + "b"}, {"FileType", "File"}},
    };
    auto c = restoreCoordinator(fx);
    // The job is kept here to read its notes after its end.
    std::shared_ptr<CaldrixInteractiveRestoreOperationController> ctl;
    auto made = c->controllerFactory();
    c->setControllerFactory([&ctl, made](const QVariantMap& d) {
        auto m = made(d);
        if (auto r = std::dynamic_pointer_cast<CaldrixInteractiveRestoreOperationController>(m)) ctl = r;
        return m;
    });
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"RTO_ENABLED", true}, {"restoreSetDictionary", QVariantMap{{"x", 1}}}, {"restoreSetSize", set}}), 0);
    ASSERT_TRUE(fx.sender->waitForType(6));
    c->drainReleasedOperations();
    ASSERT_TRUE(ctl);
    const QStringList notes = ctl->skipNotes();
    const QJsonObject done = completion(fx);
    EXPECT_EQ(done.value("completionStatus").toInt(), 1);
    EXPECT_TRUE(QJsonDocument(done).toJson().contains("There are no files to restore")) << QJsonDocument(done).toJson().constData();
    ASSERT_EQ(notes.size(), 5) << notes.join("\n").toStdString();
    const QString all = notes.join("\n");
    for (const char* why : {"system paths", "symbolic link", "not valid"})
        EXPECT_TRUE(all.contains(QLatin1StringView(why))) << why << "\n" << all.toStdString();
    for (const QString& n : notes) EXPECT_TRUE(n.contains("has been skipped from restore")) << n.toStdString();
    EXPECT_EQ(fx.sender->progressTypes().count(2), 0);  // no engine list
    EXPECT_FALSE(QFileInfo::exists(home + "/real/x"));
}

TEST(OnlineRestore, DestinationTheUserMayNotWriteFailsWithoutEngines) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QString closed = fx.sandbox().path("rootonly");
    QDir().mkpath(closed);
    QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto c = restoreCoordinator(fx);
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"restoreLocation", closed},
                           {"restoreSetDictionary", QVariantMap{{"x", 1}}},
                           {"restoreSetSize", QVariantList{QVariantMap{{"FileName", "/x"}, {"FileType", "File"}}}}}),
        0);
    ASSERT_TRUE(fx.sender->waitForType(6));
    c->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    EXPECT_EQ(done.value("completionStatus").toInt(), 1);
    EXPECT_TRUE(QJsonDocument(done).toJson().contains("does not have write permission")) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(fx.sender->progressTypes().count(2), 0);
}

// A stop while a folder is searched ends the job as stopped and leaves neither
// the operation folder nor the search's files behind.
TEST(OnlineRestore, StopDuringAFolderSearchEndsStoppedAndCleansUp) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(4, QStringLiteral("Docs"));
    const QString home = fx.sandbox().user("alice")->home;
    fx.writeBackupSet({home + "/Docs"});
    ASSERT_TRUE(backUp(fx, files));
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* stall mode=search"}));
    auto c = restoreCoordinator(fx);
    const int before = fx.sender->ofType(6).size();
    const QVariantMap request = fx.restoreRequest(
        {{"restoreLocation", home + "/Back"},
         {"restoreSetDictionary", QVariantMap{{"x", 1}}},
         {"restoreSetSize", QVariantList{QVariantMap{{"FileName", serverPath(home + "/Docs")}, {"FileType", "Folder"}}}}});
    c->startCoreOperationWithDetailsOperationStartType(request, 0);
    const QString folder = fx.operationFolder("Restore");
    for (int i = 0; i < 1000 && !QFileInfo::exists(folder + "/SearchOutData.txt"); ++i) QThread::msleep(10);
    ASSERT_TRUE(QFileInfo::exists(folder + "/SearchOutData.txt"));
    QVariantMap stop = request;
    stop.insert("operationData", QVariantMap{{"cancelType", 5}});
    c->stopCoreOperationWithDetails(stop);
    ASSERT_TRUE(fx.sender->waitForType(6, before + 1, 30000));
    c->drainReleasedOperations();
    EXPECT_EQ(completion(fx).value("completionStatus").toInt(), 2) << QJsonDocument(completion(fx)).toJson().constData();
    EXPECT_FALSE(QFileInfo::exists(folder + "/SearchOutData.txt"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/SearchErrorData.txt"));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo::exists(home + "/Back/Docs"));
}

// A folder restored to a place where a link stands: the utility writes nothing
// through the link, and the files it could not place count as failed, never as
// an empty success.
TEST(OnlineRestore, AFolderRestoredOntoAPlantedLinkCountsItsFilesAsFailed) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const auto alice = fx.sandbox().user("alice");
    ASSERT_TRUE(alice);
    const QStringList folder = fx.makeFiles(2, QStringLiteral("Linked"));
    fx.writeBackupSet({alice->home + "/Linked"});
    ASSERT_TRUE(backUp(fx, folder)) << QJsonDocument(completion(fx)).toJson().constData();

    const QString target = alice->home + "/Restored";
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chown(QFile::encodeName(target).constData(), alice->uid, alice->gid), 0);
    const QString elsewhere = fx.sandbox().path("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(target + "/Linked").constData()), 0);

    auto c = restoreCoordinator(fx);
    const int before = fx.sender->ofType(6).size();
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"restoreLocation", target},
                           {"restoreSetDictionary", QVariantMap{{"x", 1}}},
                           {"restoreSetSize", QVariantList{QVariantMap{
                                                  {"FileName", serverPath(alice->home + "/Linked")}, {"FileType", "Folder"}, {"fileSize", 0}}}}}),
        0);
    ASSERT_TRUE(fx.sender->waitForType(6, before + 1, 120000));
    c->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    const QJsonObject stats = done.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountConsideredForEngine").toInteger(), 2) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), 0);
    EXPECT_EQ(stats.value("fileCountFailureForEngine").toInteger(), 2) << QJsonDocument(done).toJson().constData();
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// The restored items could not be handed to the user (the location was swapped
// for a link while the engines ran; the hand-over never follows one): the job
// does not end as a success.
TEST(OnlineRestore, AHandOverThatFailsEndsTheRestoreFailed) {
    OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const auto alice = fx.sandbox().user("alice");
    ASSERT_TRUE(alice);
    const QStringList loose = fx.makeFiles(2, QStringLiteral("Handed"));
    fx.writeBackupSet({alice->home + "/Handed"});
    ASSERT_TRUE(backUp(fx, loose)) << QJsonDocument(completion(fx)).toJson().constData();

    const QString target = alice->home + "/Restored";
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chown(QFile::encodeName(target).constData(), alice->uid, alice->gid), 0);
    // Each output line of a restore run is followed by a pause: time to swap the location.
    ASSERT_TRUE(fx.admin({"add-fault", "--rule=* slow=3000 mode=download"}));

    QVariantList set;
    for (const QString& f : loose) set << QVariantMap{{"FileName", serverPath(f)}, {"FileType", "File"}, {"fileSize", 1}};
    auto c = restoreCoordinator(fx);
    const int before = fx.sender->ofType(6).size();
    c->startCoreOperationWithDetailsOperationStartType(
        fx.restoreRequest({{"restoreLocation", target}, {"restoreSetDictionary", QVariantMap{{"x", 1}}}, {"restoreSetSize", set}}), 0);
    // The first file is placed, then the run pauses.
    bool placed = false;
    for (int i = 0; i < 1200 && !placed; ++i) {
        placed = !QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty();
        if (!placed) ::usleep(50000);
    }
    ASSERT_TRUE(placed) << "no file restored";
    ASSERT_TRUE(QFile::rename(target, target + ".moved"));
    ASSERT_EQ(::symlink(QFile::encodeName(target + ".moved").constData(), QFile::encodeName(target).constData()), 0);
    ASSERT_TRUE(fx.sender->waitForType(6, before + 1, 120000));
    c->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    const QByteArray text = QJsonDocument(done).toJson();
    EXPECT_NE(done.value("completionStatus").toInt(0), 0) << text.constData();
    EXPECT_TRUE(text.contains("could not be given")) << text.constData();
}
