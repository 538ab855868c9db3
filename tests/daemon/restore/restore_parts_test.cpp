// Pieces of a restore tested on their own: handing restored items to the user
// without following links, and quick-search paging with its row-index file.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/TransferNames.h"
#include "daemon/restore/CaldrixRestorePathRestrictions.h"
#include "daemon/restore/CaldrixRestoreArguments.h"
#include "daemon/restore/CaldrixRestoreOwnership.h"
#include "daemon/restore/CaldrixRestoreProcessesFilesCreator.h"
#include "daemon/restore/LocalRestoreDatabase.h"
#include "tests/daemon/operations/support/OperationsFixture.h"

namespace {

constexpr uid_t kUser = 61234;
constexpr gid_t kGroup = 61234;

bool write(const QString& p, const QByteArray& b = "x") {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}
uid_t ownerOf(const QString& p) {
    struct stat st {};
    return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

// What the walk changes and what it leaves: only items the restore made, never
// a link, its target, a file with a second name or anything outside.
TEST(RestoreOwnership, OnlyWhatTheRestoreMadeGoesToTheUserNeverThroughALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString loc = tmp.path() + "/Restored", outside = tmp.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(loc));
    ASSERT_EQ(::chown(QFile::encodeName(loc).constData(), kUser, kGroup), 0);
    ASSERT_TRUE(write(loc + "/a.txt"));
    ASSERT_TRUE(write(loc + "/Docs/b.txt"));
    ASSERT_TRUE(write(outside + "/victim"));
    ASSERT_TRUE(write(outside + "/dir/inner"));
    ASSERT_TRUE(QFile::link(outside + "/victim", loc + "/file-link"));
    ASSERT_TRUE(QFile::link(outside + "/dir", loc + "/Docs/dir-link"));
    ASSERT_EQ(::link(QFile::encodeName(outside + "/victim").constData(), QFile::encodeName(loc + "/hard").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(loc + "/pipe").constData(), 0600), 0);

    const auto r = cx::restore::giveRestoredItemsToUser(loc, kUser, kGroup, QDateTime::currentSecsSinceEpoch() - 5);
    ASSERT_TRUE(r.ok) << r.why.toStdString();
    const struct {
        const char* path;
        bool users;
    } cases[] = {
        {"/Restored/a.txt", true},         {"/Restored/Docs", true},          {"/Restored/Docs/b.txt", true},
        {"/Restored/file-link", false},    {"/Restored/Docs/dir-link", false}, {"/Restored/hard", false},
        {"/Restored/pipe", false},         {"/outside/victim", false},         {"/outside/dir/inner", false},
        {"/outside/dir", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ownerOf(tmp.path() + QLatin1StringView(k.path)) == kUser, k.users) << k.path;
    EXPECT_EQ(r.changed, 3u);
}

TEST(RestoreOwnership, ItemsOlderThanTheRestoreAndUnsafeLocationsAreLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString loc = tmp.path() + "/Restored";
    ASSERT_TRUE(write(loc + "/old.txt"));
    ASSERT_EQ(::chown(QFile::encodeName(loc).constData(), kUser, kGroup), 0);
    // Made before the restore began.
    auto r = cx::restore::giveRestoredItemsToUser(loc, kUser, kGroup, QDateTime::currentSecsSinceEpoch() + 60);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ownerOf(loc + "/old.txt"), 0u);

    // A location reached through a link, one the user may not write, one not absolute.
    ASSERT_TRUE(QFile::link(loc, tmp.path() + "/via-link"));
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/roots"));
    ASSERT_TRUE(write(tmp.path() + "/roots/f"));
    ::chmod(QFile::encodeName(tmp.path() + "/roots").constData(), 0755);
    for (const QString& bad : {tmp.path() + "/via-link", tmp.path() + "/roots", QStringLiteral("relative/x"),
                               tmp.path() + "/Restored/../roots"}) {
        r = cx::restore::giveRestoredItemsToUser(bad, kUser, kGroup, QDateTime::currentSecsSinceEpoch() - 5);
        EXPECT_FALSE(r.ok) << bad.toStdString();
        EXPECT_FALSE(r.why.isEmpty());
    }
    EXPECT_EQ(ownerOf(loc + "/old.txt"), 0u);
    EXPECT_EQ(ownerOf(tmp.path() + "/roots/f"), 0u);
    EXPECT_FALSE(cx::restore::giveRestoredItemsToUser(loc, QStringLiteral("no-such-user-here"), 0).ok);
}

// Names from the request that the restore location takes in (servers 1-3):
// one plain component each, or the location is refused; the name actually used
// lands as one component below the destination.
TEST(RestoreLocation, ComputerNamesMustBeOnePlainComponent) {
    const struct {
        int serverType;
        const char* selected;
        const char* nick;
        const char* user;
        bool refused;
        const char* location;
    } cases[] = {
        {1, "Laptop", "Mac", "ann", false, "/r/Laptop/"},
        {2, "", "Mac", "ann", false, "/r/Mac/"},
        {3, "ignored", "", "ann", false, "/r/ann/"},
        {0, "..", "..", "ann", false, "/r"},
        {1, "..", "Mac", "ann", true, ""},
        {2, "", "../..", "ann", true, ""},
        {1, "a/b", "Mac", "ann", true, ""},
        {2, "/", "Mac", "ann", true, ""},
        {3, "", "..", "ann", true, ""},
        {3, "..", "Mac", "ann", true, ""},
        {3, "", "", "..", true, ""},
        {1, "tab\there", "Mac", "ann", true, ""},
        {2, "", "line\nfeed", "ann", true, ""},
        {1, "\x7f", "Mac", "ann", true, ""},
        {1, "Café", "Mac", "ann", false, "/r/Café/"},
    };
    for (const auto& c : cases) {
        cx::restore::RestoreArgumentInputs in;
        in.serverType = c.serverType;
        in.selectedNickNameForRestore = QString::fromUtf8(c.selected);
        in.mpcName = QString::fromUtf8(c.nick);
        in.userName = QString::fromUtf8(c.user);
        in.restoreDestinationPath.clear();  // restore to the original location: names only
        const QString problem = cx::restore::restoreLocationProblem(in, QStringLiteral("nobody-here"));
        const std::string what = std::to_string(c.serverType) + " " + c.selected + " " + c.nick + " " + c.user;
        EXPECT_EQ(!problem.isEmpty(), c.refused) << what << " " << problem.toStdString();
        if (c.refused) {
            EXPECT_TRUE(problem.contains("computer name")) << what;
            EXPECT_FALSE(problem.contains(u'\n') || problem.contains(u'\t')) << what;
        } else {
            in.restoreDestinationPath = QStringLiteral("/r");
            EXPECT_EQ(cx::restore::restoreLocationFor(in), QString::fromUtf8(c.location)) << what;
        }
    }
    // A destination the profile's user may not write is refused as well.
    cx::restore::RestoreArgumentInputs in;
    in.serverType = 1;
    in.selectedNickNameForRestore = QStringLiteral("Laptop");
    in.restoreDestinationPath = QStringLiteral("/");
    EXPECT_FALSE(cx::restore::restoreLocationProblem(in, QStringLiteral("no-such-user-here")).isEmpty());
}

// A restore without a start time hands nothing over: every root-owned item
// below the location would otherwise count as made by the restore.
TEST(RestoreOwnership, NoStartTimeHandsNothingOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct {
        const char* name;
        qint64 since;
        bool handed;
    } cases[] = {
        {"no start time", 0, false},
        {"no start time, one second of slack", -1, false},
        {"a start time", now - 5, true},
    };
    for (const auto& c : cases) {
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        const QString loc = tmp.path() + "/Restored";
        ASSERT_TRUE(write(loc + "/a.txt"));
        ASSERT_EQ(::chown(QFile::encodeName(loc).constData(), kUser, kGroup), 0);
        const auto r = cx::restore::giveRestoredItemsToUser(loc, kUser, kGroup, c.since);
        EXPECT_EQ(r.ok, c.handed) << c.name;
        EXPECT_EQ(r.why.isEmpty(), c.handed) << c.name;
        EXPECT_EQ(ownerOf(loc + "/a.txt") == kUser, c.handed) << c.name;
    }
}

// Three pages of hits: the row-index file holds 1, then 2, while more pages
// follow, and is gone at the end; every hit reaches a list once.
TEST(RestoreQuickSearch, ThreePagesWriteTheRowIndexThenRemoveIt) {
    cx::test::OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QString rowFile = fx.sandbox().path("rowindex/RestoreSearchLastRowID");
    const QString seen = fx.sandbox().path("seen.txt");
    const QString ops = fx.sandbox().path("op/Restore/");
    QDir().mkpath(ops);
    QDir().mkpath(QFileInfo(rowFile).absolutePath());
    const QString script = fx.sandbox().path("opt/caldrix/fake-search");
    ASSERT_TRUE(write(script, QStringLiteral(
        "#!/bin/sh\n"
        "out=; row=\n"
        "for a in \"$@\"; do case \"$a\" in --o=*) out=\"${a#--o=}\";; --rowid=*) row=\"${a#--rowid=}\";; esac; done\n"
        "printf '%s:%s\\n' \"$row\" \"$(cat '%1' 2>/dev/null)\" >> '%2'\n"
        "for k in 1 2; do n=$(( (row - 1) * 2 + k ));\n"
        "  printf '<item mod_time=\"1\" size=\"5\" file_ver=\"1\" in_trash=\"0\" thumb=\"0\" restype=\"F\" ref_id=\"%d\" rowid=\"%d\" fname=\"/vm/home/alice/Big/f%d\"/>\\n' $n $n $n >> \"$out\"; done\n"
        "if [ \"$row\" -lt 3 ]; then s='IN PROGRESS'; else s=COMPLETED; fi\n"
        "printf '<item items_found=\"2\" status=\"%s\"/>\\n' \"$s\" >> \"$out\"\n")
                                .arg(rowFile, seen)
                                .toUtf8()));
    ::chmod(QFile::encodeName(script).constData(), 0755);

    cx::restore::CaldrixRestoreProcessesFilesCreator::Settings s;
    s.quickSearch = true;
    s.profile = QStringLiteral("alice");
    s.search.utilityPath = script;
    s.search.userName = QStringLiteral("ann");
    s.search.zebServerIP = QStringLiteral("cxzeb.standin.test");
    s.search.encodedPwd = QStringLiteral("pw");
    s.search.encodedPrivKey = QStringLiteral("key");
    s.search.deviceID = QStringLiteral("dev");
    s.search.port = QStringLiteral("--port=443");
    s.search.isDedup = true;
    s.search.operationFolder = ops;
    s.search.rowIndexFilePath = rowFile;
    cx::restore::CaldrixRestoreProcessesFilesCreator c(s);
    c.setPathForOperationFolder(ops);
    QStringList notes;
    bool completed = false, failed = false;
    cx::restore::CaldrixRestoreProcessesFilesCreator::Sink sink;
    sink.skipNote = [&](const QString& n) { notes << n; };
    sink.fileError = [&](const CaldrixOperationErrorDataModel& e) { failed |= e.FailureType() == CaldrixOperationErrorDataModel::EFailureCritical; };
    sink.completed = [&](const QVariantMap& d) { completed = !d.contains("errorData"); };
    c.setSink(sink);
    c.setRestorSetWithFetchedDetailsOrFilesforFilesSizes({QVariantMap{{"FileName", "/vm/home/alice/Big"}, {"FileType", "Folder"}}});
    c.run();
    EXPECT_TRUE(completed);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(notes.isEmpty()) << notes.join('\n').toStdString();
    QFile f(seen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("1:\n2:1\n3:2\n"));
    EXPECT_FALSE(QFileInfo::exists(rowFile));
    EXPECT_EQ(c.totalFilesConsidered(), 6u);
    QStringList lines;
    for (const QString& name : QDir(ops).entryList({"File_*"}, QDir::Files)) {
        QFile l(ops + name);
        ASSERT_TRUE(l.open(QIODevice::ReadOnly));
        QStringList ls = QString::fromUtf8(l.readAll()).split('\n');
        EXPECT_EQ(ls.takeFirst(), "/vm/home/alice") << name.toStdString();  // the searched folder's parent
        lines += ls;
    }
    lines.sort();
    EXPECT_EQ(lines, QStringList({"/Big/f1", "/Big/f2", "/Big/f3", "/Big/f4", "/Big/f5", "/Big/f6"}));
}

// A stop that reaches the search before its run starts is kept: the run does not
// start, online or local.
TEST(RestoreSearch, AStopBeforeTheRunIsNotForgotten) {
    cx::restore::RestoreSearchSettings s;
    s.utilityPath = QStringLiteral("/no/such/utility");
    int localOpened = 0;
    cx::restore::setLocalRestoreDatabaseFactory([&](const QString&, bool, QString*) {
        ++localOpened;
        return std::shared_ptr<cx::restore::LocalRestoreDatabase>();
    });
    cx::restore::CaldrixRestoreSearchController search(s);
    search.cancelSearch();
    int batches = 0;
    QString error;
    EXPECT_EQ(search.startSearchWithProcessLib([&](const QVariantList&) { ++batches; }, &error),
              cx::restore::CaldrixRestoreSearchController::Outcome::Cancelled)
        << error.toStdString();
    EXPECT_EQ(search.startLocalSearch(QStringLiteral("/no/db.tvenc"), {}, [&](const QVariantList&) { ++batches; }, &error),
              cx::restore::CaldrixRestoreSearchController::Outcome::Cancelled);
    cx::restore::setLocalRestoreDatabaseFactory(nullptr);
    EXPECT_EQ(batches, 0);
    EXPECT_EQ(localOpened, 0);
}

// A list that cannot be written starts no engine: its files count as failed,
// and the next list that can be written takes the same index.
TEST(RestoreLists, AListThatCannotBeWrittenCountsItsFilesAsFailed) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    cx::restore::CaldrixRestoreProcessesFilesCreator::Settings s;
    s.operationDetailedType = 6;  // one version of one file: one list, no search
    s.versionRestoreType = 1;
    s.versionFileName = QStringLiteral("/home/alice/f.txt");
    s.versionForRestore = 2;
    s.versionSizeInBytes = 5;
    struct Case {
        const char* name;
        bool folderUsable;
    };
    for (const Case& c : {Case{"a file stands where the operation folder belongs", false}, Case{"a usable folder", true}}) {
        SCOPED_TRACE(c.name);
        const QString ops = tmp.path() + (c.folderUsable ? "/ops/" : "/blocked/ops/");
        if (c.folderUsable) ASSERT_TRUE(QDir().mkpath(ops));
        else ASSERT_TRUE(write(tmp.path() + "/blocked"));
        cx::restore::CaldrixRestoreProcessesFilesCreator creator(s);
        creator.setPathForOperationFolder(ops);
        QList<qint64> started;
        quint64 failed = 0, considered = 0;
        QString reason;
        cx::restore::CaldrixRestoreProcessesFilesCreator::Sink sink;
        sink.listWritten = [&](qint64 n, quint64 files, quint64) {
            started << n;
            considered += files;
        };
        sink.listFailed = [&](quint64 f, quint64 files, quint64, const QString& why) {
            failed += f;
            considered += files;
            reason = why;
        };
        creator.setSink(sink);
        creator.run();
        EXPECT_EQ(considered, 1u);
        if (c.folderUsable) {
            EXPECT_EQ(started, QList<qint64>{0});
            EXPECT_EQ(failed, 0u);
            EXPECT_TRUE(QFileInfo::exists(ops + "File_0"));
        } else {
            EXPECT_TRUE(started.isEmpty());
            EXPECT_EQ(failed, 1u);
            EXPECT_TRUE(reason.contains("could not be written")) << reason.toStdString();
        }
    }
}

// A search for an rsync-protocol account gets its password in a 0600 file named
// by "--password-file=" (never on the command line), removed after the run.
TEST(RestoreSearch, AnRsyncAccountSearchGetsItsPasswordInAnOwnerOnlyFile) {
    cx::test::OperationsFixture fx;
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QString ops = fx.sandbox().path("op/Restore/");
    const QString seen = fx.sandbox().path("seen/");
    QDir().mkpath(ops);
    QDir().mkpath(seen);
    const QString script = fx.sandbox().path("opt/caldrix/fake-rsync-search");
    ASSERT_TRUE(write(script, QStringLiteral(
        "#!/bin/sh\n"
        "pw=\n"
        "for a in \"$@\"; do case \"$a\" in --password-file=*) pw=\"${a#--password-file=}\";; esac; done\n"
        "printf '%s\\n' \"$@\" > '%1args'\n"
        "printf '%s' \"$pw\" > '%1path'\n"
        "if [ -n \"$pw\" ] && [ -f \"$pw\" ]; then stat -c %a \"$pw\" > '%1mode'; cat \"$pw\" > '%1pw'; fi\n")
                                .arg(seen)
                                .toUtf8()));
    ::chmod(QFile::encodeName(script).constData(), 0755);
    cx::restore::RestoreSearchSettings s;
    s.utilityPath = script;
    s.isZeb = false;
    s.loggedUserName = QStringLiteral("ann");
    s.zebServerIP = QStringLiteral("rsync.standin.test");
    s.operationFolder = ops;
    s.password = QStringLiteral("Rsync-S3cret");
    cx::restore::CaldrixRestoreSearchController search(s);
    search.setPathRoot(QStringLiteral("/home/alice/"));
    QString error;
    EXPECT_EQ(search.startSearchWithProcessLib([](const QVariantList&) {}, &error),
              cx::restore::CaldrixRestoreSearchController::Outcome::Finished)
        << error.toStdString();
    QFile args(seen + "args"), pw(seen + "pw"), mode(seen + "mode");
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_FALSE(args.readAll().contains("Rsync-S3cret"));
    ASSERT_TRUE(pw.open(QIODevice::ReadOnly)) << "no password file reached the utility";
    EXPECT_EQ(QString::fromUtf8(pw.readAll()).toStdString(), "Rsync-S3cret");
    ASSERT_TRUE(mode.open(QIODevice::ReadOnly));
    EXPECT_EQ(mode.readAll().trimmed(), "600");
    QFile named(seen + "path");
    ASSERT_TRUE(named.open(QIODevice::ReadOnly));
    const QString file = QString::fromUtf8(named.readAll());
    EXPECT_FALSE(file.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file)) << "the password file outlived the run";
}

// A restore refuses exactly the names a backup refuses: a tab comes back, and
// whatever the walk leaves out (not UTF-8, line breaks, other control
// characters) is refused here too.
TEST(RestorePaths, RefuseTheNamesABackupRefuses) {
    const QString names[] = {
        "a.txt", "tab\there.txt", QStringLiteral("R\u00e9sum\u00e9.txt"), "line\nfeed.txt", "cr\r.txt",
        QStringLiteral("bad\uFFFD.txt"), "bell\x07.txt", "del\x7f.txt", "esc\x1b[0m.txt", QString("nul") + QChar(0),
    };
    for (const QString& name : names) {
        const QString path = "/home/ann/Docs/" + name;
        const bool backedUp = cx::transferNameProblem(path) == cx::TransferNameProblem::None;
        const cx::restore::CanonicalPath c = cx::restore::canonicalRestorePath(path);
        EXPECT_EQ(c.ok, backedUp) << name.toStdString() << " " << c.why.toStdString();
        if (c.ok) {
            EXPECT_EQ(c.path, path);
        }
    }
}
