#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/platform/BackgroundPriority.h"

using namespace cx::platform;

namespace {
pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
}  // namespace

TEST(BackgroundPriority, AScopedThreadIsNicedAndIdleThenRestoredWithoutTouchingOtherThreads) {
    const pid_t mainTid = tid();
    const int mainNice = niceOf(mainTid);
    std::thread worker([&] {
        const pid_t me = tid();
        const int before = niceOf(me);
        const int ioBefore = ioClassOf(me);
        {
            ScopedBackgroundPriority low;
            ASSERT_TRUE(low.lowered());
            EXPECT_EQ(niceOf(me), kBackgroundNice);
            EXPECT_EQ(ioClassOf(me), kIoClassIdle);
            EXPECT_EQ(niceOf(mainTid), mainNice) << "only the calling thread is lowered";
        }
        if (geteuid() == 0) {  // raising again needs the right to
            EXPECT_EQ(niceOf(me), before);
            EXPECT_EQ(ioClassOf(me), ioBefore);
        }
    });
    worker.join();
}

TEST(BackgroundPriority, AChildProcessIsLoweredAndAFurtherLoweredOneIsLeftAlone) {
    auto spawnSleeper = [] {
        pid_t pid = 0;
        char sleepArg[] = "sleep", seconds[] = "30";
        char* argv[] = {sleepArg, seconds, nullptr};
        EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        return pid;
    };
    const pid_t child = spawnSleeper();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(lowerProcessPriority(child));
    EXPECT_EQ(niceOf(child), kBackgroundNice);
    EXPECT_EQ(ioClassOf(child), kIoClassIdle);

    const pid_t nicer = spawnSleeper();
    ASSERT_GT(nicer, 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(nicer), 15), 0);
    EXPECT_TRUE(lowerProcessPriority(nicer));
    EXPECT_EQ(niceOf(nicer), 15);

    EXPECT_FALSE(lowerProcessPriority(0));
    for (pid_t p : {child, nicer}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
}
