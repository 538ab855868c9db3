#include "standins/maker-server/MakerServer.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include "standins/maker-server/SelfSignedCertificate.h"

namespace cx::standins {

QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

MakerServer::MakerServer(QObject* parent) : QObject(parent) {
    server_.route("/accountUpgrade", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
        record(request);
        QMutexLocker lock(&mutex_);
        return QHttpServerResponse("text/plain", upgradeReply_);
    });
    server_.route("/caldrix/desktop/Auto", QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& request) {
        record(request);
        return QHttpServerResponse("text/html", QByteArray("<html><body>upgrade</body></html>"));
    });
}

MakerServer::~MakerServer() = default;

bool MakerServer::start() {
    const auto cert = SelfSignedCertificate::generate();
    if (!cert) return false;
    certificate_ = cert->certificate;
    server_.sslSetup(cert->certificate, cert->privateKey);
    port_ = server_.listen(QHostAddress::LocalHost, 0);
    return port_ != 0;
}

QString MakerServer::baseUrl() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port_);
}

void MakerServer::setUpgradeReply(const QByteArray& reply) {
    QMutexLocker lock(&mutex_);
    upgradeReply_ = reply;
}

QList<RecordedRequest> MakerServer::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

void MakerServer::record(const QHttpServerRequest& request) {
    RecordedRequest r;
    static const char* names[] = {"GET", "PUT", "DELETE", "POST", "HEAD", "OPTIONS", "PATCH", "CONNECT", "TRACE"};
    const int m = static_cast<int>(request.method());
    for (int i = 0; i < 9; ++i)
        if (m == (1 << i)) r.method = QString::fromLatin1(names[i]);
    r.path = request.url().path();
    r.query = request.url().query(QUrl::FullyEncoded);
    r.headers = request.headers();
    r.body = request.body();
    QMutexLocker lock(&mutex_);
    requests_.append(r);
    if (!recordFile_.isEmpty()) {
        QJsonObject o{{"method", r.method}, {"path", r.path}, {"query", r.query},
                      {"body", QString::fromUtf8(r.body)}};
        QJsonObject h;
        for (const auto& p : r.headers) h.insert(QString::fromLatin1(p.first), QString::fromLatin1(p.second));
        o.insert("headers", h);
        QFile f(recordFile_);
        if (f.open(QIODevice::Append)) f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n");
    }
}

}  // namespace cx::standins
