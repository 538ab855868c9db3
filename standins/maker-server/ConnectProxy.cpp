#include "standins/maker-server/ConnectProxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QSslConfiguration>
#include <QSslSocket>
#include <memory>

#include "standins/maker-server/SelfSignedCertificate.h"

namespace cx::standins {

ConnectProxy::ConnectProxy(QObject* parent) : QTcpServer(parent) {}

void ConnectProxy::requireCredentials(const QString& user, const QString& password) {
    auth_ = true;
    expected_ = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

bool ConnectProxy::start() {
    if (resign_) {
        const auto root = SelfSignedCertificate::generateRoot(QStringLiteral("Intercepting proxy root"));
        const auto leaf = root ? root->issue(QStringLiteral("localhost"), "DNS:localhost,IP:127.0.0.1") : std::nullopt;
        if (!leaf) return false;
        resignCert_ = leaf->certificate;
        resignKey_ = leaf->privateKey;
    }
    return listen(QHostAddress::LocalHost, 0);
}

QList<QByteArray> ConnectProxy::requestHeads() const {
    QMutexLocker lock(&mutex_);
    return heads_;
}

void ConnectProxy::incomingConnection(qintptr descriptor) {
    auto* client = new QSslSocket(this);
    if (!client->setSocketDescriptor(descriptor)) {
        delete client;
        return;
    }
    handle(client);
}

void ConnectProxy::handle(QSslSocket* client) {
    auto buffer = std::make_shared<QByteArray>();
    auto tunnelling = std::make_shared<bool>(false);
    connect(client, &QSslSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QSslSocket::readyRead, this, [this, client, buffer, tunnelling] {
        if (*tunnelling) return;
        buffer->append(client->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = buffer->left(end);
        buffer->remove(0, end + 4);
        {
            QMutexLocker lock(&mutex_);
            heads_.append(head);
        }
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        QByteArray authorization;
        for (const QByteArray& l : lines) {
            const qsizetype c = l.indexOf(':');
            if (c > 0 && l.left(c).trimmed().toLower() == "proxy-authorization") authorization = l.mid(c + 1).trimmed();
        }
        if (!authorization.isEmpty()) ++offers_;
        if (first.value(0) != "CONNECT" || first.size() < 2) {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        if (auth_ && authorization != expected_) {
            ++refusals_;
            client->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"standin\"\r\n"
                          "Content-Length: 0\r\n\r\n");
            return;  // the client may try again on this connection
        }
        const QByteArray target = first.at(1);
        const qsizetype colon = target.lastIndexOf(':');
        const QString host = QString::fromUtf8(target.left(colon));
        const quint16 port = quint16(target.mid(colon + 1).toUInt());
        ++tunnels_;
        *tunnelling = true;
        auto* upstream = new QSslSocket(client);
        if (resign_) {
            // End the client's TLS here and speak TLS to the target on our own.
            upstream->setPeerVerifyMode(QSslSocket::VerifyNone);
            connect(upstream, &QSslSocket::encrypted, client, [client] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                client->flush();
                QSslConfiguration c = client->sslConfiguration();
                client->setSslConfiguration(c);
                client->startServerEncryption();
            });
            client->setLocalCertificate(resignCert_);
            client->setPrivateKey(resignKey_);
            upstream->connectToHostEncrypted(host, port);
        } else {
            connect(upstream, &QSslSocket::connected, client, [client] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            });
            upstream->connectToHost(host, port);
        }
        disconnect(client, &QSslSocket::readyRead, this, nullptr);
        connect(client, &QSslSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QSslSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QSslSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(upstream, &QSslSocket::errorOccurred, client, [client](QAbstractSocket::SocketError) {
            client->disconnectFromHost();
        });
    });
}

}  // namespace cx::standins
