#pragma once
// A client connection as the rest of the daemon sees it: a handle that stays
// valid after the socket closed (writes to it are then dropped), so the
// registry can keep it the way it keeps every entry until replaced.
#include <QByteArray>
#include <QList>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace cx::core {

struct TCPConnection {
    quint64 id = 0;
    quint16 localPort = 0;  // the daemon's end
    quint16 peerPort = 0;
    // Owner of the peer's socket; none when the kernel no longer listed it.
    std::optional<uid_t> peerUid;
};
using TCPConnectionRef = std::shared_ptr<const TCPConnection>;

// Writes whole frames to connections. Callable from any thread; frames to one
// connection never interleave, and one thread's frames keep their order.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void writeFrame(const QList<TCPConnectionRef>& targets, const QByteArray& frame, int tag) = 0;
};

}  // namespace cx::core
