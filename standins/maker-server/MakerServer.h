#pragma once
// The maker's web services as the daemon calls them, on 127.0.0.1 over TLS
// with a throwaway certificate. Endpoints:
//   POST /accountUpgrade          -> the configured reply (default "SUCCESS:<token>\n")
//   GET  /caldrix/desktop/Auto    -> 200, the upgrade page
// Every request is recorded (method, path, query, headers, body).
#include <QByteArray>
#include <QHttpServer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <memory>

namespace cx::standins {

struct RecordedRequest {
    QString method;
    QString path;
    QString query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const;
};

class MakerServer : public QObject {
    Q_OBJECT
public:
    explicit MakerServer(QObject* parent = nullptr);
    ~MakerServer() override;

    // Makes the certificate and listens on 127.0.0.1 at a port the system
    // chooses; false when either fails.
    bool start();
    quint16 port() const { return port_; }
    QSslCertificate certificate() const { return certificate_; }
    QString baseUrl() const;

    void setUpgradeReply(const QByteArray& reply);
    QList<RecordedRequest> requests() const;
    // Each request is also appended to this file as one JSON line (the program).
    void setRecordFile(const QString& path) { recordFile_ = path; }

private:
    void record(const QHttpServerRequest& request);
    QHttpServer server_;
    QSslCertificate certificate_;
    quint16 port_ = 0;
    mutable QMutex mutex_;
    QByteArray upgradeReply_ = "SUCCESS:standin-token\n";
    QList<RecordedRequest> requests_;
    QString recordFile_;
};

}  // namespace cx::standins
