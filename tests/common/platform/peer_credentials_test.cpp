#include <gtest/gtest.h>

#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "common/platform/PeerCredentials.h"

using namespace cx::platform;

namespace {
const QByteArray kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
    "   1: 0100007F:C350 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1001        0 222 1\n"
    "   2: 0100007F:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
    "   3: 0100007F:C351 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 61002        0 444 1\n";
const QByteArray kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:A1B2 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 555 1\n";
const QHostAddress kLoop(QHostAddress::LocalHost);
}  // namespace

TEST(PeerCredentials, FindsTheOwnerOfTheClientEndInTheSocketTables) {
    const TcpEndpoint server{kLoop, 0xA1B2};
    EXPECT_EQ(findOwnerInSocketTable(kTcp, false, {kLoop, 0xC350}, server), 1001u);
    EXPECT_EQ(findOwnerInSocketTable(kTcp, false, {kLoop, 0xC351}, server), 61002u);
    // The server's own end of the same connection is a different line (uid 0).
    EXPECT_EQ(findOwnerInSocketTable(kTcp, false, server, {kLoop, 0xC350}), 0u);
    EXPECT_FALSE(findOwnerInSocketTable(kTcp, false, {kLoop, 0xC359}, server));
    EXPECT_FALSE(findOwnerInSocketTable(kTcp, false, {QHostAddress("10.0.0.1"), 0xC350}, server));
    // A dual-stack client shows up with IPv4-mapped addresses.
    EXPECT_EQ(findOwnerInSocketTable(kTcp6, true, {kLoop, 0xC352}, server), 1003u);
    EXPECT_FALSE(findOwnerInSocketTable(QByteArray(), false, {kLoop, 1}, server));
}

TEST(PeerCredentials, ALiveLoopbackConnectionBelongsToThisProcessUid) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(kLoop, 0));
    QTcpSocket client;
    client.connectToHost(kLoop, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QTcpSocket* accepted = server.nextPendingConnection();
    ASSERT_NE(accepted, nullptr);
    const auto uid = peerUidOfAcceptedConnection({accepted->localAddress(), accepted->localPort()},
                                                 {accepted->peerAddress(), accepted->peerPort()});
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::geteuid());
}
