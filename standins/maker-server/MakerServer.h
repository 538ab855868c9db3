#pragma once
// The maker's web services as the daemon calls them, on 127.0.0.1 over TLS
// with a server certificate signed by a throwaway root (certificate(): what
// clients trust and pin). Endpoints:
//   POST /accountUpgrade          -> the configured reply (default "SUCCESS:<token>\n")
//   GET  /caldrix/desktop/Auto    -> 200, the upgrade page
//   POST /cgi-bin/v1/user-details.cgi -> XML of the fixture account, or FAILURE
//   POST /cgi-bin/caldrix_backup_summary.cgi, /cgi-bin/Notify_email_caldrix,
//        /cgi-bin/Notify_email (the older path's reports) -> "OK"
//   GET  /caldrix/app/getAppVersionAndSetup -> {"version", "setupname"}
//   POST /                        -> the certificate check (status configurable)
//   any  /status/<code>           -> that status with the body "status <code>"
//   GET  /push                    -> the older jobs' status push: the configured reply (default "OK")
// and the remote-management side (RemoteManagementStandIn.h).
// failNext(path, n) answers the next n requests of a path with 500. Every
// request is recorded (method, path, query, headers, body, decoded form).
#include <QByteArray>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QList>
#include <QMap>
#include <functional>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <memory>

namespace cx::standins {

class RemoteManagementStandIn;

struct RecordedRequest {
    QString method;
    QString path;
    QString query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QMap<QString, QString> form;  // body decoded as application/x-www-form-urlencoded
    QByteArray header(const QByteArray& name) const;
};

// Decodes a form body ("+" is a blank, %XX a byte, UTF-8 text).
QMap<QString, QString> decodeForm(const QByteArray& body);

// A fixture account of the user-details script.
struct FixtureAccount {
    QString password;
    QMap<QString, QString> attributes;  // accstat, block_flag, quota, ... (message="SUCCESS" added)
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

    // Before start(): the server certificate's subjectAltName text, and a CA
    // whose client certificates the server then demands.
    void setServerNames(const QByteArray& altNames) { serverNames_ = altNames; }
    void setClientCertificateAuthority(const QSslCertificate& ca) { clientCa_ = ca; }
    QSslCertificate serverCertificate() const { return serverCertificate_; }

    void setUpgradeReply(const QByteArray& reply);
    void addAccount(const QString& user, const FixtureAccount& account);
    // Replaces the user-details reply whatever the request (null: fixtures answer).
    void setUserDetailsRawReply(const QByteArray& reply);
    void setVersionReply(const QByteArray& json);
    // The reply of GET /push ("" answers with an empty body).
    void setPushReply(const QByteArray& reply);
    void setCertificateCheckStatus(int status);
    void failNext(const QString& path, int count);
    // Each request of the path is answered only after ms (the stand-in's thread waits).
    void setDelay(const QString& path, int ms);
    int requestCount(const QString& path) const;
    QList<RecordedRequest> requests() const;
    // Each request is also appended to this file as one JSON line (the program).
    void setRecordFile(const QString& path) { recordFile_ = path; }
    // The remote-management endpoints and websockets on the same port.
    RemoteManagementStandIn& remote() { return *remote_; }

private:
    void record(const QHttpServerRequest& request);
    QHttpServer server_;
    QHttpServerResponse failureOr(const QString& path, const std::function<QHttpServerResponse()>& answer);
    QSslCertificate certificate_, serverCertificate_, clientCa_;
    QByteArray serverNames_ = "DNS:localhost,IP:127.0.0.1";
    QMap<QString, FixtureAccount> accounts_;
    QByteArray userDetailsRaw_;
    QByteArray versionReply_ = R"({"version":"6.7.10","setupname":"Caldrix-6.7.10.deb"})";
    int certificateCheckStatus_ = 200;
    QMap<QString, int> failures_;
    QMap<QString, int> delays_;
    quint16 port_ = 0;
    mutable QMutex mutex_;
    QByteArray upgradeReply_ = "SUCCESS:standin-token\n";
    QByteArray pushReply_ = "OK";
    QList<RecordedRequest> requests_;
    QString recordFile_;
    std::unique_ptr<RemoteManagementStandIn> remote_;
};

}  // namespace cx::standins
