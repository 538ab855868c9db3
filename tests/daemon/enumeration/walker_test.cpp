// The folder walker over a fixture tree: what it reports, what it skips, how it
// survives unreadable folders and odd names, slices of large sets, and stopping.
#include "daemon/enumeration/FolderEnumerator.h"
#include "common/platform/BackgroundPriority.h"
#include "common/platform/Clock.h"
#include "support/EnumerationFixture.h"

#include <QMap>
#include <QSet>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace cx::enumeration::test;

namespace {

class Recorder : public folderEnumeratorDelegateProtocol {
public:
    void didFoundFile(const QString& p) override {
        files << p;
        if (stopAfter > 0 && files.size() == stopAfter && walker) walker->shouldEnumerateFolder(false);
    }
    void didEndCalculation() override { ++ends; }
    void writeSizeInPlist(const QString& e) override { sized << e; }
    void backupsetFileFolderDoesNotExistDuringEnumeration(const QString& e) override { missing << e; }
    bool shouldExcludeFromEnumerationForFolder(const QString& p) override { return excluded.contains(p); }
    void updateLargeSetStatus(bool l) override { large = l; }
    void writeSizeInPlistForBatch(const QVariantList& r) override { slices << r.size(); }
    QVariantMap didFetchEnumerationResultForPath(const QString& e) override { return {{"path", e}}; }
    void didEndUpdateRM() override { ++rm; }
    void didRefuseItemName(const QString& p, const QString& why, const struct stat&) override { refused.insert(p, why); }
    void didFindEmptyFolder(const QString& p) override { empties << p; }

    QStringList files, sized, missing, empties;
    QMap<QString, QString> refused;
    QSet<QString> excluded;
    QList<int> slices;
    int ends = 0, rm = 0, stopAfter = 0;
    bool large = false;
    FolderEnumerator* walker = nullptr;
};

class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        t = sb.root + "/tree";
        writeText(t + "/a.txt");
        writeText(t + "/.hidden");
        writeText(t + "/sub/deep/b.txt");
        writeText(t + "/sub/line\nfeed.txt");
        writeText(t + "/.Trash-1000/files/old.txt");
        writeText(t + "/vol/.Trashes/501/gone.txt");
        writeText(t + "/.local/share/Trash/files/t.txt");
        ::symlink("/etc/passwd", QFile::encodeName(t + "/link").constData());
        ::symlink("sub", QFile::encodeName(t + "/dirlink").constData());
        haveSocket = makeSocket(t + "/sock");
        writeText(t + "/locked/secret.txt");
        ::chmod(QFile::encodeName(t + "/locked").constData(), 0);
        for (int i = 0; i < 600; ++i) writeText(QString("%1/many/f%2").arg(t).arg(i));
        // Readable by the unprivileged walker thread.
        for (const QString& d : {sb.root, t, t + "/sub", t + "/sub/deep", t + "/many"})
            ::chmod(QFile::encodeName(d).constData(), 0755);
        w.setSleepForFileEnum(0);
        w.setSleepForFolderEnum(0);
        w.setDelegate(&r);
        r.walker = &w;
        w.shouldEnumerateFolder(true);
    }
    void TearDown() override { ::chmod(QFile::encodeName(t + "/locked").constData(), 0755); }

    Sandbox sb;
    QString t;
    bool haveSocket = false;
    FolderEnumerator w;
    Recorder r;
};

TEST_F(WalkerTest, OnePassReportsFilesAndNeverFollowsLinksOrEntersTrash) {
    {
        Unprivileged as;
        w.getFolderSizeForDedup({t, sb.root + "/nothing-here"});
    }
    const QSet<QString> got(r.files.cbegin(), r.files.cend());
    EXPECT_EQ(got.size(), r.files.size()) << "a file reported twice";
    for (const QString& p : {t + "/a.txt", t + "/.hidden", t + "/sub/deep/b.txt", t + "/sub/line\nfeed.txt",
                             t + "/link", t + "/dirlink", t + "/many/f0", t + "/many/f599"})
        EXPECT_TRUE(got.contains(p)) << p.toStdString();
    if (haveSocket) EXPECT_TRUE(got.contains(t + "/sock"));
    for (const QString& p : got) {
        EXPECT_FALSE(p.contains("Trash")) << p.toStdString();
        EXPECT_FALSE(p.startsWith(t + "/dirlink/")) << "followed a folder link: " << p.toStdString();
        EXPECT_FALSE(p.contains("secret")) << p.toStdString();
    }
    if (::geteuid() == 0 || ::access(QFile::encodeName(t + "/locked").constData(), R_OK) != 0)
        EXPECT_TRUE(w.osPermissionDeniedFolders().contains(t + "/locked"));
    EXPECT_EQ(r.missing, QStringList{sb.root + "/nothing-here"});
    EXPECT_EQ(r.sized, (QStringList{t, sb.root + "/nothing-here"}));
    EXPECT_EQ(r.ends, 1);
    EXPECT_FALSE(r.large);
}

// Names the utility's UTF-8 line lists cannot carry are refused with the reason,
// also below a folder whose own name is not UTF-8; a tab and a line feed still
// reach the found-file notices (the line feed has its own list further on).
TEST_F(WalkerTest, NamesThatCannotTravelAreRefusedAndEmptyFoldersNamed) {
    const QByteArray base = QFile::encodeName(t);
    auto make = [&](const QByteArray& rel) {
        const int fd = ::open((base + rel).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel.toStdString();
        ::close(fd);
    };
    ASSERT_EQ(::mkdir((base + "/Caf\xe9").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/empty").constData(), 0755), 0);
    make("/latin\xe9.txt");
    make("/Caf\xe9/in.txt");
    make("/bell\x07.txt");
    make("/tab\there.txt");
    w.getFolderSizeForDedup({t});
    const QString notUtf8 = "File name is not valid UTF-8, so it cannot be backed up.";
    const QMap<QString, QString> expected = {
        {t + QStringLiteral("/latin\uFFFD.txt"), notUtf8},
        {t + QStringLiteral("/Caf\uFFFD/in.txt"), notUtf8},
        {t + "/bell\x07.txt", "File name contains a control character, so it cannot be backed up."},
    };
    EXPECT_EQ(r.refused, expected);
    EXPECT_EQ(w.refusedNameCount(), 3u);
    EXPECT_TRUE(r.files.contains(t + "/tab\there.txt"));
    EXPECT_TRUE(r.files.contains(t + "/sub/line\nfeed.txt"));
    for (const QString& p : r.files) EXPECT_FALSE(expected.contains(p)) << "listed: " << p.toStdString();
    EXPECT_EQ(r.empties, QStringList{t + "/empty"});
    ::unlink((base + "/Caf\xe9/in.txt").constData());
    ::unlink((base + "/latin\xe9.txt").constData());
    ::rmdir((base + "/Caf\xe9").constData());
}

TEST_F(WalkerTest, ExcludedFoldersAndFilesAreCountedNotWalked) {
    r.excluded = {t + "/many", t + "/a.txt", t + "/sub/.DS_Store"};
    writeText(t + "/sub/.DS_Store");
    w.getFolderSizeForDedup({t});
    for (const QString& p : r.files) EXPECT_FALSE(p.startsWith(t + "/many/")) << p.toStdString();
    EXPECT_FALSE(r.files.contains(t + "/a.txt"));
    EXPECT_EQ(w.excludedFolderCount(), 1u);
    // ".DS_Store" never counts as an excluded file.
    EXPECT_EQ(w.excludedFileCount(), 1u);
}

TEST_F(WalkerTest, LargeSetsAreWalkedInSlicesOf500) {
    QStringList entries;
    for (int i = 0; i < 501; ++i) entries << QString("%1/many/f%2").arg(t).arg(i);
    w.getFolderSizeForDedup(entries);
    EXPECT_TRUE(r.large);
    EXPECT_EQ(r.slices, (QList<int>{500, 1}));
    EXPECT_EQ(r.rm, 2);
    EXPECT_EQ(r.files.size(), 501);
    EXPECT_EQ(r.ends, 1);
}

TEST_F(WalkerTest, ClearingTheRunFlagEndsTheWalkWithItsClosingNotices) {
    r.stopAfter = 10;
    w.getFolderSizeForDedup({t, t + "/a.txt"});
    EXPECT_EQ(r.files.size(), 10);
    EXPECT_EQ(r.ends, 1);
    // The same walker walks again once the flag is set again.
    r.stopAfter = 0;
    r.files.clear();
    w.shouldEnumerateFolder(true);
    w.getFolderSizeForDedup({t + "/sub"});
    EXPECT_EQ(r.files.size(), 2);
}

TEST_F(WalkerTest, VanishedEntriesAndBadPacingSettingsAreHarmless) {
    w.setFileCount(0);
    EXPECT_EQ(w.fileCount(), FolderEnumerator::kDefaultFileMultiple);
    w.setFileCount(-5);
    EXPECT_EQ(w.fileCount(), FolderEnumerator::kDefaultFileMultiple);
    cx::platform::Plist::writeFile(sb.table.value("FileEnumerationSettings").toString(),
                                   QVariantMap{{"FileMultiple", 0}, {"filedelay", 0.0}, {"folderdelay", 0.0}});
    FolderEnumerator fresh;
    EXPECT_EQ(fresh.fileCount(), FolderEnumerator::kDefaultFileMultiple);
    EXPECT_EQ(fresh.sleepForFileEnum(), 0.0);

    // Files removed while the walk runs are reported or passed over, never a crash.
    class Remover : public Recorder {
    public:
        void didFoundFile(const QString& p) override {
            Recorder::didFoundFile(p);
            if (p.endsWith("/f0")) QDir(QFileInfo(p).path()).removeRecursively();
        }
    } rm;
    w.setDelegate(&rm);
    w.getFolderSizeForDedup({t + "/many"});
    EXPECT_GE(rm.files.size(), 1);
    EXPECT_EQ(rm.ends, 1);
}

// A walk for a profile lists only what that profile's user may read; the rest
// is reported as skipped with a reason. Profiles of uid 0 and no profile keep
// the daemon's own reach, and the walking thread is root again afterwards.
TEST_F(WalkerTest, AUsersWalkListsOnlyWhatTheUserMayRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr uid_t kBob = 61302;
    {
        QFile f(sb.root + "/passwd");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QString("bob:x:%1:%1::%2/home/bob:/bin/sh\n").arg(kBob).arg(sb.root).toUtf8());
    }
    const QString d = sb.root + "/rights";
    const QString own = d + "/own.txt", rootOnly = d + "/root-only.txt", shared = d + "/shared.txt",
                  inner = d + "/private/inner.txt", link = d + "/link";
    for (const QString& p : {own, rootOnly, shared, inner}) writeText(p);
    ASSERT_EQ(::chown(QFile::encodeName(own).constData(), kBob, kBob), 0);
    ::chmod(QFile::encodeName(own).constData(), 0600);
    ::chmod(QFile::encodeName(rootOnly).constData(), 0600);
    ::chmod(QFile::encodeName(shared).constData(), 0644);
    ::chmod(QFile::encodeName(d + "/private").constData(), 0700);
    ::chmod(QFile::encodeName(d).constData(), 0755);
    ::symlink("root-only.txt", QFile::encodeName(link).constData());

    class Skips : public Recorder {
    public:
        void didFoundFileWithAttributes(const QString& p, const struct stat&) override { didFoundFile(p); }
        void didSkipUnreadableItem(const QString& p, const QString& why) override {
            skipped << p;
            reasons << why;
        }
        QStringList skipped, reasons;
    };
    const struct {
        const char* profile;
        QStringList entries, found, skipped;
    } cases[] = {
        {"bob", {d}, {own, shared, link}, {rootOnly, d + "/private"}},
        {"bob", {rootOnly, inner, own}, {own}, {rootOnly, inner}},
        {"alice", {d}, {own, shared, link, rootOnly, inner}, {}},  // alice is uid 0 here
        {"", {d}, {own, shared, link, rootOnly, inner}, {}},
        {"nobody-known", {d, own}, {}, {d, own}},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.profile) + " " + c.entries.join(",").toStdString();
        Skips k;
        FolderEnumerator walker;
        walker.setSleepForFileEnum(0);
        walker.setSleepForFolderEnum(0);
        walker.setDelegate(&k);
        walker.setReadAsUser(c.profile);
        walker.shouldEnumerateFolder(true);
        walker.getFolderSizeForDedup(c.entries);
        EXPECT_EQ(QSet<QString>(k.files.cbegin(), k.files.cend()), QSet<QString>(c.found.cbegin(), c.found.cend())) << what;
        EXPECT_EQ(QSet<QString>(k.skipped.cbegin(), k.skipped.cend()), QSet<QString>(c.skipped.cbegin(), c.skipped.cend()))
            << what;
        EXPECT_EQ(walker.unreadableItemCount(), quint64(c.skipped.size())) << what;
        for (const QString& why : k.reasons) EXPECT_TRUE(why.contains("permission")) << why.toStdString();
        // Root's rights are back on this thread.
        QFile f(rootOnly);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << what;
    }
}

}  // namespace

namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Every delay asked of the platform clock on the watched thread; nothing sleeps.
class PauseRecorder : public cx::platform::Clock {
public:
    qint64 scaledMs(qint64 ms) const override {
        std::lock_guard<std::mutex> g(m_);
        if (std::this_thread::get_id() == watched_) asked_ << ms;
        return 0;
    }
    void watch(std::thread::id t) {
        std::lock_guard<std::mutex> g(m_);
        watched_ = t;
        asked_.clear();
    }
    QList<qint64> asked() const {
        std::lock_guard<std::mutex> g(m_);
        return asked_;
    }

private:
    mutable std::mutex m_;
    mutable QList<qint64> asked_;
    std::thread::id watched_;
};

// Notes the walking thread's priority as each file is reported.
class PriorityProbe : public Recorder {
public:
    void didFoundFile(const QString& p) override {
        Recorder::didFoundFile(p);
        const pid_t me = threadId();
        nices.insert(cx::platform::niceOf(me));
        ioClasses.insert(cx::platform::ioClassOf(me));
    }
    QSet<int> nices, ioClasses;
};

}  // namespace

// The configured pauses are slept only with "fixedpauses"; every walk instead
// runs at nice 10 in the idle I/O class, and the thread is itself again after.
TEST_F(WalkerTest, WalksRunAtBackgroundPriorityAndSleepOnlyWithFixedPauses) {
    PauseRecorder clock;
    cx::platform::Clock::setInstance(&clock);
    struct Case {
        const char* what;
        QVariantMap settings;
        bool pauses;
    };
    const QVariantMap delays{{"filedelay", 0.02}, {"folderdelay", 0.005}, {"FileMultiple", 50}};
    QVariantMap fixed = delays;
    fixed.insert("fixedpauses", true);
    QVariantMap notFixed = delays;
    notFixed.insert("fixedpauses", false);
    const Case cases[] = {{"no pacing plist", {}, false},
                          {"delays, fixedpauses absent", delays, false},
                          {"delays, fixedpauses false", notFixed, false},
                          {"delays, fixedpauses true", fixed, true}};
    const QString settings = sb.table.value("FileEnumerationSettings").toString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(settings);
        if (!c.settings.isEmpty()) cx::platform::Plist::writeFile(settings, c.settings);
        FolderEnumerator walker;
        EXPECT_EQ(walker.fixedPauses(), c.pauses);
        PriorityProbe probe;
        walker.setDelegate(&probe);
        walker.shouldEnumerateFolder(true);
        int niceBefore = -100, ioBefore = -100, niceAfter = -100, ioAfter = -100;
        QList<qint64> walkPauses, sizePauses;
        std::thread walking([&] {
            const pid_t me = threadId();
            niceBefore = cx::platform::niceOf(me);
            ioBefore = cx::platform::ioClassOf(me);
            clock.watch(std::this_thread::get_id());
            walker.getFolderSizeForDedup({t + "/many", t + "/sub"});
            walkPauses = clock.asked();
            clock.watch(std::this_thread::get_id());
            walker.getFolderSize({t + "/many"});
            sizePauses = clock.asked();
            niceAfter = cx::platform::niceOf(me);
            ioAfter = cx::platform::ioClassOf(me);
        });
        walking.join();

        EXPECT_EQ(probe.files.size(), 600 + 2 + 600) << "every file reported, paced or not";
        EXPECT_EQ(probe.nices, QSet<int>{cx::platform::kBackgroundNice});
        EXPECT_EQ(probe.ioClasses, QSet<int>{cx::platform::kIoClassIdle});
        if (::geteuid() == 0) {  // raising the priority again needs the right to
            EXPECT_EQ(niceAfter, niceBefore);
            EXPECT_EQ(ioAfter, ioBefore);
        }
        if (c.pauses) {
            EXPECT_EQ(walkPauses.count(20), 600 / 50) << "filedelay every FileMultiple files";
            EXPECT_GE(walkPauses.count(5), 1) << "folderdelay per folder entered";
            EXPECT_EQ(sizePauses.count(10), 6) << "the size walk's 0.01 s per 100 items";
        } else {
            EXPECT_TRUE(walkPauses.isEmpty()) << walkPauses.size() << " pauses";
            EXPECT_TRUE(sizePauses.isEmpty()) << sizePauses.size() << " pauses";
        }
    }
    cx::platform::Clock::setInstance(nullptr);
}
