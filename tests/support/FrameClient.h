#pragma once
// A client of the daemon's loopback link for tests and the demo: connects to a
// port (optionally from a socket owned by another uid), sends frames in the
// application or monitor role, and records every frame it receives, in order.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "common/FrameCodec.h"

class QTcpSocket;

namespace cx::test {

class FrameClient {
public:
    enum class Role { Application, Monitor };

    struct Frame {
        QString type;        // "" when the body was not a message
        QJsonValue data;
        QJsonObject object;  // the whole message: top-level extras too
        QByteArray body;     // as received
    };

    // Connects to 127.0.0.1:port. None (and *error) on failure.
    static std::unique_ptr<FrameClient> connectTo(quint16 port, QString* error = nullptr);
    // As connectTo, but the socket is created and connected by a child process
    // running under uid/gid, then handed over: the daemon sees a peer owned by
    // that uid. Needs root.
    static std::unique_ptr<FrameClient> connectAs(quint16 port, uid_t uid, gid_t gid, QString* error = nullptr);
    ~FrameClient();

    // Sends one frame with the compact JSON of the message.
    bool send(const QJsonObject& message);
    bool send(const QString& type, const QJsonValue& data);
    // Sends bytes as they are (malformed frames, split frames).
    bool sendRaw(const QByteArray& bytes);
    // "PingMessage" (application) or "PingFromMonitor" (monitor) with
    // "caldrixUserName" and "profileName".
    bool identify(Role role, const QString& profile, const QString& user);

    // The earliest frame of the type that waitFor has not returned yet,
    // waiting up to timeoutMs for it.
    std::optional<Frame> waitFor(const QString& type, int timeoutMs = 5000);
    // Waits until at least `count` frames were received in all.
    bool waitForCount(int count, int timeoutMs = 5000);
    // Reads whatever arrives during ms (to show that nothing does).
    void pump(int ms);
    // Waits until the daemon closed the connection.
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const;

    const QList<Frame>& frames() const { return frames_; }
    QList<Frame> framesOfType(const QString& type) const;
    quint16 localPort() const;

private:
    explicit FrameClient(QTcpSocket* socket);
    void readAvailable();
    bool wait(int timeoutMs, const std::function<bool()>& done);

    QTcpSocket* socket_;
    FrameDecoder decoder_;
    QList<Frame> frames_;
    QList<bool> taken_;
};

}  // namespace cx::test
