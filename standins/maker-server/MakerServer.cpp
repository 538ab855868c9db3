#include "standins/maker-server/MakerServer.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSslConfiguration>
#include <QThread>

#include "standins/maker-server/RemoteManagementStandIn.h"
#include "standins/maker-server/SelfSignedCertificate.h"

namespace cx::standins {

QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

QMap<QString, QString> decodeForm(const QByteArray& body) {
    QMap<QString, QString> out;
    for (const QByteArray& pair : body.split('&')) {
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray k = eq < 0 ? pair : pair.left(eq), v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        k.replace('+', ' ');
        v.replace('+', ' ');
        out.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(k)),
                   QString::fromUtf8(QByteArray::fromPercentEncoding(v)));
    }
    return out;
}

namespace {
QByteArray xmlAttr(const QString& v) {
    return v.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&apos;")).toUtf8();
}
}  // namespace

MakerServer::MakerServer(QObject* parent) : QObject(parent) {
    server_.route("/cgi-bin/v1/user-details.cgi", QHttpServerRequest::Method::Post,
                  [this](const QHttpServerRequest& request) {
                      record(request);
                      return failureOr("/cgi-bin/v1/user-details.cgi", [&] {
                          QMutexLocker lock(&mutex_);
                          if (!userDetailsRaw_.isNull()) return QHttpServerResponse("text/xml", userDetailsRaw_);
                          const auto form = decodeForm(request.body());
                          const auto it = accounts_.constFind(form.value("username"));
                          QByteArray xml = "<?xml version=\"1.0\"?>\n<root><result";
                          if (it == accounts_.constEnd() || it->password != form.value("password")) {
                              xml += " message=\"FAILURE\" desc=\"username or password not found\"";
                          } else {
                              QMap<QString, QString> a = it->attributes;
                              if (!a.contains("message")) a.insert("message", "SUCCESS");
                              for (auto i = a.cbegin(); i != a.cend(); ++i)
                                  xml += ' ' + i.key().toUtf8() + "=\"" + xmlAttr(i.value()) + '"';
                          }
                          xml += "/></root>\n";
                          return QHttpServerResponse("text/xml", xml);
                      });
                  });
    for (const char* path : {"/cgi-bin/caldrix_backup_summary.cgi", "/cgi-bin/Notify_email_caldrix", "/cgi-bin/Notify_email",
                             "/cgi-bin/update_local_backup_info.cgi"}) {
        const QString p = QString::fromLatin1(path);
        server_.route(p, QHttpServerRequest::Method::Post, [this, p](const QHttpServerRequest& request) {
            record(request);
            return failureOr(p, [] { return QHttpServerResponse("text/plain", QByteArray("OK")); });
        });
    }
    server_.route("/caldrix/app/getAppVersionAndSetup", QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest& request) {
                      record(request);
                      return failureOr("/caldrix/app/getAppVersionAndSetup", [this] {
                          QMutexLocker lock(&mutex_);
                          return QHttpServerResponse("application/json", versionReply_);
                      });
                  });
    server_.route("/", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
        record(request);
        return failureOr("/", [this] {
            QMutexLocker lock(&mutex_);
            const auto code = QHttpServerResponder::StatusCode(certificateCheckStatus_);
            QHttpServerResponse r("text/plain", QByteArray("certificate check"), code);
            if (certificateCheckStatus_ / 100 == 3) r.addHeader("Location", "https://127.0.0.1/elsewhere");
            return r;
        });
    });
    server_.route("/status/<arg>", [this](int code, const QHttpServerRequest& request) {
        record(request);
        return QHttpServerResponse("text/plain", "status " + QByteArray::number(code),
                                   QHttpServerResponder::StatusCode(code));
    });
    server_.route("/push", QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& request) {
        record(request);
        return failureOr("/push", [this] {
            QMutexLocker lock(&mutex_);
            return QHttpServerResponse("text/plain", pushReply_);
        });
    });
    server_.route("/accountUpgrade", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
        record(request);
        QMutexLocker lock(&mutex_);
        return QHttpServerResponse("text/plain", upgradeReply_);
    });
    server_.route("/caldrix/desktop/Auto", QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& request) {
        record(request);
        return QHttpServerResponse("text/html", QByteArray("<html><body>upgrade</body></html>"));
    });
    remote_ = std::make_unique<RemoteManagementStandIn>(server_, [this](const QString& user, const QString& password) {
        QMutexLocker lock(&mutex_);
        const auto it = accounts_.constFind(user);
        return it != accounts_.constEnd() && it->password == password;
    });
}

MakerServer::~MakerServer() = default;

bool MakerServer::start() {
    const auto root = SelfSignedCertificate::generateRoot(QStringLiteral("Caldrix stand-in root"));
    if (!root) return false;
    const auto cert = root->issue(QStringLiteral("localhost"), serverNames_);
    if (!cert) return false;
    certificate_ = root->certificate;
    serverCertificate_ = cert->certificate;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setLocalCertificateChain({cert->certificate, root->certificate});
    ssl.setPrivateKey(cert->privateKey);
    if (!clientCa_.isNull()) {
        ssl.setCaCertificates({clientCa_});
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    } else {
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    server_.sslSetup(ssl);
    port_ = server_.listen(QHostAddress::LocalHost, 0);
    return port_ != 0;
}

QString MakerServer::baseUrl() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port_);
}

void MakerServer::setPushReply(const QByteArray& reply) {
    QMutexLocker lock(&mutex_);
    pushReply_ = reply;
}

void MakerServer::setUpgradeReply(const QByteArray& reply) {
    QMutexLocker lock(&mutex_);
    upgradeReply_ = reply;
}

void MakerServer::addAccount(const QString& user, const FixtureAccount& account) {
    QMutexLocker lock(&mutex_);
    accounts_.insert(user, account);
}

void MakerServer::setUserDetailsRawReply(const QByteArray& reply) {
    QMutexLocker lock(&mutex_);
    userDetailsRaw_ = reply;
}

void MakerServer::setVersionReply(const QByteArray& json) {
    QMutexLocker lock(&mutex_);
    versionReply_ = json;
}

void MakerServer::setCertificateCheckStatus(int status) {
    QMutexLocker lock(&mutex_);
    certificateCheckStatus_ = status;
}

void MakerServer::failNext(const QString& path, int count) {
    QMutexLocker lock(&mutex_);
    failures_.insert(path, count);
}

int MakerServer::requestCount(const QString& path) const {
    QMutexLocker lock(&mutex_);
    int n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
}

void MakerServer::setDelay(const QString& path, int ms) {
    QMutexLocker lock(&mutex_);
    delays_.insert(path, ms);
}

QHttpServerResponse MakerServer::failureOr(const QString& path, const std::function<QHttpServerResponse()>& answer) {
    int delay = 0;
    {
        QMutexLocker lock(&mutex_);
        delay = delays_.value(path);
    }
    if (delay > 0) QThread::msleep(ulong(delay));
    {
        QMutexLocker lock(&mutex_);
        int& left = failures_[path];
        if (left > 0) {
            --left;
            return QHttpServerResponse("text/plain", QByteArray("failure"),
                                       QHttpServerResponder::StatusCode::InternalServerError);
        }
    }
    return answer();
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
    r.form = decodeForm(r.body);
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
