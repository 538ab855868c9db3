#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon/enumeration/FSWatcher.h"

using cx::enumeration::FSData;
using cx::enumeration::FSWatcher;
using cx::enumeration::FSWatcherDelegate;
using cx::platform::FsEvent;
using cx::platform::FsEventScript;
using Backend = cx::platform::FSMonitor::Backend;

namespace {

struct Recorder : FSWatcherDelegate {
    void eventOccured(const FSData& d) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(d);
        cv.notify_all();
    }
    void watchedSetNeedsRewalk() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++rewalks;
        cv.notify_all();
    }
    template <class P>
    bool waitFor(P pred, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (const auto& d : seen)
                if (pred(d)) return true;
            return false;
        });
    }
    std::vector<FSData> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FSData> seen;
    int rewalks = 0;
};

bool same(const FSData& d, int type, const QString& p1, const QString& p2 = {}) {
    return d.type == type && d.path1 == p1 && d.path2 == p2;
}

}  // namespace

TEST(FSWatcher, FilterAndCodesTable) {
    FSWatcher w(Backend::Script);
    Recorder r;
    w.setDelegate(&r);
    w.addPaths({"/w", "/data/Set/"});
    w.SetExcludeFiles({".DS_Store"});
    w.setOwnProcessTest([](pid_t pid) { return pid == 4242; });
    struct Case {
        FsEvent in;
        int code;  // -1: dropped
    } cases[] = {
        {{0, "/w/a", {}, false, 1}, 0},
        {{1, "/w/a", {}, false, 1}, 1},
        {{2, "/w/a", {}, false, 1}, 2},
        {{4, "/w/a", {}, false, 1}, 4},
        {{6, "/w/a", {}, false, 1}, 6},
        {{7, "/w/d", {}, true, 1}, 7},
        {{9, "/w/a", {}, false, 1}, 9},
        {{9, "/w/a", "/w/b", false, 1}, -1},
        {{5, "/w/a", "/w/b", false, 1}, -1},
        {{8, "/w/a", {}, false, 1}, -1},
        {{10, "/w/a", {}, false, 1}, -1},
        {{3, "/w/a", "/w/b", false, 1}, 3},
        {{3, "/o/a", "/w/b", false, 1}, 11},
        {{3, "", "/w/b", false, 1}, 11},
        {{3, "/w/a", "/o/b", false, 1}, 12},
        {{3, "/w/a", "", false, 1}, 12},
        {{3, "/o/a", "/o/b", false, 1}, -1},
        {{3, "/w/dir", "/data/set/dir", true, 1}, 3},
        {{0, "/w/.DS_Store", {}, false, 1}, -1},
        {{0, "/w/sub/.DS_Store", {}, false, 1}, -1},
        {{0, "/w/x.DS_Store", {}, false, 1}, -1},  // the type part is ".DS_Store"
        {{0, "/w/.DS_Store2", {}, false, 1}, 0},
        {{0, "/W/A", {}, false, 1}, 0},
        {{0, "/data/set/f", {}, false, 1}, 0},
        {{0, "/wx/a", {}, false, 1}, -1},
        {{0, "/", {}, false, 1}, -1},
        {{0, "/w/own", {}, false, 4242}, -1},
        {{0, "", {}, false, 1}, -1},
        {{0, "/w/line\nfeed", {}, false, 1}, 0},
    };
    for (const auto& c : cases) {
        std::vector<FsEvent> one{c.in};
        r.seen.clear();
        w.handleFSData(one);  // the watcher is stopped: nothing passes
        EXPECT_TRUE(r.seen.empty());
    }
    // Running: run the loop on the script and feed the table.
    auto script = std::make_shared<FsEventScript>();
    FSWatcher live(Backend::Script, script);
    Recorder lr;
    live.setDelegate(&lr);
    live.addPaths({"/w", "/data/Set/"});
    live.SetExcludeFiles({".DS_Store"});
    live.setOwnProcessTest([](pid_t pid) { return pid == 4242; });
    live.startMonitoringOnOwnThread();
    std::vector<FsEvent> all;
    for (const auto& c : cases) all.push_back(c.in);
    all.push_back({0, "/w/end", {}, false, 1});
    script->push(all);
    ASSERT_TRUE(lr.waitFor([](const FSData& d) { return d.path1 == "/w/end"; }));
    const auto got = lr.taken();
    size_t k = 0;
    for (const auto& c : cases) {
        if (c.code < 0) continue;
        ASSERT_LT(k, got.size());
        EXPECT_EQ(got[k].type, c.code) << c.in.path1 << " -> " << c.in.path2;
        EXPECT_EQ(got[k].path1, QFile::decodeName(c.in.path1.c_str()));
        EXPECT_EQ(got[k].path2, QFile::decodeName(c.in.path2.c_str()));
        ++k;
    }
    EXPECT_EQ(got.size(), k + 1);
    EXPECT_EQ(lr.rewalks, 0);
}

TEST(FSWatcher, LostEventsAskForOneRewalkAndEmptyWatchListPassesNothing) {
    auto script = std::make_shared<FsEventScript>();
    FSWatcher w(Backend::Script, script);
    Recorder r;
    w.setDelegate(&r);
    w.addPaths({"/w"});
    w.startMonitoringOnOwnThread();
    EXPECT_TRUE(w.isRunning());
    script->push({{FsEvent::kDropped, {}, {}, false, -1}, {FsEvent::kDropped, {}, {}, false, -1}, {0, "/w/a", {}, false, 1}});
    ASSERT_TRUE(r.waitFor([](const FSData& d) { return d.path1 == "/w/a"; }));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.rewalks, 1);
    }
    w.addPaths({});
    script->push({{0, "/w/b", {}, false, 1}});
    w.addPaths({"/z"});
    script->push({{0, "/z/c", {}, false, 1}});
    ASSERT_TRUE(r.waitFor([](const FSData& d) { return d.path1 == "/z/c"; }));
    for (const auto& d : r.taken()) EXPECT_NE(d.path1, "/w/b");
    w.stopMonitoring();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.getState(), FSWatcher::kStopped);
}

TEST(FSWatcher, AStopRightAfterAStartIsNeverLost) {
    auto script = std::make_shared<FsEventScript>();
    FSWatcher w(Backend::Script, script);
    w.addPaths({"/w"});
    for (int i = 0; i < 200; ++i) {
        w.startMonitoringOnOwnThread();
        w.stopMonitoring();  // joins: a lost stop would hang here
        EXPECT_FALSE(w.isRunning());
    }
}

TEST(FSWatcher, NoDeliveryAfterTheWatcherOrItsContextIsGone) {
    auto script = std::make_shared<FsEventScript>();
    Recorder r;
    {
        FSWatcher w(Backend::Script, script);
        w.setDelegate(&r);
        w.addPaths({"/w"});
        w.startMonitoringOnOwnThread();
        script->push({{0, "/w/a", {}, false, 1}});
        ASSERT_TRUE(r.waitFor([](const FSData& d) { return d.path1 == "/w/a"; }));
    }  // destroyed while running: joins its thread
    script->push({{0, "/w/late", {}, false, 1}});
    EXPECT_EQ(r.taken().size(), 1u);

    // Queued to a context: a context gone before the queue runs gets nothing,
    // and a watcher gone before it runs delivers nothing either.
    Recorder q;
    auto* context = new QObject;
    {
        FSWatcher w(Backend::Script);
        w.setDelegate(&q, context);
        w.addPaths({"/w"});
        w.startMonitoringOnOwnThread();
        std::vector<FsEvent> ev{{0, "/w/q", {}, false, 1}};
        w.handleFSData(ev);
        delete context;
        QCoreApplication::processEvents();
        EXPECT_TRUE(q.taken().empty());
        QObject alive;
        w.setDelegate(&q, &alive);
        w.handleFSData(ev);
        QCoreApplication::processEvents();
        EXPECT_EQ(q.taken().size(), 1u);
        w.handleFSData(ev);
        w.stopMonitoring();
        w.setDelegate(nullptr);
        QCoreApplication::processEvents();
        EXPECT_EQ(q.taken().size(), 1u);
    }
}

namespace {

class LiveWatcher : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        watched = base.path() + "/set";
        outside = base.path() + "/elsewhere";
        ASSERT_TRUE(QDir().mkpath(watched));
        ASSERT_TRUE(QDir().mkpath(outside));
        if (GetParam() == Backend::Fanotify && !cx::platform::FSMonitor::fanotifyAvailable(watched))
            GTEST_SKIP() << "fanotify marks may not be placed here";
    }
    void start(FSWatcher& w) {
        w.setDelegate(&rec);
        w.addPaths({watched});
        w.SetExcludeFiles({".DS_Store"});
        w.startMonitoringOnOwnThread();
        // The loop places its watches on its own thread: a change seen is the sign it runs.
        const QString probe = watched + "/.probe";
        for (int i = 0; i < 400 && !rec.waitFor([&](const FSData& d) { return d.path1 == probe; }, 0); ++i) {
            touch(probe);
            rec.waitFor([&](const FSData& d) { return d.path1 == probe; }, 1);
        }
        ASSERT_TRUE(rec.waitFor([&](const FSData& d) { return d.path1 == probe; }, 0));
    }
    static void touch(const QString& path, const char* text = "") {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write(text);
    }
    QTemporaryDir base;
    QString watched, outside;
    Recorder rec;
};

std::string b(const QString& q) { return QFile::encodeName(q).toStdString(); }

}  // namespace

TEST_P(LiveWatcher, ChangesGiveTheirCodesWithExactPaths) {
    FSWatcher w(GetParam());
    w.setOwnProcessTest([](pid_t) { return false; });  // this test's own changes count here
    start(w);
    const QString f = watched + "/f.txt", g = watched + "/g.txt", in = outside + "/in.txt", moved = watched + "/in.txt",
                  out = outside + "/out.txt", d = watched + "/folder";
    touch(f);
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 0, f); }));
    touch(f, "x");
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 4, f); }));
    ASSERT_EQ(::rename(b(f).c_str(), b(g).c_str()), 0);
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 3, f, g); }));
    touch(in);
    ASSERT_EQ(::rename(b(in).c_str(), b(moved).c_str()), 0);
    const QString oldName = GetParam() == Backend::Fanotify ? in : QString();
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 11, oldName, moved); }));
    ASSERT_EQ(::rename(b(g).c_str(), b(out).c_str()), 0);
    const QString newName = GetParam() == Backend::Fanotify ? out : QString();
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 12, g, newName); }));
    ASSERT_TRUE(QFile::remove(moved));
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 1, moved); }));
    ASSERT_TRUE(QDir().mkdir(d));
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 7, d); }));
    touch(d + "/.DS_Store");
    touch(d + "/last");
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 0, d + "/last"); }));
    for (const auto& e : rec.taken()) EXPECT_FALSE(e.path1.endsWith(".DS_Store")) << qPrintable(e.path1);
}

TEST_P(LiveWatcher, ChangesOfOwnChildrenAreDropped) {
    if (GetParam() != Backend::Fanotify) GTEST_SKIP() << "inotify does not say which process made a change";
    FSWatcher w(GetParam());
    // The daemon's rule, except that this test process's own changes count
    // (they show that the watcher has read past the child's).
    w.setOwnProcessTest([](pid_t pid) { return pid != getpid() && FSWatcher::isOwnProcess(pid); });
    start(w);
    int hold[2], written[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(written), 0);
    const std::string own = b(watched + "/by-child");
    const char* ownPath = own.c_str();
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        close(written[0]);
        // A grandchild writes: descendants at any depth are the daemon's.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            // Only async-signal-safe calls after fork in a threaded process.
            const int fd = open(ownPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
            (void)!write(written[1], "w", 1);
            char c;
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        int st = 0;
        waitpid(grandchild, &st, 0);
        _exit(0);
    }
    close(written[1]);
    close(hold[0]);
    char c;
    ASSERT_EQ(read(written[0], &c, 1), 1);
    const QString marker = watched + "/by-test";
    touch(marker);
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return e.path1 == marker; }));
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(written[0]);
    for (const auto& e : rec.taken()) EXPECT_NE(e.path1, QFile::decodeName(own.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveWatcher, ::testing::Values(Backend::Inotify, Backend::Fanotify),
                         [](const auto& info) { return info.param == Backend::Inotify ? "Inotify" : "Fanotify"; });

TEST_P(LiveWatcher, AStormOfTouchesLosesNoChangeWithoutAskingForARewalk) {
    FSWatcher w(GetParam());
    w.setOwnProcessTest([](pid_t) { return false; });
    // 1,000 files touched 100 times each: 100,000 changes, far more than the kernel queue holds.
    constexpr int kFiles = 1000, kRounds = 100;
    QStringList files;
    for (int i = 0; i < kFiles; ++i) {
        files << watched + QString("/d%1/f%2").arg(i % 10).arg(i);
        QDir().mkpath(QFileInfo(files.last()).path());
        touch(files.last());
    }
    start(w);
    const size_t before = rec.taken().size();
    for (int round = 0; round < kRounds; ++round)
        for (const QString& f : files) ASSERT_EQ(::utimensat(AT_FDCWD, b(f).c_str(), nullptr, 0), 0);
    const QString last = watched + "/last";
    touch(last);

    // Done when the marker after the storm arrived (the queue is drained up to it) or a re-walk was asked.
    const QSet<QString> touched(files.cbegin(), files.cend());
    std::unique_lock<std::mutex> lock(rec.mutex);
    QSet<QString> changed;
    size_t scanned = before;
    bool sawLast = false;
    ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(120), [&] {
        for (; scanned < rec.seen.size(); ++scanned) {
            const FSData& d = rec.seen[scanned];
            if (d.path1 == last) sawLast = true;
            else if (touched.contains(d.path1)) changed.insert(d.path1);
            else if (!d.path1.endsWith("/.probe")) ADD_FAILURE() << "not touched: " << qPrintable(d.path1);
        }
        return sawLast || rec.rewalks > 0;
    })) << changed.size() << " of " << kFiles << " changed files seen";
    if (rec.rewalks == 0) EXPECT_EQ(changed.size(), touched.size()) << "changes lost without a re-walk request";
}

TEST_P(LiveWatcher, NamesWithALineFeedKeepTheirExactPaths) {
    FSWatcher w(GetParam());
    w.setOwnProcessTest([](pid_t) { return false; });
    start(w);
    const QString plain = watched + "/plain", odd = watched + "/two\nlines", made = watched + "/made\n";
    touch(plain);
    ASSERT_TRUE(rec.waitFor([&](auto& e) { return same(e, 0, plain); }));
    ASSERT_EQ(::rename(b(plain).c_str(), b(odd).c_str()), 0);
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 3, plain, odd); }));
    touch(made);
    EXPECT_TRUE(rec.waitFor([&](auto& e) { return same(e, 0, made); }));
}
