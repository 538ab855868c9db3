#pragma once
// A plain loopback connection for tests that must misbehave as a client would
// (send half frames, stop reading, hold descriptors), and a reader of a
// process's memory figures.
#include <QByteArray>
#include <QtGlobal>

namespace cx::test {

// A field of /proc/<pid>/status ("VmRSS:", "VmHWM:") in bytes; -1 when unknown.
qint64 procStatusBytes(qint64 pid, const char* field);

class RawConnection {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer before connecting,
    // so a client that stops reading backs the sender up early.
    explicit RawConnection(quint16 port, int receiveBuffer = 0);
    RawConnection(RawConnection&& o) noexcept;
    RawConnection& operator=(RawConnection&&) = delete;
    ~RawConnection();
    bool ok() const { return ok_; }
    // Sends what the peer takes; false if it closed before all was sent.
    bool send(const QByteArray& bytes);
    // Whether the peer closed it within ms (what arrives meanwhile is dropped).
    bool closedWithin(int ms);

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace cx::test
