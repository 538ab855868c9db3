#include "daemon/core/CaldrixDaemonController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QDeadlineTimer>
#include <QTimer>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/PeerCredentials.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"

using cx::core::ClientRole;
using cx::core::IPCMessage;
using cx::core::TCPConnection;
using cx::core::TCPConnectionRef;
using cx::core::daemonTrace;
using Connection = cx::core::TCPServerState::Connection;

namespace {

std::atomic<CaldrixDaemonController*> gSharedObj{nullptr};

}  // namespace

CaldrixDaemonController::CaldrixDaemonController(UserDS* registry, QObject* parent)
    : QObject(parent),
      exitProcess([](int status) { QCoreApplication::exit(status); }),
      mUserDS(registry ? registry : UserDS::userDsObject()) {
    mUserDS->setFrameSink(this);
    mMessageHandlers.setFrameSink(this);
    registerCoreHandlers();
    mPathTable.setAccountUserSource([this] { return mAccount.gCaldrixUserName.get(); });
    mPathTable.setConsoleUserSource([this] { return getConsoleUserName(); });
}

CaldrixDaemonController::~CaldrixDaemonController() {
    // Unpublished first: nothing finds a controller that is going away.
    CaldrixDaemonController* self = this;
    gSharedObj.compare_exchange_strong(self, nullptr);
    // The owner has shut down in order; this only covers a controller that never ran.
    joinThreads(QDeadlineTimer(QDeadlineTimer::Forever));
    mMessageHandlers.clear();
    mMessageHandlers.setFrameSink(nullptr);
    mUserDS->setFrameSink(nullptr);
}

CaldrixDaemonController* CaldrixDaemonController::sharedObj() { return gSharedObj.load(); }

void CaldrixDaemonController::publishSharedObj() { gSharedObj.store(this); }

void CaldrixDaemonController::setServices(const cx::core::SubsystemLinks& links) {
    mCoordinator = links.coordinator ? links.coordinator : &mMinimalCoordinator;
    mCoordinator->setDaemonController(this);
    mEnumeration = &cx::core::serviceOrNone(links.enumeration);
    mDatabase = &cx::core::serviceOrNone(links.database);
    mScheduler = &cx::core::serviceOrNone(links.scheduler);
    mRemote = &cx::core::serviceOrNone(links.remote);
    mHandlers = &cx::core::serviceOrNone(links.requests);
    mWeb = &cx::core::serviceOrNone(links.web);
}

// ---- listening ----

void CaldrixDaemonController::initializeTCPServer() {
    // The listener lives as long as the process: clients that start later
    // (another user's, after a console-user change) must still find it.
    if (mTCP.mTCPWithMonitor && mTCP.mTCPWithMonitor->isListening()) return;
    delete mTCP.mTCPWithMonitor;
    auto* server = new QTcpServer(this);
    mTCP.mTCPWithMonitor = server;
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        while (server->hasPendingConnections()) socketdidAcceptNewSocket(server->nextPendingConnection());
    });
    const bool ok = server->listen(mTCP.listenAddress, 0);
    const quint16 port = ok ? server->serverPort() : 0;
    writePortFile(port);
    if (ok) {
        mTCP.failedListenAttempts = 0;
        daemonTrace(QStringLiteral("Listening on %1 port %2").arg(mTCP.listenAddress.toString()).arg(port));
        return;
    }
    ++mTCP.failedListenAttempts;
    daemonTrace(QStringLiteral("Listening on %1 failed (attempt %2): %3; trying again in 1 s")
                    .arg(mTCP.listenAddress.toString())
                    .arg(mTCP.failedListenAttempts)
                    .arg(server->errorString()));
    // A pause between attempts instead of spinning the main thread.
    QTimer::singleShot(cx::platform::Clock::instance().scaledMs(cx::core::TCPServerState::kListenRetryMs), this,
                       [this] { initializeTCPServer(); });
}

void CaldrixDaemonController::stopAcceptingRequests() {
    // Closed, not deleted: the accepted sockets are its children and still
    // carry the last messages.
    if (mTCP.mTCPWithMonitor) mTCP.mTCPWithMonitor->close();
    // Connections stay open for what the stopping jobs still send (their
    // completions); nothing they send is read any more.
    mTCP.acceptingRequests = false;
    daemonTrace(QStringLiteral("Stopped accepting requests: listener closed, %1 connections kept for the last messages")
                    .arg(mTCP.connectedSockets.size()));
}

void CaldrixDaemonController::closeConnections(int flushMs) {
    // Copies: each abort removes its entry through the disconnect callback.
    const auto connections = mTCP.connectedSockets.values();
    QDeadlineTimer flush(flushMs);
    for (const auto& c : connections) {
        if (!c->socket) continue;
        c->socket->flush();
        while (c->socket->bytesToWrite() > 0 && !flush.hasExpired() &&
               c->socket->waitForBytesWritten(int(std::max<qint64>(1, flush.remainingTime())))) {
        }
    }
    for (const auto& c : connections)
        if (c->socket) c->socket->abort();
    for (const auto& c : connections) {
        c->socket = nullptr;
        c->frameDeadline = nullptr;
    }
    mTCP.connectedSockets.clear();
    mTCP.connectionBySocket.clear();
    mTCP.connectionsPerUid.clear();
    daemonTrace(QStringLiteral("Closed %1 connections").arg(connections.size()));
}

quint16 CaldrixDaemonController::listeningPort() const {
    return mTCP.mTCPWithMonitor && mTCP.mTCPWithMonitor->isListening() ? mTCP.mTCPWithMonitor->serverPort() : 0;
}

void CaldrixDaemonController::writePortFile(quint16 port) {
    mTCP.portFilePath = cx::core::standardizedTablePath(QStringLiteral("TCPPortFile"));
    if (mTCP.portFilePath.isEmpty()) {
        daemonTrace(QStringLiteral("No port file path in the path table (TCPPortFile); port %1 not published").arg(port));
        return;
    }
    if (!cx::core::makeFolderPath(QFileInfo(mTCP.portFilePath).absolutePath()) ||
        !cx::platform::Plist::writeFile(mTCP.portFilePath, QVariantMap{{QStringLiteral("port"), qint64(port)}},
                                        cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Could not write the port file %1").arg(mTCP.portFilePath));
}

// ---- connections ----

void CaldrixDaemonController::socketdidAcceptNewSocket(QTcpSocket* newSocket) {
    if (!newSocket) return;
    auto conn = std::make_shared<Connection>();
    TCPConnection info;
    info.id = mTCP.nextConnectionId++;
    info.localPort = newSocket->localPort();
    info.peerPort = newSocket->peerPort();
    info.peerUid = cx::platform::peerUidOfAcceptedConnection({newSocket->localAddress(), newSocket->localPort()},
                                                             {newSocket->peerAddress(), newSocket->peerPort()});
    // One user cannot take the daemon's descriptors and memory for all others.
    const uid_t owner = info.peerUid.value_or(cx::core::TCPServerState::kUnknownOwner);
    int& open = mTCP.connectionsPerUid[owner];
    if (owner != 0 && open >= cx::core::TCPServerState::kMaxConnectionsPerUid) {
        daemonTrace(QStringLiteral("Refused a connection from peer port %1: uid %2 already has %3 connections")
                        .arg(info.peerPort)
                        .arg(info.peerUid ? QString::number(*info.peerUid) : QStringLiteral("unknown"))
                        .arg(open));
        newSocket->abort();
        newSocket->deleteLater();
        return;
    }
    ++open;
    conn->ref = std::make_shared<const TCPConnection>(info);
    conn->socket = newSocket;
    daemonTrace(QString::asprintf("Accepted new socket with port %hu", info.localPort));
    daemonTrace(info.peerUid ? QStringLiteral("Connection %1 from peer port %2 belongs to uid %3")
                                   .arg(info.id)
                                   .arg(info.peerPort)
                                   .arg(*info.peerUid)
                             : QStringLiteral("Connection %1 from peer port %2: owner unknown, it cannot identify")
                                   .arg(info.id)
                                   .arg(info.peerPort));
    mTCP.connectedSockets.insert(info.id, conn);
    mTCP.connectionBySocket.insert(newSocket, conn);
    connect(newSocket, &QTcpSocket::readyRead, this, [this, newSocket] { socketdidReadData(newSocket); });
    connect(newSocket, &QTcpSocket::disconnected, this, [this, newSocket] { socketDidDisconnectwithError(newSocket); });
    if (newSocket->bytesAvailable() > 0) socketdidReadData(newSocket);
}

void CaldrixDaemonController::socketdidReadData(QTcpSocket* socket) {
    const std::shared_ptr<Connection> conn = mTCP.connectionBySocket.value(socket);
    if (!conn) return;
    if (!mTCP.acceptingRequests) {
        socket->readAll();  // shutting down: nothing more is acted on
        return;
    }
    conn->decoder.feed(socket->readAll());
    int completed = 0;
    // Frames are handled one after another, each completely before the next.
    while (conn->socket) {
        std::optional<QByteArray> body = conn->decoder.next();
        if (!body) break;
        ++completed;
        cx::MessageError error = cx::MessageError::None;
        std::optional<cx::ParsedMessage> parsed = cx::parseMessage(*body, &error);
        if (!parsed) {
            daemonTrace(QStringLiteral("Dropped a frame of %1 bytes on connection %2: %3")
                            .arg(body->size())
                            .arg(conn->ref->id)
                            .arg(cx::describe(error)));
            continue;
        }
        didReceiveIPCMessage(IPCMessage{parsed->type, parsed->data, parsed->object, conn->ref});
    }
    if (conn->decoder.failed() && conn->socket) {
        daemonTrace(QStringLiteral("Closing connection %1: announced frame length %2 is over the limit of %3 bytes")
                        .arg(conn->ref->id)
                        .arg(conn->decoder.rejectedLength())
                        .arg(conn->decoder.maxLength()));
        conn->socket->abort();
        return;
    }
    if (conn->socket) watchUnfinishedFrame(conn, completed > 0);
}

void CaldrixDaemonController::watchUnfinishedFrame(const std::shared_ptr<Connection>& conn, bool progressed) {
    if (conn->decoder.pending() == 0) {
        if (conn->frameDeadline) conn->frameDeadline->stop();
        return;
    }
    // Started when a frame begins and again each time one was completed, not
    // on every byte: a peer trickling one frame cannot keep it open forever.
    if (conn->frameDeadline && conn->frameDeadline->isActive() && !progressed) return;
    if (!conn->frameDeadline) {
        conn->frameDeadline = new QTimer(conn->socket);
        conn->frameDeadline->setSingleShot(true);
        QTcpSocket* socket = conn->socket;
        connect(conn->frameDeadline, &QTimer::timeout, this, [this, socket] {
            const std::shared_ptr<Connection> c = mTCP.connectionBySocket.value(socket);
            if (!c || !c->socket || c->decoder.pending() == 0) return;
            daemonTrace(QStringLiteral("Closing connection %1: a frame stayed unfinished for %2 ms (%3 bytes held)")
                            .arg(c->ref->id)
                            .arg(cx::core::TCPServerState::kUnfinishedFrameDeadlineMs)
                            .arg(c->decoder.pending()));
            c->socket->abort();
        });
    }
    conn->frameDeadline->start(
        int(cx::platform::Clock::instance().scaledMs(cx::core::TCPServerState::kUnfinishedFrameDeadlineMs)));
}

void CaldrixDaemonController::socketDidDisconnectwithError(QTcpSocket* socket) {
    if (const std::shared_ptr<Connection> conn = mTCP.connectionBySocket.take(socket)) {
        mTCP.connectedSockets.remove(conn->ref->id);
        const uid_t owner = conn->ref->peerUid.value_or(cx::core::TCPServerState::kUnknownOwner);
        if (--mTCP.connectionsPerUid[owner] <= 0) mTCP.connectionsPerUid.remove(owner);
        conn->socket = nullptr;
        conn->frameDeadline = nullptr;  // a child of the socket
        // The registry keeps its entries; frames written to them are dropped.
        daemonTrace(QString::asprintf("Removed socket with port %hu", conn->ref->localPort));
    }
    socket->deleteLater();
}

std::shared_ptr<Connection> CaldrixDaemonController::connectionFor(quint64 id) const {
    return mTCP.connectedSockets.value(id);
}

ClientRole CaldrixDaemonController::roleOfConnection(quint64 connectionId, QString* profile) const {
    auto c = connectionFor(connectionId);
    if (!c) return ClientRole::Unidentified;
    if (profile) *profile = c->profile;
    return c->role;
}

// ---- writing ----

void CaldrixDaemonController::writeFrame(const QList<TCPConnectionRef>& targets, const QByteArray& frame, int) {
    if (targets.isEmpty()) return;
    if (QThread::currentThread() == thread()) {
        writeFramesNow(targets, frame);
        return;
    }
    // Sockets belong to the main thread; one queued call per frame keeps each
    // frame whole and each thread's frames in order.
    QMetaObject::invokeMethod(this, [this, targets, frame] { writeFramesNow(targets, frame); }, Qt::QueuedConnection);
}

void CaldrixDaemonController::writeFramesNow(const QList<TCPConnectionRef>& targets, const QByteArray& frame) {
    for (const auto& t : targets) {
        if (!t) continue;
        auto conn = connectionFor(t->id);
        if (!conn || !conn->socket) continue;  // closed connections: dropped
        QTcpSocket* socket = conn->socket;
        socket->write(frame);
        const qint64 queued = socket->bytesToWrite();
        if (queued <= cx::core::TCPServerState::kMaxQueuedBytesPerConnection) continue;
        daemonTrace(QStringLiteral("Closing connection %1: %2 bytes wait unwritten, over the limit of %3; the client "
                                   "does not read")
                        .arg(conn->ref->id)
                        .arg(queued)
                        .arg(cx::core::TCPServerState::kMaxQueuedBytesPerConnection));
        // abort() drops the queue at once; the disconnect callback forgets the socket.
        socket->abort();
        if (mTCP.connectionBySocket.contains(socket)) socketDidDisconnectwithError(socket);
    }
}

void CaldrixDaemonController::sendDatatagtoProfile(const QJsonObject& message, int tag,
                                                   const std::optional<QString>& profile) {
    mUserDS->sendDatatagtoProfile(message, tag, profile);
}

void CaldrixDaemonController::sendDatatagtoProfileforUser(const QJsonObject& message, int tag,
                                                          const std::optional<QString>& profile, const QString& user) {
    mUserDS->sendDatatagtoProfileforUser(message, tag, profile, user);
}

void CaldrixDaemonController::sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(
    const QJsonObject& message, int tag, const std::optional<QString>& profile, const QString& user) {
    if (!profile) {
        mUserDS->sendDatatagtoProfileforUser(message, tag, std::nullopt, user);
        return;
    }
    const QString recorded = mUserDS->userLoggedInProfile(*profile);
    if (recorded.isNull() || recorded != user) return;
    if (auto s = mUserDS->socketOnProfile(*profile)) writeFrame({s}, cx::encodeFrame(message), tag);
}

// ---- dispatch ----

int CaldrixDaemonController::messageEnum(const QJsonValue& type) const { return cx::msg::codeForName(type); }

void CaldrixDaemonController::didReceiveIPCMessage(const IPCMessage& message) {
    const int code = messageEnum(message.type);
    switch (code) {
    case cx::msg::PingMessage: handlePingMessage(message); return;
    case cx::msg::PingFromMonitor: handlePingFromMonitor(message); return;
    case 0:
        daemonTrace(QStringLiteral("Message of type \"%1\" on connection %2 has no action")
                        .arg(message.type)
                        .arg(message.connection ? message.connection->id : 0));
        return;
    default:
        if (!mayAct(message, code)) return;
        dispatchReceived(message, code);
        return;
    }
}

bool CaldrixDaemonController::mayIdentify(const IPCMessage& message, const QString& profile, const QString& user) {
    QString reason;
    const auto& uid = message.connection ? message.connection->peerUid : std::optional<uid_t>();
    if (!cx::isSafePathComponent(profile)) {
        reason = QStringLiteral("the profile name is not a valid user name");
    } else if (!user.isEmpty() && !cx::isSafePathComponent(user)) {
        reason = QStringLiteral("the account user name is not valid");
    } else if (!uid) {
        reason = QStringLiteral("the owner of the connection is unknown");
    } else if (*uid != 0) {
        const auto rec = cx::platform::UserDatabase::byName(profile);
        if (!rec) reason = QStringLiteral("no local user of that name");
        else if (rec->uid != *uid) reason = QStringLiteral("the connection belongs to uid %1").arg(*uid);
    }
    if (reason.isEmpty()) return true;
    daemonTrace(QStringLiteral("Refused %1 for profile \"%2\" (user \"%3\") on connection %4: %5")
                    .arg(message.type, profile, user)
                    .arg(message.connection ? message.connection->id : 0)
                    .arg(reason));
    return false;
}

void CaldrixDaemonController::sendResetProfileUserToMonitors() {
    QJsonObject msg{{cx::msg::key::type, cx::msg::name::ResetProfileUser},
                    {cx::msg::key::data, QJsonObject::fromVariantMap(mUserDS->getProfileUserDetails())}};
    sendDatatagtoProfile(msg, cx::msg::kResetProfileUserTag, std::nullopt);
}

void CaldrixDaemonController::handlePingMessage(const IPCMessage& message) {
    const QJsonObject data = message.data.toObject();
    const QString user = data.value(cx::msg::key::caldrixUserName).toString();
    const QString profile = data.value(cx::msg::key::profileName).toString();
    if (!mayIdentify(message, profile, user)) return;

    sendDatatagtoProfile(QJsonObject{{cx::msg::key::type, cx::msg::name::PingMessage}, {cx::msg::key::data, ""}},
                         cx::msg::PingMessage, std::nullopt);
    daemonTrace(QStringLiteral("PingMessage Received Registering Client For User : %1 Profile : %2").arg(user, profile));
    mUserDS->addEntryForUseratProfilewithSocetIDifClient(user, profile, message.connection, true);
    if (auto c = connectionFor(message.connection->id)) {
        c->role = ClientRole::Application;
        c->profile = profile;
        c->decoder.setMaxLength(cx::kMaxFrameLength);  // a known peer may send large frames
    }
    // The console user's application folder: its owner writes, others read.
    const QString appFolder = pathForApplicationFile(3);
    // Changed through a descriptor opened without following links: the folder
    // sits in a home whose owner could swap a link in after any check by path.
    if (const int fd = appFolder.isEmpty() ? -1 : cx::platform::openFolderNoFollow(appFolder); fd >= 0) {
        ::fchmod(fd, 0755);
        ::close(fd);
    }
    UserpauseState(user);
    UserRetryState(user);
    sendProgressForOngoingCoreOperationToUserforPorfiletoConnectedBrowser(user, profile, false);
    if (mIsRunning() && !mSchedule.mISCDPBackupRunning) sendScheduledJobStateToMonitors();
    sendResetProfileUserToMonitors();
    if (mUserDS->isDedupServerForUserName(user)) dedupScanningState(user, profile, false);
    sendUpdateLockDetails(user);
}

void CaldrixDaemonController::handlePingFromMonitor(const IPCMessage& message) {
    const QJsonObject data = message.data.toObject();
    const QString user = data.value(cx::msg::key::caldrixUserName).toString();
    const QString profile = data.value(cx::msg::key::profileName).toString();
    if (!mayIdentify(message, profile, user)) return;

    mUserDS->addEntryForUseratProfilewithSocetIDifClient(user, profile, message.connection, false);
    if (auto c = connectionFor(message.connection->id)) {
        c->role = ClientRole::Monitor;
        c->profile = profile;
        c->decoder.setMaxLength(cx::kMaxFrameLength);  // a known peer may send large frames
    }
    QString opType, schedUser;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        opType = mSchedule.ScheduleOpType;
        schedUser = mSchedule.CurrentSchedulerUser;
    }
    if (mIsRunning() && !mSchedule.progressStarted && !mSchedule.mISCDPBackupRunning) {
        QJsonObject start{{cx::msg::key::type, cx::msg::name::Progress},
                          {cx::msg::key::data, ""},
                          {cx::msg::key::operation, opType},
                          {cx::msg::key::State, "Start"},
                          {cx::msg::key::UserName, schedUser}};
        writeFrame({message.connection}, cx::encodeFrame(start), cx::msg::kApplicationMessageTag);
    }
    if (mSchedule.isPause)
        writeFrame({message.connection}, cx::encodeFrame(pauseStateMessage()), cx::msg::kApplicationMessageTag);
    sendResetProfileUserToMonitors();
    auto pending = mIdentification.monitorEnableDisable.find(profile);
    if (pending != mIdentification.monitorEnableDisable.end()) {
        sendDatatagtoProfile(*pending, cx::msg::ShowDesktopNotification, profile);
        mIdentification.monitorEnableDisable.erase(pending);
    }
    sendProgressForOngoingCoreOperationToUserforPorfiletoConnectedBrowser(user, profile, false);
}
