#include "common/platform/NetworkReachability.h"

#include <QUrl>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/Clock.h"

namespace cx::platform {

namespace {

int openRouteSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void drain(int fd) {
    char buf[8192];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

NetworkReachabilityWatcher::NetworkReachabilityWatcher(Probe probe, Poster poster, qint64 periodMs)
    : probe_(std::move(probe)), poster_(std::move(poster)), periodMs_(periodMs > 0 ? periodMs : 60000) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NetworkReachabilityWatcher::~NetworkReachabilityWatcher() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NetworkReachabilityWatcher::start(bool listenToKernel) {
    if (thread_.joinable() || wakeFd_ < 0) return;
    thread_ = std::thread([this, listenToKernel] { run(listenToKernel); });
}

void NetworkReachabilityWatcher::stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
}

void NetworkReachabilityWatcher::report(bool reachable) {
    std::lock_guard lock(reportMutex_);
    if (reachable && lastPosted_) return;
    lastPosted_ = reachable;
    if (poster_) poster_(reachable);
}

void NetworkReachabilityWatcher::run(bool listenToKernel) {
    const int route = listenToKernel ? openRouteSocket() : -1;
    auto stopped = [this] {
        pollfd p{wakeFd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    auto probe = [this] {
        const bool r = probe_ ? probe_(wakeFd_) : false;
        ++probes_;
        return r;
    };
    bool last = probe();
    if (!stopped()) report(last);
    while (!stopped()) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {route, POLLIN, 0}};
        const int n = ::poll(fds, route >= 0 ? 2 : 1, int(Clock::instance().scaledMs(periodMs_)));
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        bool changed = false;
        if (route >= 0 && (fds[1].revents & POLLIN)) {
            // Changes come in bursts (address, then routes): settle before probing.
            do {
                drain(route);
                pollfd again[2] = {{wakeFd_, POLLIN, 0}, {route, POLLIN, 0}};
                if (::poll(again, 2, int(Clock::instance().scaledMs(1000))) <= 0 || again[0].revents) break;
            } while (true);
            if (stopped()) break;
            changed = true;
        } else if (n != 0) {
            continue;
        }
        const bool now = probe();
        if (stopped()) break;
        if (changed || now != last) report(now);
        last = now;
    }
    if (route >= 0) ::close(route);
}

bool NetworkReachabilityWatcher::probeHostOfUrl(const QString& url, int wakeFd, int timeoutMs) {
    const QUrl u(url);
    const QByteArray host = u.host().toUtf8();
    if (host.isEmpty()) return false;
    const int port = u.port(u.scheme() == QLatin1String("http") ? 80 : 443);
    // The name is resolved on a thread of its own, so a stop never waits for the
    // resolver's time-outs; that thread reaches only its own result.
    struct Resolution {
        int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::atomic<addrinfo*> list{nullptr};
        ~Resolution() {
            if (addrinfo* l = list.load()) ::freeaddrinfo(l);
            if (done >= 0) ::close(done);
        }
    };
    auto r = std::make_shared<Resolution>();
    if (r->done < 0) return false;
    std::thread([r, host, service = QByteArray::number(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.constData(), service.constData(), &hints, &found) == 0) r->list = found;
        const uint64_t one = 1;
        (void)!::write(r->done, &one, sizeof one);
    }).detach();
    {
        pollfd fds[2] = {{r->done, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (n <= 0 || !(fds[0].revents & POLLIN)) return false;
    }
    addrinfo* list = r->list.load();
    if (!list) return false;
    bool ok = false;
    for (addrinfo* a = list; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
            if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            if (n > 0 && wakeFd >= 0 && fds[1].revents) {
                ::close(fd);
                break;
            }
        }
        ::close(fd);
    }
    return ok;
}

}  // namespace cx::platform
