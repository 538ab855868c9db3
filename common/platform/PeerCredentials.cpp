#include "common/platform/PeerCredentials.h"

#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace cx::platform {
namespace {

// The kernel prints each 32-bit word of an address as the native integer that
// holds its network-order bytes.
QByteArray wordHex(const quint8* bytes) {
    quint32 v = 0;
    std::memcpy(&v, bytes, 4);
    return QByteArray::number(v, 16).rightJustified(8, '0').toUpper();
}

// "ADDR:PORT" as the table prints it; empty when the address does not fit the table.
QByteArray tableEndpoint(const TcpEndpoint& e, bool ipv6) {
    const QByteArray port = QByteArray::number(e.port, 16).rightJustified(4, '0').toUpper();
    bool isV4 = false;
    const quint32 v4 = e.address.toIPv4Address(&isV4);
    if (!ipv6) {
        if (!isV4) return {};
        const quint8 b[4] = {quint8(v4 >> 24), quint8(v4 >> 16), quint8(v4 >> 8), quint8(v4)};
        return wordHex(b) + ':' + port;
    }
    Q_IPV6ADDR a{};
    if (isV4) {
        const quint8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                   quint8(v4 >> 24), quint8(v4 >> 16), quint8(v4 >> 8), quint8(v4)};
        std::memcpy(a.c, mapped, 16);
    } else {
        a = e.address.toIPv6Address();
    }
    QByteArray out;
    for (int w = 0; w < 4; ++w) out += wordHex(a.c + 4 * w);
    return out + ':' + port;
}

QByteArray readProcFile(const char* path) {
    // /proc files report size 0: read until the end.
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Fills a sock_diag address (network order) for `e` in `family`; false when it does not fit.
bool diagAddress(const TcpEndpoint& e, int family, __be32 out[4]) {
    std::memset(out, 0, 16);
    bool isV4 = false;
    const quint32 v4 = e.address.toIPv4Address(&isV4);
    if (family == AF_INET) {
        if (!isV4) return false;
        out[0] = htonl(v4);
        return true;
    }
    if (isV4) return false;
    const Q_IPV6ADDR a = e.address.toIPv6Address();
    std::memcpy(out, a.c, 16);
    return true;
}

enum class Lookup { Found, NotFound, Unavailable };

// Asks the kernel (NETLINK_SOCK_DIAG) for the one TCP socket with this exact
// 4-tuple: a constant cost per connection, however many sockets exist.
Lookup lookupWithSockDiag(const TcpEndpoint& local, const TcpEndpoint& remote, uid_t* uid) {
    bool isV4 = false;
    local.address.toIPv4Address(&isV4);
    const int family = isV4 ? AF_INET : AF_INET6;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = quint8(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(local.port);
    msg.req.id.idiag_dport = htons(remote.port);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!diagAddress(local, family, msg.req.id.idiag_src) || !diagAddress(remote, family, msg.req.id.idiag_dst))
        return Lookup::NotFound;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::Unavailable;
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::Unavailable;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            int left = int(n);
            for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    // ENOENT: no such socket (it closed meanwhile).
                    result = err->error == -ENOENT ? Lookup::NotFound : Lookup::Unavailable;
                    break;
                }
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    *uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
                    result = Lookup::Found;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<uid_t> findOwnerInSocketTable(const QByteArray& table, bool ipv6, const TcpEndpoint& local,
                                            const TcpEndpoint& remote) {
    const QByteArray wantLocal = tableEndpoint(local, ipv6);
    const QByteArray wantRemote = tableEndpoint(remote, ipv6);
    if (wantLocal.isEmpty() || wantRemote.isEmpty()) return std::nullopt;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {  // line 0 is the heading
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (f.size() < 10) continue;
        if (f[1].toUpper() != wantLocal || f[2].toUpper() != wantRemote) continue;
        bool ok = false;
        const qulonglong uid = f[7].toULongLong(&ok);
        if (ok) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> owningUidOfTcpSocket(const TcpEndpoint& local, const TcpEndpoint& remote) {
    uid_t uid = 0;
    switch (lookupWithSockDiag(local, remote, &uid)) {
    case Lookup::Found: return uid;
    case Lookup::NotFound: return std::nullopt;
    case Lookup::Unavailable: break;  // a kernel without sock_diag: the tables
    }
    bool isV4 = false;
    local.address.toIPv4Address(&isV4);
    if (isV4)
        if (auto uid = findOwnerInSocketTable(readProcFile("/proc/net/tcp"), false, local, remote)) return uid;
    return findOwnerInSocketTable(readProcFile("/proc/net/tcp6"), true, local, remote);
}

}  // namespace cx::platform
