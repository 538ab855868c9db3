#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "common/platform/FsEventMonitor.h"

using cx::platform::FsEvent;
using cx::platform::FSMonitor;
using Backend = FSMonitor::Backend;

namespace {

// Runs a monitor on its own thread and collects what it reports.
class Collector {
public:
    Collector(Backend backend, const QStringList& roots) : monitor(backend) {
        monitor.setRoots(roots);
        monitor.setReadyCallback([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
            cv.notify_all();
        });
        thread = std::thread([this] {
            ok = monitor.run([this](std::vector<FsEvent>& events) {
                std::unique_lock<std::mutex> lock(mutex);
                if (holdFirst && !held) {
                    held = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return released; });
                }
                for (auto& e : events) seen.push_back(e);
                cv.notify_all();
            });
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            cv.notify_all();
        });
    }
    ~Collector() {
        release();
        monitor.stop();
        thread.join();
    }
    // Waits until an event the predicate accepts was seen.
    template <class P>
    bool waitFor(P pred, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (const auto& e : seen)
                if (pred(e)) return true;
            return ended;
        }) && !ended;
    }
    bool waitReady() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return ready || ended; }) && ready;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    int count(int type) {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(seen.begin(), seen.end(), [&](const FsEvent& e) { return e.type == type; }));
    }

    FSMonitor monitor;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FsEvent> seen;
    bool ok = false, ready = false, ended = false, holdFirst = false, held = false, released = false;
};

std::string s(const QString& q) { return QFile::encodeName(q).toStdString(); }

void touch(const QString& path, const char* text = "") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write(text);
}

bool is(const FsEvent& e, int type, const std::string& p1, const std::string& p2 = {}) {
    return e.type == type && e.path1 == p1 && e.path2 == p2;
}

class FsEventMonitorTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        watched = base.path() + "/watched";
        outside = base.path() + "/outside";
        ASSERT_TRUE(QDir().mkpath(watched + "/sub"));
        ASSERT_TRUE(QDir().mkpath(outside));
        if (GetParam() == Backend::Fanotify && !FSMonitor::fanotifyAvailable(watched))
            GTEST_SKIP() << "fanotify marks may not be placed here";
    }
    void waitReady(Collector& c) { ASSERT_TRUE(c.waitReady()) << "monitor never began"; }
    QTemporaryDir base;
    QString watched, outside;
};

}  // namespace

TEST_P(FsEventMonitorTest, ReportsEachKindOfChangeWithItsPaths) {
    Collector c(GetParam(), {watched});
    waitReady(c);
    const QString f = watched + "/sub/f.txt", g = watched + "/sub/g.txt", in = outside + "/in.txt",
                  out = outside + "/out.txt", d = watched + "/newdir";
    touch(f);
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 0, s(f)); })) << "create";
    touch(f, "more");
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 4, s(f)); })) << "modify";
    ASSERT_EQ(::rename(s(f).c_str(), s(g).c_str()), 0);
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 3, s(f), s(g)); })) << "rename inside";
    touch(in);
    const QString inside = watched + "/in.txt";
    ASSERT_EQ(::rename(s(in).c_str(), s(inside).c_str()), 0);
    const std::string oldIn = GetParam() == Backend::Fanotify ? s(in) : std::string();
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 3, oldIn, s(inside)); })) << "rename in";
    ASSERT_EQ(::rename(s(g).c_str(), s(out).c_str()), 0);
    const std::string newOut = GetParam() == Backend::Fanotify ? s(out) : std::string();
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 3, s(g), newOut); })) << "rename out";
    ASSERT_TRUE(QFile::remove(inside));
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 1, s(inside)); })) << "delete";
    ASSERT_TRUE(QDir().mkdir(d));
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 7, s(d)) && e.isDir; })) << "mkdir";
    // A file in the new folder is seen (the folder is watched at once).
    touch(d + "/deep.txt");
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 0, s(d + "/deep.txt")); })) << "create in new folder";
    // A file with a line feed in its name keeps its name.
    const QString lf = watched + "/line\nfeed";
    touch(lf);
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 0, s(lf)); })) << "line feed name";
    // Nothing outside the watched folder.
    touch(outside + "/quiet.txt");
    touch(watched + "/last.txt");
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 0, s(watched + "/last.txt")); }));
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& e : c.seen) EXPECT_NE(e.path1, s(outside + "/quiet.txt"));
    if (GetParam() == Backend::Fanotify)
        for (const auto& e : c.seen) EXPECT_EQ(e.pid, getpid()) << e.path1;
}

TEST_P(FsEventMonitorTest, FolderRenamedInsideKeepsReportingUnderItsNewName) {
    Collector c(GetParam(), {watched});
    waitReady(c);
    const QString to = watched + "/moved";
    ASSERT_EQ(::rename(s(watched + "/sub").c_str(), s(to).c_str()), 0);
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 3, s(watched + "/sub"), s(to)) && e.isDir; }));
    touch(to + "/after.txt");
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 0, s(to + "/after.txt")); }));
}

TEST_P(FsEventMonitorTest, OverflowIsReportedAsLostEvents) {
    Collector c(GetParam(), {watched});
    c.holdFirst = true;
    waitReady(c);
    touch(watched + "/first");
    ASSERT_TRUE(c.waitHeld());
    // The reader is held: the kernel queue (16,384 by default) overflows.
    const int limit = [] {
        FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "re");
        int v = 16384;
        if (f) {
            if (fscanf(f, "%d", &v) != 1) v = 16384;
            fclose(f);
        }
        return v;
    }();
    // Distinct names: the kernel merges repeated events of one file.
    for (int i = 0; i < std::max(limit, 16384) + 2000; ++i) {
        const std::string file = s(watched + QStringLiteral("/storm%1").arg(i));
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    c.release();
    EXPECT_TRUE(c.waitFor([](auto& e) { return e.type == FsEvent::kDropped; }));
}

TEST_P(FsEventMonitorTest, RemovedRootIsReported) {
    Collector c(GetParam(), {watched + "/sub"});
    waitReady(c);
    ASSERT_TRUE(QDir(watched + "/sub").removeRecursively());
    EXPECT_TRUE(c.waitFor([&](auto& e) { return is(e, 1, s(watched + "/sub")); }));
}

INSTANTIATE_TEST_SUITE_P(Sources, FsEventMonitorTest, ::testing::Values(Backend::Inotify, Backend::Fanotify),
                         [](const auto& info) { return info.param == Backend::Inotify ? "Inotify" : "Fanotify"; });

TEST(FsEventMonitor, ScriptDeliversInOrderAndStops) {
    auto script = std::make_shared<cx::platform::FsEventScript>();
    FSMonitor m(Backend::Script, script);
    std::vector<FsEvent> got;
    std::thread t([&] { EXPECT_TRUE(m.run([&](std::vector<FsEvent>& ev) { got.insert(got.end(), ev.begin(), ev.end()); if (got.size() >= 3) m.stop(); })); });
    script->push({{0, "/a", {}, false, 5}, {1, "/b", {}, false, 5}});
    script->push({{3, "/c", "/d", false, 5}});
    t.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].path2, "/d");
    EXPECT_EQ(m.backend(), Backend::Script);
}

TEST(FsEventMonitor, ScriptWithoutEventsFailsClearly) {
    FSMonitor m(Backend::Script);
    EXPECT_FALSE(m.run([](auto&) {}));
    EXPECT_FALSE(m.error().isEmpty());
}
