#pragma once
// Watches whether the maker's web host can be reached and reports changes.
// Linux has no host-reachability service, so the watcher listens to the
// kernel's route and address changes (rtnetlink) and, after each burst of
// changes and otherwise every `periodMs` of the platform clock, probes the
// host: a TCP connection to its port. A burst of changes always reports the
// probe's answer; a periodic probe reports only a changed answer. Reports
// follow the reachability callback's rule: reachable is posted once (until an
// unreachable report), every unreachable report is posted.
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace cx::platform {

class NetworkReachabilityWatcher {
public:
    // Answers whether the host can be reached now; `wakeFd` becomes readable when
    // the watcher stops (a probe that waits should poll it too).
    using Probe = std::function<bool(int wakeFd)>;
    // Called with each posted state, on the watcher's thread or the reporter's.
    using Poster = std::function<void(bool reachable)>;

    NetworkReachabilityWatcher(Probe probe, Poster poster, qint64 periodMs = 60000);
    ~NetworkReachabilityWatcher();  // stop()
    NetworkReachabilityWatcher(const NetworkReachabilityWatcher&) = delete;
    NetworkReachabilityWatcher& operator=(const NetworkReachabilityWatcher&) = delete;

    // Starts the thread: one probe at once, then on changes and periodically.
    // listenToKernel false: periodic probes only (also when rtnetlink is refused).
    void start(bool listenToKernel = true);
    // Wakes and joins the thread; safe to call twice.
    void stop();

    // One report of the system's flags: reachable (2) without connection-required (4).
    static bool reachableFromFlags(unsigned flags) { return (flags & 2u) && !(flags & 4u); }
    // The callback's rule; the test source of reports.
    void report(bool reachable);
    // Probes done so far (tests wait on it).
    int probes() const { return probes_.load(); }

    // The default probe: TCP connection to the host and port of `url` ("https"
    // 443, "http" 80), at most `timeoutMs`, given up at once when `wakeFd` fires.
    // An unresolvable host answers false.
    static bool probeHostOfUrl(const QString& url, int wakeFd, int timeoutMs = 5000);

private:
    void run(bool listenToKernel);

    Probe probe_;
    Poster poster_;
    qint64 periodMs_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex reportMutex_;
    bool lastPosted_ = false;
    std::atomic<int> probes_{0};
};

}  // namespace cx::platform
