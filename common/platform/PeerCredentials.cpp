#include "common/platform/PeerCredentials.h"

#include <QFile>
#include <QList>
#include <cstring>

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
    bool isV4 = false;
    local.address.toIPv4Address(&isV4);
    if (isV4)
        if (auto uid = findOwnerInSocketTable(readProcFile("/proc/net/tcp"), false, local, remote)) return uid;
    return findOwnerInSocketTable(readProcFile("/proc/net/tcp6"), true, local, remote);
}

}  // namespace cx::platform
