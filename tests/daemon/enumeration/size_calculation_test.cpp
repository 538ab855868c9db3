// Background size calculation: what each kind of item measures, the size files
// and the flag's end state the delegate leaves, stops, set changes, starts that
// race, and the background rule of the flag file.
#include "daemon/enumeration/CxSizeCalculator.h"
#include "support/EnumerationFixture.h"

#include <QJsonObject>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace cx::enumeration::test;

namespace {

constexpr char kUser[] = "acct@example.com";

// Records what the calculator reports; may block in its start notice.
struct Recorder : CxSizeCalculatorDelegate {
    struct Report {
        qint64 size, count;
        QString path;
        bool canBackup;
    };
    void sizeCalculationDidStart(int) override {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
    }
    void didCalculateSize(qint64 size, qint64 count, const QString& path, int, bool canBackup) override {
        std::lock_guard lock(m);
        reports.push_back({size, count, path, canBackup});
        if (onReport) onReport(path);
    }
    void didFinishSizeCalculation(int) override {
        std::lock_guard lock(m);
        ++finishes;
    }
    void Cancel() override { ++cancels; }
    void release() {
        std::lock_guard lock(m);
        hold = false;
        cv.notify_all();
    }
    void waitStarted() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }

    std::mutex m;
    std::condition_variable cv;
    bool hold = false, started = false;
    std::vector<Report> reports;
    std::function<void(const QString&)> onReport;
    int finishes = 0;
    std::atomic<int> cancels{0};
};

class SizeCalculationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "bob" reads as nobody: a 0000 folder is closed to him even when the tests run as root.
        QFile f(sb.root + "/passwd");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("bob:x:65534:65534::/nonexistent:/bin/sh\n");
        f.close();
        for (const char* k : {"LocalBackupsetSizePath", "LocalExpressBackupsetSizePath", "BackupsetSizePath",
                              "NewLocalBackupsetSizePath", "NewLocalExpressBackupsetSizePath",
                              "NewOnlineBackupsetSizePath", "UserStatusForDedup"})
            sb.table.insert(k, QString("%@/.local/share/caldrix/%@/") + k + ".plist");
        sb.writeTable();
        t = sb.root + "/set";
        writeText(t + "/docs/a.txt", QByteArray(1000, 'a'));
        writeText(t + "/docs/sub/b.txt", QByteArray(2345, 'b'));
        writeText(t + "/music/c.bin", QByteArray(77, 'c'));
        writeText(t + "/single.txt", QByteArray(12, 's'));
        ::symlink("/etc", QFile::encodeName(t + "/docs/etc-link").constData());
    }

    TvSizeCalculationDelegate::Host host() {
        TvSizeCalculationDelegate::Host h;
        h.homeOf = [this](const QString& u) { return u == "alice" ? sb.home : QString(); };
        h.typeOfUser = [this](const QString&) { return accountType; };
        h.isThinClient = [] { return false; };
        h.readFlag = [this](int) {
            std::lock_guard lock(flagMutex);
            return flag;
        };
        h.writeFlag = [this](int, const QString& text) {
            std::lock_guard lock(flagMutex);
            flag = text;
            ++flagWrites;
            return true;
        };
        h.send = [this](const QJsonObject& m, const QString& console, const QString& user) {
            std::lock_guard lock(flagMutex);
            sent.push_back({m, console + "|" + user});
        };
        return h;
    }
    QString file(const char* key) const {
        return sb.home + "/.local/share/caldrix/" + kUser + "/" + key + ".plist";
    }

    Sandbox sb;
    QString t;
    int accountType = 0;
    std::mutex flagMutex;
    QString flag;
    int flagWrites = 0;
    std::vector<std::pair<QJsonObject, QString>> sent;
};

}  // namespace

TEST_F(SizeCalculationTest, ASetIsSizedLastItemFirstIntoBothFilesAndTheApplicationHearsAfterTheLastReport) {
    TvSizeCalculationDelegate d(host());
    d.setMIsLocalBackup(2);
    d.setUserName(kUser);
    d.setConsoleUserName("alice");
    const QStringList set{t + "/docs", t + "/music", t + "/single.txt", t + "/gone"};
    QVariantMap pending;
    for (const QString& p : set) pending.insert(p, "--");
    QDir().mkpath(QFileInfo(file("BackupsetSizePath")).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(file("BackupsetSizePath"), pending));
    flag = QString(kUser) + ".progress";

    struct Tap : CxSizeCalculatorDelegate {
        TvSizeCalculationDelegate* inner;
        QStringList order;
        void sizeCalculationDidStart(int k) override { inner->sizeCalculationDidStart(k); }
        void didCalculateSize(qint64 s, qint64 c, const QString& p, int k, bool ok) override {
            order << p;
            inner->didCalculateSize(s, c, p, k, ok);
        }
        void didFinishSizeCalculation(int k) override { inner->didFinishSizeCalculation(k); }
    } tap;
    tap.inner = &d;
    CxSizeCalculator calc(&tap);
    ASSERT_TRUE(calc.calculateSizeForFilePaths(set));
    calc.waitUntilIdle();

    EXPECT_EQ(tap.order, (QStringList{t + "/gone", t + "/single.txt", t + "/music", t + "/docs"}));
    const QVariantMap sizes = cx::platform::Plist::readFile(file("BackupsetSizePath")).toMap();
    EXPECT_EQ(sizes.value(t + "/docs").toString(), "3345");  // the link inside is not followed
    EXPECT_EQ(sizes.value(t + "/music").toString(), "77");
    EXPECT_EQ(sizes.value(t + "/single.txt").toString(), "12");
    EXPECT_EQ(sizes.value(t + "/gone").toString(), "0");
    const QVariantMap detailed = cx::platform::Plist::readFile(file("NewOnlineBackupsetSizePath")).toMap();
    EXPECT_EQ(detailed.value(t + "/single.txt").toMap(),
              (QVariantMap{{"fileCount", 1}, {"fileSize", 12}, {"fileStatus", true}}));
    EXPECT_EQ(detailed.value(t + "/docs").toMap().value("fileSize").toLongLong(), 3345);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file("NewOnlineBackupsetSizePath")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by the application";

    // Nothing is left at "--": the request is done and the application is told.
    EXPECT_EQ(flag, "");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.value("type").toString(), "UpdateFileSize");
    EXPECT_EQ(sent[0].first.value("data").toObject(), (QJsonObject{{"bakcupType", "Online"}, {"UserName", kUser}}));
    EXPECT_EQ(sent[0].second, QString("alice|") + kUser);
    EXPECT_FALSE(d.shouldCalculateSizeForUIDisplay());
}

TEST_F(SizeCalculationTest, UnknownSizesLeftAskForAnotherRoundWithoutTellingTheApplication) {
    TvSizeCalculationDelegate d(host());
    d.setMIsLocalBackup(0);
    d.setUserName(kUser);
    d.setConsoleUserName("alice");
    QDir().mkpath(QFileInfo(file("LocalBackupsetSizePath")).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(file("LocalBackupsetSizePath"),
                                               QVariantMap{{t + "/music", "--"}, {t + "/later", "--"}}));
    flag = QString(kUser) + ".progress";
    d.sizeCalculationDidStart(0);
    d.didCalculateSize(77, 0, t + "/music", 0, true);
    d.didFinishSizeCalculation(0);
    EXPECT_EQ(flag, kUser);
    EXPECT_TRUE(sent.empty());

    // A flag that belongs to another user (or is no longer under way) is left alone; the message goes out.
    flag = "someone.progress";
    d.didFinishSizeCalculation(0);
    EXPECT_EQ(flag, "someone.progress");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.value("data").toObject().value("bakcupType").toString(), "Local");
}

TEST_F(SizeCalculationTest, TheDeduplicatingOnlineCaseWritesTheNetworkDriveFileUnlessEnumerationIsOff) {
    accountType = 2;
    TvSizeCalculationDelegate d(host());
    d.setMIsLocalBackup(2);
    d.setUserName(kUser);
    d.setConsoleUserName("alice");
    const QString folder = QFileInfo(file("BackupsetSizePath")).path();
    EXPECT_EQ(d.sizeFilePath(), folder + "/NetworkDriveSize.plist");
    QDir().mkpath(folder);
    ASSERT_TRUE(cx::platform::Plist::writeFile(folder + "/NetworkDriveSize.plist", QVariantMap{{t + "/music", "--"}}));
    d.didCalculateSize(77, 0, t + "/music", 2, true);
    EXPECT_EQ(cx::platform::Plist::readFile(folder + "/NetworkDriveSize.plist").toMap().value(t + "/music").toString(), "77");
    EXPECT_FALSE(QFileInfo::exists(file("BackupsetSizePath"))) << "a missing size file is not created";

    ASSERT_TRUE(cx::platform::Plist::writeFile(file("UserStatusForDedup"), QVariantMap{{"EnumerationStatus", "0"}}));
    EXPECT_EQ(d.sizeFilePath(), file("BackupsetSizePath"));
    accountType = 0;
    ::unlink(QFile::encodeName(file("UserStatusForDedup")).constData());
    EXPECT_EQ(d.sizeFilePath(), file("BackupsetSizePath"));
}

TEST_F(SizeCalculationTest, EachKindOfItemMeasuresByItsRule) {
    // A 5 GB sparse file: no data on the disk, the size of a file that FAT32 cannot hold.
    const QString big = t + "/big.img";
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(5LL * 1000 * 1000 * 1000));
    }
    writeText(t + "/closed/inner.txt", QByteArray(50, 'x'));
    ::chmod(QFile::encodeName(t + "/closed").constData(), 0);
    writeText(t + "/@Recently-Snapshot/day/ok/k.txt", QByteArray(10, 'k'));
    writeText(t + "/@Recently-Snapshot/day/caf\xc3\xa9/x.txt", QByteArray(999, 'x'));
    writeText(t + "/@Recently-Snapshot/day/n\xc3\xa9.txt", QByteArray(5, 'n'));
    sb.setExclusions(QVariantMap{{"User specified Exclusion", QVariantMap{{t + "/music", true}}}});

    struct Case {
        const char* what;
        QString path;
        int kind;
        bool fat32;
        QString reader;
        qint64 size, count;
        bool status;
    };
    const std::vector<Case> cases = {
        {"missing item", t + "/gone", 2, false, "", -1, -1, true},
        {"link", t + "/docs/etc-link", 2, false, "", 0, 0, true},
        {"plain file", t + "/single.txt", 2, false, "", 12, 1, true},
        {"5 GB file, express to FAT32", big, 1, true, "", 5000000000LL, 0, true},
        {"5 GB file, online with FAT32 flag", big, 2, true, "", 5000000000LL, 0, true},
        {"5 GB file, local to FAT32", big, 0, true, "", 5000000000LL, 1, true},
        {"5 GB file, express elsewhere", big, 1, false, "", 5000000000LL, 1, true},
        {"folder the reader may not list", t + "/closed", 2, false, "bob", 0, 0, false},
        {"the same folder with the daemon's own rights", t + "/closed", 2, false, "", 50, 0, true},
        {"snapshot: non-ASCII folders not entered, files counted", t + "/@Recently-Snapshot/day", 2, false, "", 15, 0, true},
        {"folder of the set", t + "/docs", 2, false, "", 3345, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        CxSizeCalculator calc(&r);
        calc.setMIsLocalBackup(c.kind);
        calc.setMIsFat32(c.fat32);
        calc.consoleUserName = [reader = c.reader] { return reader; };
        // The reader is chosen when a calculation starts.
        ASSERT_TRUE(calc.calculateSizeForFilePaths({}));
        calc.waitUntilIdle();
        const CxSizeCalculator::ItemSize s = calc.sizeOfItem(c.path);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.fileStatus, c.status);
    }
    {
        SCOPED_TRACE("excluded item");
        Recorder r;
        CxSizeCalculator calc(&r);
        calc.initializeExcludeControllerWithUserNameprofileName("acct", "alice");
        const CxSizeCalculator::ItemSize s = calc.sizeOfItem(t + "/music");
        EXPECT_EQ(s.size, 0);
        EXPECT_EQ(s.count, 0);
    }
    {
        SCOPED_TRACE("the start-up volume");
        Recorder r;
        CxSizeCalculator calc(&r);
        const CxSizeCalculator::ItemSize s = calc.sizeOfItem("/");
        // Other programs write meanwhile: the used space is only known to lie within the volume.
        struct statvfs v {};
        ASSERT_EQ(::statvfs("/", &v), 0);
        EXPECT_GT(s.size, 0);
        EXPECT_LE(quint64(s.size), quint64(v.f_blocks) * v.f_frsize);
        EXPECT_EQ(s.count, 0);
    }
    ::chmod(QFile::encodeName(t + "/closed").constData(), 0755);
}

TEST_F(SizeCalculationTest, ABackgroundCalculationWithoutARequestStopsBeforeItsFirstItem) {
    for (const QString empty : {QString(), QString("  \n")}) {
        Recorder r;
        CxSizeCalculator calc(&r);
        calc.setIsBackground(true);
        calc.readFlag = [empty](int) { return empty; };
        ASSERT_TRUE(calc.calculateSizeForFilePaths({t + "/docs", t + "/music"}));
        calc.waitUntilIdle();
        EXPECT_TRUE(r.reports.empty());
        EXPECT_EQ(r.finishes, 1) << "the delegate still ends the calculation";
        EXPECT_EQ(r.cancels.load(), 1);
        EXPECT_FALSE(calc.isCalculatingSize());
    }
}

TEST_F(SizeCalculationTest, ASetChangeMidWalkLeavesTheInterruptedFolderOut) {
    Recorder r;
    CxSizeCalculator calc(&r);
    calc.setIsBackground(true);
    int asked = 0;
    // The set changes while the calculator turns to its second item (the folder).
    calc.readFlag = [&](int) {
        if (++asked == 2) calc.setShouldOnlineBackupsetChanged(true);
        return QString("alice.progress");
    };
    ASSERT_TRUE(calc.calculateSizeForFilePaths({t + "/docs", t + "/music", t + "/single.txt"}));
    calc.waitUntilIdle();
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].path, t + "/single.txt");
    EXPECT_EQ(r.finishes, 1);
    EXPECT_FALSE(calc.shouldOnlineBackupsetChanged()) << "the flag ends with the calculation";
}

TEST_F(SizeCalculationTest, AStartWhileOneRunsChangesNothingAndAStopEndsTheRunningOne) {
    Recorder r;
    r.hold = true;
    CxSizeCalculator calc(&r);
    QStringList many;
    for (int i = 0; i < 256; ++i) many << t + QString("/n%1").arg(i);
    ASSERT_TRUE(calc.calculateSizeForFilePaths(many));
    r.waitStarted();
    EXPECT_TRUE(calc.isCalculatingSize());
    EXPECT_TRUE(calc.isBackupSetSizeCalculationGoingOn());
    EXPECT_FALSE(calc.calculateSizeForFilePaths({t + "/docs"}));

    // Two starts at once while it runs: neither gets through.
    std::atomic<int> won{0};
    std::thread a([&] { won += calc.calculateSizeForFilePaths({t + "/music"}); });
    std::thread b([&] { won += calc.calculateSizeForFilePaths({t + "/music"}); });
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 0);

    std::thread stopper([&] { calc.setShouldStopSizeCalculation(true); });
    // The stop is asked; the calculation notices at its next item.
    while (r.cancels.load() == 0) std::this_thread::yield();
    EXPECT_EQ(calc.calState(), CxSizeCalculator::Stopping);
    r.release();
    stopper.join();
    calc.waitUntilIdle();
    EXPECT_TRUE(r.reports.empty()) << "stopped before its first item";
    EXPECT_EQ(r.finishes, 1);

    // Idle again: the next start runs, un-stopped.
    ASSERT_TRUE(calc.calculateSizeForFilePaths({t + "/single.txt"}));
    calc.waitUntilIdle();
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].size, 12);
}

TEST_F(SizeCalculationTest, AZeroOrNegativeFileMultipleTakesTheDefault) {
    for (const QVariant n : {QVariant(0), QVariant(-5), QVariant("x")}) {
        ASSERT_TRUE(cx::platform::Plist::writeFile(sb.table.value("FileEnumerationSettings").toString(),
                                                   QVariantMap{{"filedelay", 0.0}, {"FileMultiple", n}}));
        Recorder r;
        CxSizeCalculator calc(&r);
        ASSERT_TRUE(calc.calculateSizeForFilePaths({t + "/docs"}));
        calc.waitUntilIdle();
        EXPECT_EQ(calc.fileCount(), CxSizeCalculator::kDefaultFileMultiple);
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0].size, 3345);
    }
}
