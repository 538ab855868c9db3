// The network reachability watcher: the posting rule (reachable once,
// unreachable every time), the probing thread (changes reported, repeats of
// the same answer not), a stop that never waits on a slow probe, and the TCP
// probe of a host.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/platform/NetworkReachability.h"

using cx::platform::NetworkReachabilityWatcher;

namespace {

struct Posts {
    std::mutex mutex;
    std::vector<bool> values;
    void add(bool v) {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    std::vector<bool> get() {
        std::lock_guard lock(mutex);
        return values;
    }
};

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    for (QDeadlineTimer t(ms); !t.hasExpired();) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

}  // namespace

TEST(NetworkReachability, ReachableIsPostedOnceAndEveryUnreachableReportIsPosted) {
    const struct {
        const char* name;
        std::vector<unsigned> flags;
        std::vector<bool> posted;
    } cases[] = {
        {"first reachable after start", {2}, {true}},
        {"two reachable in a row", {2, 2}, {true}},
        {"two unreachable in a row", {0, 0}, {false, false}},
        {"reachable but a connection is required", {2 | 4}, {false}},
        {"lost and found again", {2, 0, 2, 2}, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Posts posts;
        NetworkReachabilityWatcher w(nullptr, [&](bool r) { posts.add(r); });
        for (unsigned f : c.flags) w.report(NetworkReachabilityWatcher::reachableFromFlags(f));
        EXPECT_EQ(posts.get(), c.posted);
    }
}

TEST(NetworkReachability, TheThreadReportsTheFirstAnswerAndLaterChangesOnly) {
    std::atomic<bool> answer{true};
    Posts posts;
    NetworkReachabilityWatcher w([&](int) { return answer.load(); }, [&](bool r) { posts.add(r); }, 5);
    w.start(false);
    ASSERT_TRUE(waitFor([&] { return posts.get().size() == 1; }));
    // Many periodic probes with the same answer post nothing more.
    const int seen = w.probes();
    ASSERT_TRUE(waitFor([&] { return w.probes() > seen + 5; }));
    EXPECT_EQ(posts.get(), std::vector<bool>{true});
    answer = false;
    ASSERT_TRUE(waitFor([&] { return posts.get().size() == 2; }));
    answer = true;
    ASSERT_TRUE(waitFor([&] { return posts.get().size() == 3; }));
    w.stop();
    EXPECT_EQ(posts.get(), (std::vector<bool>{true, false, true}));
}

TEST(NetworkReachability, StopDoesNotWaitForASlowProbe) {
    std::atomic<bool> probing{false};
    Posts posts;
    auto w = std::make_unique<NetworkReachabilityWatcher>(
        [&](int wakeFd) {
            probing = true;
            pollfd p{wakeFd, POLLIN, 0};
            ::poll(&p, 1, 60000);  // a probe that would hang for a minute
            return true;
        },
        [&](bool r) { posts.add(r); });
    w->start(true);
    ASSERT_TRUE(waitFor([&] { return probing.load(); }));
    const auto started = std::chrono::steady_clock::now();
    w.reset();  // the destructor stops and joins
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Nothing is posted for a probe cut short by the stop.
    EXPECT_TRUE(posts.get().empty());
}

TEST(NetworkReachability, TheHostProbeConnectsToTheHostOfTheAddress) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    EXPECT_TRUE(NetworkReachabilityWatcher::probeHostOfUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port), -1));
    ::close(listener);
    // Nothing listens there any more.
    EXPECT_FALSE(NetworkReachabilityWatcher::probeHostOfUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port), -1));
    EXPECT_FALSE(NetworkReachabilityWatcher::probeHostOfUrl(QString(), -1));
    EXPECT_FALSE(NetworkReachabilityWatcher::probeHostOfUrl(QStringLiteral("not a url"), -1));
}
