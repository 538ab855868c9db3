// Continuous protection in process: the change watcher's records for each kind
// of event on a real folder, and the driver's passes (deferral, the list file,
// account check, schedule window, timer settings, deduplicating accounts)
// against a fake host and scripted event sources.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/scheduler/CDPController.h"
#include "daemon/scheduler/CaldrixZebCDPBackupController.h"

using cx::platform::FsEvent;
using cx::platform::FSData;
using cx::platform::Plist;
using cx::scheduler::CaldrixZebCDPBackupController;
using cx::scheduler::CDPController;

namespace {

QString me() {
    const auto rec = cx::platform::UserDatabase::byUid(::geteuid());
    return rec ? rec->name : QStringLiteral("root");
}

void touch(const QString& path, const QByteArray& text = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

template <class F>
bool waitUntil(F&& done, int ms = 20000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// ------------------------------------------------------------ the watcher

struct RecordingMain : cx::scheduler::CDPControllerMain {
    std::mutex m;
    QList<QVariantMap> records;
    QStringList set;
    int rewalks = 0;
    void updateCDP(const QVariantMap& r) override {
        std::lock_guard<std::mutex> g(m);
        records << r;
    }
    bool shouldExcludeHiddenFiles() override { return false; }
    QStringList backupSetArray() override { return set; }
    void watchedSetNeedsRewalk() override { ++rewalks; }
    QList<QVariantMap> take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(records, {});
    }
    qsizetype count() {
        std::lock_guard<std::mutex> g(m);
        return records.size();
    }
};

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() + "/Docs";
        QDir().mkpath(root);
        main.set = {root};
        w = std::make_unique<CDPController>("ann", me(), "Online", true);
        w->setMainController(&main);
    }
    QVariantMap one(const FSData& e) {
        w->filterEvents(e);
        const auto r = main.take();
        return r.size() == 1 ? r.first() : QVariantMap{{"count", r.size()}};
    }
    QTemporaryDir dir;
    QString root;
    RecordingMain main;
    std::unique_ptr<CDPController> w;
};

TEST_F(Watcher, QueuedEventsKeepTheirOrderAndALaterChangeAfterAnotherEventOnThePath) {
    touch(root + "/a.txt");
    touch(root + "/b.txt");
    struct Case {
        const char* name;
        std::vector<FSData> events;
        QStringList lastTypeOf;  // path suffix -> the type its last record must have
    };
    const Case cases[] = {
        {"modify, delete note, modify",
         {{root + "/a.txt", {}, 4}, {root + "/a.txt", {}, 1}, {root + "/a.txt", {}, 4}},
         {"/a.txt=Content_Modified"}},
        {"modify, create, modify", {{root + "/a.txt", {}, 4}, {root + "/a.txt", {}, 0}, {root + "/a.txt", {}, 4}},
         {"/a.txt=Content_Modified"}},
        {"modify a, modify b, modify a",
         {{root + "/a.txt", {}, 4}, {root + "/b.txt", {}, 4}, {root + "/a.txt", {}, 4}},
         {"/a.txt=Content_Modified", "/b.txt=Content_Modified"}},
    };
    for (const Case& c : cases) {
        for (const FSData& e : c.events) w->eventOccured(e);
        w->drain();
        QHash<QString, QString> last;
        for (const QVariantMap& r : main.take())
            last[r.value("data").toMap().value("filePath").toString().mid(root.size())] = r.value("Type").toString();
        for (const QString& want : c.lastTypeOf)
            EXPECT_EQ(last.value(want.section('=', 0, 0)), want.section('=', 1)) << c.name;
    }
}

TEST_F(Watcher, EachEventKindGivesItsRecord) {
    touch(root + "/new.txt");
    touch(root + "/renamed.txt");
    QDir().mkpath(root + "/folder");
    QDir().mkpath(root + "/movedFolder");
    touch(root + "/in.txt");
    touch(root + "/saved.txt");
    struct Case {
        const char* name;
        FSData event;
        const char* type;  // "" = no record
        const char* path;  // "filePath" of the details
        bool isFolder;
    } cases[] = {
        {"create", {root + "/new.txt", {}, 0}, "Creation", "/new.txt", false},
        {"modify", {root + "/new.txt", {}, 4}, "Content_Modified", "/new.txt", false},
        {"modify with a second path", {root + "/new.txt", root + "/x", 4}, "", "", false},
        {"attributes", {root + "/new.txt", {}, 2}, "", "", false},
        {"mkdir", {root + "/folder", {}, 7}, "Creation", "/folder", true},
        {"rename of a file", {root + "/old.txt", root + "/renamed.txt", 3}, "Rename", "/old.txt", false},
        {"rename of a folder", {root + "/oldFolder", root + "/movedFolder", 3}, "Rename", "/oldFolder", true},
        {"move in", {dir.path() + "/elsewhere/in.txt", root + "/in.txt", 11}, "Creation", "/in.txt", false},
        {"saved through a temporary file", {"/tmp/x/saved.tmp", root + "/saved.txt", 11}, "Creation", "/saved.txt", false},
        {"delete", {root + "/gone.txt", {}, 1}, "Delete", "/gone.txt", false},
        {"move out", {root + "/out.txt", {}, 12}, "Delete", "/out.txt", false},
        {"move out while the name is there again", {root + "/new.txt", {}, 12}, "", "", false},
        {"unknown type", {root + "/new.txt", {}, 5}, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap r = one(c.event);
        if (!*c.type) {
            EXPECT_EQ(r.value("count").toInt(), 0);
            continue;
        }
        EXPECT_EQ(r.value("Type").toString(), c.type);
        EXPECT_EQ(r.value("backUpType").toString(), "Online");
        const QVariantMap d = r.value("data").toMap();
        EXPECT_EQ(d.value("filePath").toString(), root + c.path);
        EXPECT_EQ(d.value("isFolder").toBool(), c.isFolder);
    }
}

TEST_F(Watcher, DetailsOfMovesAndDeletesCarryTheirForms) {
    touch(root + "/b.txt", "12345");
    QVariantMap d = one({root + "/a.txt", root + "/b.txt", 3}).value("data").toMap();
    EXPECT_EQ(d.value("newPath").toString(), root + "/b.txt");
    EXPECT_EQ(d.value("fileSize").toLongLong(), 5);
    EXPECT_TRUE(QDateTime::fromString(d.value("LMD").toString(), "MM-dd-yyyy HH:mm:ss").isValid());
    // A delete's size is the text "0".
    d = one({root + "/gone", {}, 1}).value("data").toMap();
    EXPECT_EQ(d.value("fileSize").typeId(), QMetaType::QString);
    EXPECT_EQ(d.value("fileSize").toString(), "0");
}

TEST_F(Watcher, LinksAndSocketsMakeNoRecord) {
    touch(root + "/target.txt");
    ASSERT_TRUE(QFile::link(root + "/target.txt", root + "/link.txt"));
    const QByteArray sock = QFile::encodeName(root + "/s.sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(size_t(sock.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.constData(), size_t(sock.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (int type : {0, 4, 7}) {
        EXPECT_EQ(one({root + "/link.txt", {}, type}).value("count").toInt(), 0) << type;
        EXPECT_EQ(one({root + "/s.sock", {}, type}).value("count").toInt(), 0) << type;
    }
    EXPECT_EQ(one({root + "/x", root + "/link.txt", 3}).value("count").toInt(), 0);
    ::close(fd);
}

TEST_F(Watcher, QueuedEventsAfterStopMakeNoRecord) {
    cx::platform::FakeClock clock(QDateTime::currentDateTime(), 1000);
    cx::platform::Clock::setInstance(&clock);
    auto script = std::make_shared<cx::platform::FsEventScript>();
    const QString set = dir.path() + "/Backupset.plist";
    ASSERT_TRUE(Plist::writeFile(set, QVariantList{root}));
    auto live = std::make_unique<CDPController>("ann", me(), "Online", true,
                                                cx::scheduler::CDPWatchSource{cx::platform::FSMonitor::Backend::Script, script});
    live->setMainController(&main);
    live->setBackupSetPath(set);
    live->startCDP();
    EXPECT_EQ(live->folderWatchList(), QStringList{root});
    touch(root + "/a.txt");
    script->push({FsEvent{0, (root + "/a.txt").toStdString(), {}}});
    EXPECT_TRUE(waitUntil([&] {
        live->drain();
        return main.count() > 0;
    }));
    live->stopCDP();
    main.take();
    live->eventOccured({root + "/a.txt", {}, 4});
    live->drain();
    EXPECT_TRUE(main.take().isEmpty());
    cx::platform::Clock::setInstance(nullptr);
}

TEST_F(Watcher, MissingBackupSetLeavesTheWatcherIdle) {
    w->setBackupSetPath(dir.path() + "/none.plist");
    w->startCDP();
    EXPECT_TRUE(w->folderWatchList().isEmpty());
    w->stopCDP();
}

// ------------------------------------------------------------ the driver

struct FakeHost : cx::scheduler::CDPDriverHost {
    QString base;
    int kind = 0;
    std::atomic<bool> onlineRunning{false};
    std::optional<QString> accountError;
    QList<cx::CaldrixScheduleItem> items;
    std::shared_ptr<cx::platform::FsEventScript> script = std::make_shared<cx::platform::FsEventScript>();
    std::mutex m;
    QList<QVariantMap> started, forwarded;
    QStringList skips;
    int timerEntries = 0;

    cx::scheduler::CDPPaths pathsFor(const QString& account, const QString&) override {
        return {base + "/state/" + account + "/CDP.plist", base + "/state/" + account + "/CDPTemp.plist",
                base + "/Backupset.plist"};
    }
    int accountKind(const QString&) override { return kind; }
    bool isOnlineBackupRunning(const QString&, const QString&) override { return onlineRunning; }
    QList<cx::CaldrixScheduleItem> scheduleItems(const QString&) override { return items; }
    std::optional<QString> checkAccount(const QString&, const QString&) override { return accountError; }
    void writeLogsForCDPOperationSkip(const QString&, const QString&, const QString& e) override {
        std::lock_guard<std::mutex> g(m);
        skips << e;
    }
    void startCDPBackupOperationWithDetails(const QVariantMap& d) override {
        std::lock_guard<std::mutex> g(m);
        started << d;
    }
    void forwardToEnumerator(const QString&, const QString&, const QVariantMap& r) override {
        std::lock_guard<std::mutex> g(m);
        forwarded << r;
    }
    void initiateCDPTimerBackup(const QString&, const QString&) override { ++timerEntries; }
    // Accounts and profiles whose slot holds a backup started by protection.
    QSet<QString> protectionRuns;
    bool isProtectionBackupRunning(const QString& account, const QString& profile) override {
        std::lock_guard<std::mutex> g(m);
        return protectionRuns.contains(account + "/" + profile);
    }
    cx::scheduler::CDPWatchSource watchSource() override { return {cx::platform::FSMonitor::Backend::Script, script}; }
    QStringList lastSet() {
        std::lock_guard<std::mutex> g(m);
        return started.isEmpty() ? QStringList() : started.last().value("zebCDPBackupSet").toStringList();
    }
    qsizetype startCount() {
        std::lock_guard<std::mutex> g(m);
        return started.size();
    }
};

QVariantMap record(const QString& type, const QString& path, const QString& newPath = {}) {
    QVariantMap d{{"filePath", path}, {"LMD", QString()}, {"fileSize", 0}, {"isFolder", false}};
    if (!newPath.isEmpty()) d["newPath"] = newPath;
    return {{"Type", type}, {"data", d}, {"backUpType", "Online"}};
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        // Start delays and periods shrink a thousandfold.
        cx::platform::Clock::setInstance(&clock);
        host.base = dir.path();
        root = dir.path() + "/home/Docs";
        QDir().mkpath(root);
        ASSERT_TRUE(Plist::writeFile(host.base + "/Backupset.plist", QVariantList{root}));
    }
    void TearDown() override {
        driver.reset();
        cx::platform::Clock::setInstance(nullptr);
    }
    void writeState(const QVariant& enabled, const QVariant& frequency) {
        QDir().mkpath(host.base + "/state/ann");
        ASSERT_TRUE(Plist::writeFile(host.pathsFor("ann", {}).stateFile,
                                     QVariantMap{{"Enabled", enabled}, {"Frequency", frequency}, {"Username", "ann"}}));
    }
    // Default: on, without a timer; the test runs the passes itself.
    void start(const QVariant& frequency = 0) {
        writeState("1", frequency);
        driver = std::make_unique<CaldrixZebCDPBackupController>(host);
        driver->initializeCDPControllerForUser("ann", me());
    }
    QString tempFile() { return host.pathsFor("ann", {}).tempFile; }
    QStringList tempLines() {
        QFile f(tempFile());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    cx::platform::FakeClock clock{QDateTime::currentDateTime(), 1000};
    QTemporaryDir dir;
    QString root;
    FakeHost host;
    std::unique_ptr<CaldrixZebCDPBackupController> driver;
};

TEST(CdpRules, TimerIntervalOfEachFrequency) {
    struct {
        QVariant frequency;
        int seconds;
    } cases[] = {{"1", 30}, {1, 30}, {"5", 300}, {60, 3600}, {61, 0}, {0, 0}, {"0", 0}, {"-3", 0},
                 {"abc", 0}, {QVariant(), 0}, {"99999999999999", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CaldrixZebCDPBackupController::intervalForFrequency(c.frequency), c.seconds) << c.frequency.toString().toStdString();
}

TEST(CdpRules, PathsBelowAnotherListedPathAreDropped) {
    EXPECT_EQ(CaldrixZebCDPBackupController::filterBackupSetForCDP(
                  {"/a/b/c/d.txt", "/a/b", "/a/bc", "/a/b/c", "/x/y", "/x/y2/z"}),
              (QStringList{"/a/b", "/a/bc", "/x/y", "/x/y2/z"}));
}

TEST(CdpRules, MembershipGoesByWholeComponents) {
    const QStringList set{"/home/ann/Doc", "/home/ann/notes.txt", "/srv/share/"};
    struct {
        const char* path;
        bool in;
    } cases[] = {{"/home/ann/Doc", true},        {"/home/ann/Doc/a/b.txt", true}, {"/home/ann/Documents2/a", false},
                 {"/home/ann/DOC", true},        {"/home/ann/doc/x", false},      {"/home/ann/notes.txt", true},
                 {"/home/ann/notes.txt2", false}, {"/srv/share/x", true},          {"/srv/shared", false}};
    for (const auto& c : cases) EXPECT_EQ(CaldrixZebCDPBackupController::isInBackupSet(c.path, set), c.in) << c.path;
}

TEST_F(Driver, ChangesInTheSetStartOneBackupOfTheChangedPathsOnly) {
    start();
    ASSERT_TRUE(driver->isCDPRunning());
    touch(root + "/a.txt");
    touch(root + "/sub/b.txt");
    touch(root + "/renamed.txt");
    touch(dir.path() + "/home/Documents2/out.txt");
    ASSERT_TRUE(QFile::link(root + "/a.txt", root + "/link.txt"));
    driver->updateCDP(record("Creation", root + "/a.txt"));
    driver->updateCDP(record("Content_Modified", root + "/a.txt"));
    driver->updateCDP(record("Creation", root + "/sub"));
    driver->updateCDP(record("Creation", root + "/sub/b.txt"));
    driver->updateCDP(record("Rename", root + "/old.txt", root + "/renamed.txt"));
    driver->updateCDP(record("Delete", root + "/gone.txt"));
    driver->updateCDP(record("Creation", dir.path() + "/home/Documents2/out.txt"));
    driver->updateCDP(record("Creation", root + "/link.txt"));
    driver->updateCDP(record("Creation", root + "/Backups.backupdb/x"));
    driver->checkCDP();
    ASSERT_EQ(host.startCount(), 1);
    EXPECT_EQ(host.lastSet(), (QStringList{root + "/a.txt", root + "/sub", root + "/renamed.txt"}));
    const QVariantMap d = host.started.first();
    EXPECT_EQ(d.value("operationStartType").toInt(), 2);
    EXPECT_EQ(d.value("operationType").toInt(), 0);
    EXPECT_EQ(d.value("operationDetailedType").toInt(), 0);
    EXPECT_EQ(d.value("serverType").toInt(), 0);
    EXPECT_EQ(d.value("userName").toString(), "ann");
    // Sent once.
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 1);
}

TEST_F(Driver, WatchedEventsReachTheBackupThroughTheScriptedSource) {
    start();
    touch(root + "/w.txt");
    EXPECT_TRUE(waitUntil([&] {
        host.script->push({FsEvent{0, (root + "/w.txt").toStdString(), {}}});
        driver->drainWatcher();
        return driver->pendingChanges().contains(root + "/w.txt");
    }));
    driver->checkCDP();
    EXPECT_EQ(host.lastSet(), QStringList{root + "/w.txt"});
}

TEST_F(Driver, ARunningOnlineBackupDefersAThousandChangesToTheListFile) {
    start();
    for (int i = 0; i < 999; ++i) {
        touch(root + QStringLiteral("/f%1").arg(i));
        driver->updateCDP(record("Creation", root + QStringLiteral("/f%1").arg(i)));
    }
    host.onlineRunning = true;
    driver->checkCDP();
    EXPECT_EQ(driver->pendingChanges().size(), 999);  // fewer stay in memory
    EXPECT_FALSE(QFile::exists(tempFile()));
    touch(root + "/f999");
    driver->updateCDP(record("Creation", root + "/f999"));
    driver->checkCDP();
    EXPECT_TRUE(driver->pendingChanges().isEmpty());
    EXPECT_EQ(tempLines().size(), 1000);
    EXPECT_EQ(host.startCount(), 0);
    // Another change while it still runs; then the backup ends.
    touch(root + "/late");
    driver->updateCDP(record("Creation", root + "/late"));
    host.onlineRunning = false;
    driver->checkCDP();
    ASSERT_EQ(host.startCount(), 1);
    EXPECT_EQ(host.lastSet().size(), 1001);
    EXPECT_FALSE(QFile::exists(tempFile()));
}

TEST_F(Driver, AppendingToTheListFileKeepsOnePathPerLine) {
    start();
    QDir().mkpath(QFileInfo(tempFile()).absolutePath());
    QFile f(tempFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write((root + "/first").toUtf8());  // no final line break
    f.close();
    for (int i = 0; i < 1000; ++i) {
        touch(root + QStringLiteral("/g%1").arg(i));
        driver->updateCDP(record("Creation", root + QStringLiteral("/g%1").arg(i)));
    }
    host.onlineRunning = true;
    driver->checkCDP();
    const QStringList lines = tempLines();
    ASSERT_EQ(lines.size(), 1001);
    EXPECT_EQ(lines.first(), root + "/first");
    EXPECT_EQ(lines.at(1), root + "/g0");
    QFileInfo info(tempFile());
    EXPECT_EQ(info.permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(Driver, AFailedAccountCheckKeepsThePathsForTheNextPass) {
    start();
    touch(root + "/a.txt");
    driver->updateCDP(record("Creation", root + "/a.txt"));
    host.accountError = QStringLiteral("Your account is cancelled.");
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 0);
    EXPECT_EQ(host.skips, QStringList{"Your account is cancelled."});
    EXPECT_EQ(tempLines(), QStringList{root + "/a.txt"});
    host.accountError.reset();
    driver->checkCDP();
    EXPECT_EQ(host.lastSet(), QStringList{root + "/a.txt"});
}

TEST_F(Driver, AScheduleDueWithinFourMinutesDefersThePass) {
    start();
    touch(root + "/a.txt");
    driver->updateCDP(record("Creation", root + "/a.txt"));
    cx::CaldrixScheduleItem item;
    item.scheduleType = 0;
    item.scheduleTime = clock.now().addSecs(3 * 60 + 20);
    host.items = {item};
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 0);
    EXPECT_EQ(driver->pendingChanges(), QStringList{root + "/a.txt"});
    host.items.first().scheduleTime = clock.now().addSecs(5 * 60 + 20);
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 1);
    // A running scheduled job defers too.
    driver->updateCDP(record("Content_Modified", root + "/a.txt"));
    host.items.first().status = 1;
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 1);
}

TEST_F(Driver, PathsGoneBeforeThePassAreNotSent) {
    start();
    touch(root + "/a.txt");
    touch(root + "/b.txt");
    driver->updateCDP(record("Creation", root + "/a.txt"));
    driver->updateCDP(record("Creation", root + "/b.txt"));
    QFile::remove(root + "/a.txt");
    driver->checkCDP();
    EXPECT_EQ(host.lastSet(), QStringList{root + "/b.txt"});
    QFile::remove(root + "/b.txt");
    driver->updateCDP(record("Creation", root + "/b.txt"));  // already gone: not collected
    EXPECT_TRUE(driver->pendingChanges().isEmpty());
}

TEST_F(Driver, LostEventsPutTheWholeSetIntoTheNextBackup) {
    start();
    driver->watchedSetNeedsRewalk();
    driver->checkCDP();
    EXPECT_EQ(host.lastSet(), QStringList{root});
}

TEST_F(Driver, StateFileDecidesWhetherAndHowOftenItRuns) {
    struct Case {
        const char* name;
        bool write;
        QVariant enabled, frequency;
        bool running;
        int interval;
    } cases[] = {
        {"missing", false, {}, {}, false, 0},      {"off", true, "0", 1, false, 0},
        {"real time", true, "1", 1, true, 30},     {"every five minutes", true, "1", "5", true, 300},
        {"frequency 0", true, "1", 0, true, 0},    {"above 60", true, "1", 61, true, 0},
        {"garbled enabled", true, "yes", 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(host.pathsFor("ann", {}).stateFile);
        if (c.write) writeState(c.enabled, c.frequency);
        driver = std::make_unique<CaldrixZebCDPBackupController>(host);
        driver->initializeCDPControllerForUser("ann", me());
        EXPECT_EQ(driver->isCDPRunning(), c.running);
        EXPECT_EQ(driver->timerRunning(), c.interval != 0);
        EXPECT_EQ(driver->timerInterval(), c.interval);
    }
    // A file that is no property list reads as off.
    QFile f(host.pathsFor("ann", {}).stateFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("<plist><dict><key>Enabled</key>");
    f.close();
    driver = std::make_unique<CaldrixZebCDPBackupController>(host);
    driver->initializeCDPControllerForUser("ann", me());
    EXPECT_FALSE(driver->isCDPRunning());
    EXPECT_FALSE(driver->hasWatcher());
}

TEST_F(Driver, ChangesArrivingWhilePassesRunAreNeverDropped) {
    start();
    QStringList files;
    for (int i = 0; i < 3000; ++i) {
        files << QStringLiteral("%1/f%2.txt").arg(root).arg(i);
        touch(files.last());
    }
    std::atomic<bool> done{false};
    std::thread passes([&] {
        while (!done) driver->checkCDP();
    });
    // Each file once: a change dropped by a pass is not made good by a later one.
    for (const QString& f : files) driver->updateCDP(record("Content_Modified", f));
    done = true;
    passes.join();
    driver->checkCDP();
    QSet<QString> sent;
    {
        std::lock_guard<std::mutex> g(host.m);
        for (const QVariantMap& d : host.started)
            for (const QString& p : d.value("zebCDPBackupSet").toStringList()) sent.insert(p);
    }
    EXPECT_EQ(sent.size(), files.size()) << "every changed file reaches a backup request";
}

TEST_F(Driver, ProtectionBackupRunsOnlyForItsOwnAccountAndProfile) {
    {
        std::lock_guard<std::mutex> g(host.m);
        host.protectionRuns = {"ann/" + me()};
    }
    driver = std::make_unique<CaldrixZebCDPBackupController>(host);
    EXPECT_FALSE(driver->isProtectionBackupRunning()) << "nobody signed in to protection yet";
    writeState("0", 0);
    driver->initializeCDPControllerForUser("ann", me());
    EXPECT_FALSE(driver->isCDPRunning());
    EXPECT_TRUE(driver->isProtectionBackupRunning()) << "its backup still runs after protection was switched off";
    struct Case {
        QString account, profile;
        bool running;
    };
    for (const Case& c : {Case{"bob", me(), false}, Case{"ann", "other", false}, Case{"ann", me(), true}}) {
        writeState("1", 0);
        driver->initializeCDPControllerForUser(c.account, c.profile);
        EXPECT_EQ(driver->isProtectionBackupRunning(), c.running) << c.account.toStdString() << "/" << c.profile.toStdString();
    }
    {
        std::lock_guard<std::mutex> g(host.m);
        host.protectionRuns.clear();
    }
    EXPECT_FALSE(driver->isProtectionBackupRunning()) << "protection on, but none of its backups runs";
}

TEST_F(Driver, TheTimerRunsThePass) {
    start("1");  // 30 s, a thousandfold faster
    touch(root + "/a.txt");
    driver->updateCDP(record("Creation", root + "/a.txt"));
    EXPECT_TRUE(waitUntil([&] { return host.startCount() == 1; }));
    EXPECT_EQ(host.lastSet(), QStringList{root + "/a.txt"});
    driver->stopCDPController();
    EXPECT_FALSE(driver->timerRunning());
    EXPECT_FALSE(driver->hasWatcher());
}

TEST_F(Driver, SettingsMessagesOfAnotherAccountOrProfileAreIgnored) {
    start();
    writeState("0", 1);
    driver->receivedCDPUpdateMessageWithDetails({{"userName", "bob"}, {"profileName", me()}});
    driver->receivedCDPUpdateMessageWithDetails({{"userName", "ann"}, {"profileName", "someone"}});
    EXPECT_TRUE(driver->isCDPRunning());
    driver->receivedCDPUpdateMessageWithDetails({{"userName", "ann"}, {"profileName", me()}});
    EXPECT_FALSE(driver->isCDPRunning());
}

TEST_F(Driver, DeduplicatingAccountsHandTheirChangesToTheEnumerator) {
    host.kind = 2;
    writeState("0", 1);  // off: the enumerator still gets the changes
    driver = std::make_unique<CaldrixZebCDPBackupController>(host);
    driver->initializeCDPControllerForUser("ann", me());
    EXPECT_TRUE(driver->hasWatcher());
    touch(root + "/a.txt");
    touch(dir.path() + "/home/outside.txt");
    driver->updateCDP(record("Creation", root + "/a.txt"));
    driver->updateCDP(record("Rename", root + "/a.txt", dir.path() + "/home/outside.txt"));  // old path in the set
    driver->updateCDP(record("Creation", dir.path() + "/home/outside.txt"));
    driver->updateCDP(record("Delete", root + "/gone.txt"));
    EXPECT_EQ(host.forwarded.size(), 3);
    EXPECT_TRUE(driver->pendingChanges().isEmpty());  // off: nothing collected
    // Kind 1 with real time: the enumerator starts the backups, no timer.
    host.kind = 1;
    writeState("1", 1);
    driver->initializeCDPControllerForUser("ann", me());
    driver->updateCDP(record("Creation", root + "/a.txt"));
    driver->checkCDP();
    EXPECT_EQ(host.startCount(), 0);
}

}  // namespace
