#pragma once
// Who is on the other end of a loopback TCP connection: the uid that owns the
// peer's socket, asked of the kernel for that one socket (sock_diag), or read
// from its socket tables (/proc/net/tcp, tcp6) where sock_diag is missing.
// Loopback TCP carries no credentials of its own, so this is how a root
// service ties a connection to a local user.
#include <QByteArray>
#include <QHostAddress>
#include <optional>
#include <sys/types.h>

namespace cx::platform {

struct TcpEndpoint {
    QHostAddress address;
    quint16 port = 0;
};

// The owner of the socket whose local end is `local` and whose remote end is
// `remote`; none when no such socket is listed (it closed meanwhile).
std::optional<uid_t> owningUidOfTcpSocket(const TcpEndpoint& local, const TcpEndpoint& remote);

// For a connection a server accepted: the owner of the client's socket, i.e.
// the socket whose local end is the server's peer and whose remote end is the
// server's own end.
inline std::optional<uid_t> peerUidOfAcceptedConnection(const TcpEndpoint& serverSide,
                                                        const TcpEndpoint& peerSide) {
    return owningUidOfTcpSocket(peerSide, serverSide);
}

// Looks the socket up in the text of /proc/net/tcp (ipv6=false) or
// /proc/net/tcp6 (ipv6=true). IPv4 endpoints are also matched in their
// IPv4-mapped IPv6 form in the tcp6 table.
std::optional<uid_t> findOwnerInSocketTable(const QByteArray& table, bool ipv6, const TcpEndpoint& local,
                                            const TcpEndpoint& remote);

}  // namespace cx::platform
