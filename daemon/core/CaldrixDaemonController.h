#pragma once
// The daemon's one controller. State is kept in one struct per concern so that
// later subsystems add their own beside these instead of growing one object.
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "common/FrameCodec.h"
#include "daemon/core/TCPConnection.h"

class QTcpServer;
class QTcpSocket;
class UserDS;

namespace cx::core {

// One received message as the dispatch gets it.
struct IPCMessage {
    QString type;
    QJsonValue data;
    QJsonObject object;  // the whole message (top-level extras)
    TCPConnectionRef connection;
};

enum class ClientRole { Unidentified, Application, Monitor };

// The loopback server: the listener, the accepted connections and the port file.
struct TCPServerState {
    struct Connection {
        TCPConnectionRef ref;
        QTcpSocket* socket = nullptr;
        FrameDecoder decoder;
        ClientRole role = ClientRole::Unidentified;
        QString profile;  // set once the client identified itself
    };
    QTcpServer* mTCPWithMonitor = nullptr;
    // Accepted and not yet disconnected, in order of acceptance.
    std::vector<std::shared_ptr<Connection>> connectedSockets;
    quint64 nextConnectionId = 1;
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    QString portFilePath;
    int failedListenAttempts = 0;
    static constexpr qint64 kListenRetryMs = 1000;
};

// Identification of clients ("PingMessage", "PingFromMonitor").
struct ClientIdentificationState {
    // profile -> one pending message for that profile's monitor, delivered once.
    QHash<QString, QJsonObject> monitorEnableDisable;
};

}  // namespace cx::core

class CaldrixDaemonController : public QObject, public cx::core::FrameSink {
    Q_OBJECT
public:
    // registry: the one UserDS (tests pass their own).
    explicit CaldrixDaemonController(UserDS* registry = nullptr, QObject* parent = nullptr);
    ~CaldrixDaemonController() override;

    // The process-wide controller, published at start-up; null before.
    static CaldrixDaemonController* sharedObj();

    // Start-up: the steps built so far (the TCP server).
    void awakeFromNib();

    // Starts listening on the loopback interface on a port the system chooses
    // and writes the port file; retried after a delay while listening fails.
    void initializeTCPServer();
    // 0 while not listening.
    quint16 listeningPort() const;

    // Socket callbacks, on the main thread.
    void socketdidAcceptNewSocket(QTcpSocket* newSocket);
    void socketdidReadData(QTcpSocket* socket);
    void socketDidDisconnectwithError(QTcpSocket* socket);

    // The code of a message-type name (0 for unknown names and non-strings).
    int messageEnum(const QJsonValue& type) const;
    // Handles one message, on the main thread.
    void didReceiveIPCMessage(const cx::core::IPCMessage& message);

    // Writers, callable from any thread. A profile of none means "no profile".
    void sendDatatagtoProfile(const QJsonObject& message, int tag, const std::optional<QString>& profile);
    void sendDatatagtoProfileforUser(const QJsonObject& message, int tag, const std::optional<QString>& profile,
                                     const QString& user);
    void sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QJsonObject& message, int tag,
                                                                    const std::optional<QString>& profile,
                                                                    const QString& user);

    // FrameSink: writes on the main thread, whole frames, in call order per thread.
    void writeFrame(const QList<cx::core::TCPConnectionRef>& targets, const QByteArray& frame, int tag) override;

    // Where the controller listens (tests point it at an address that fails).
    cx::core::TCPServerState& tcpState() { return mTCP; }
    cx::core::ClientIdentificationState& identificationState() { return mIdentification; }
    // The role and profile a connection identified as (main thread).
    cx::core::ClientRole roleOfConnection(quint64 connectionId, QString* profile = nullptr) const;

private:
    void writeFramesNow(const QList<cx::core::TCPConnectionRef>& targets, const QByteArray& frame);
    std::shared_ptr<cx::core::TCPServerState::Connection> connectionFor(quint64 id) const;
    void writePortFile(quint16 port);
    // Whether the connection may act for `profile` (and account user `user`);
    // a refusal is traced with its reason.
    bool mayIdentify(const cx::core::IPCMessage& message, const QString& profile, const QString& user);
    void handlePingMessage(const cx::core::IPCMessage& message);
    void handlePingFromMonitor(const cx::core::IPCMessage& message);
    void sendResetProfileUserToMonitors();

    UserDS* mUserDS;
    cx::core::TCPServerState mTCP;
    cx::core::ClientIdentificationState mIdentification;
};
