#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "standins/maker-server/MakerServer.h"

namespace {
QByteArray send(QNetworkAccessManager& nam, QNetworkRequest request, const QByteArray& body, bool post,
                QNetworkReply::NetworkError* error) {
    QNetworkReply* reply = post ? nam.post(request, body) : nam.get(request);
    QElapsedTimer t;
    t.start();
    while (!reply->isFinished() && t.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    *error = reply->error();
    const QByteArray out = reply->readAll();
    reply->deleteLater();
    return out;
}
}  // namespace

TEST(MakerServerTest, ServesTheUpgradeEndpointOverTlsAndRecordsRequests) {
    cx::standins::MakerServer server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.serverCertificate().subjectAlternativeNames().values(QSsl::IpAddressEntry).contains("127.0.0.1"));
    server.setUpgradeReply("SUCCESS:abc\n");

    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(server.baseUrl() + "/accountUpgrade"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply::NetworkError error{};
    // Not yet trusted: the throwaway certificate is refused.
    {
        QNetworkAccessManager untrusting;
        send(untrusting, request, "a=1", true, &error);
        EXPECT_NE(error, QNetworkReply::NoError);
    }

    QSslConfiguration conf = request.sslConfiguration();
    conf.addCaCertificate(server.certificate());
    request.setSslConfiguration(conf);
    EXPECT_EQ(send(nam, request, "a=1&b=two", true, &error), "SUCCESS:abc\n");
    EXPECT_EQ(error, QNetworkReply::NoError);

    QNetworkRequest page(QUrl(server.baseUrl() + "/caldrix/desktop/Auto?token=t%20k"));
    page.setSslConfiguration(conf);
    send(nam, page, {}, false, &error);
    EXPECT_EQ(error, QNetworkReply::NoError);

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2);
    const auto& post = requests.at(requests.size() - 2);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "a=1&b=two");
    EXPECT_EQ(post.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests.last().path, "/caldrix/desktop/Auto");
    EXPECT_EQ(requests.last().query, "token=t%20k");
}
