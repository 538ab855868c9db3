#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 for tests of the daemon's proxy handling:
// optional Basic authentication (each refusal is a 407 and is counted, as is
// every credential offered), and a re-signing mode that ends the client's TLS
// with a certificate of its own throwaway root (an intercepting proxy).
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <atomic>

class QSslSocket;

namespace cx::standins {

class ConnectProxy : public QTcpServer {
    Q_OBJECT
public:
    explicit ConnectProxy(QObject* parent = nullptr);
    // Before start(): demand "Proxy-Authorization: Basic b64(user:password)".
    void requireCredentials(const QString& user, const QString& password);
    void setResigning(bool on) { resign_ = on; }
    bool start();
    quint16 port() const { return serverPort(); }

    int refusals() const { return refusals_.load(); }         // 407 answers
    int offers() const { return offers_.load(); }             // requests carrying credentials
    int tunnels() const { return tunnels_.load(); }           // CONNECTs let through
    QList<QByteArray> requestHeads() const;                   // every request head received

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handle(QSslSocket* client);
    bool auth_ = false;
    QByteArray expected_;
    bool resign_ = false;
    QSslCertificate resignCert_;
    QSslKey resignKey_;
    std::atomic<int> refusals_{0}, offers_{0}, tunnels_{0};
    mutable QMutex mutex_;
    QList<QByteArray> heads_;
};

}  // namespace cx::standins
