#pragma once
// An HTTP request as its caller builds it, and what comes back; sent by the
// connection classes of the operation-log subsystem (daemon/oplogs).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

// A request as its caller builds it.
struct URLRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeoutMs = 0;  // 0: the default time-out

    void setValueForHTTPHeaderField(const QByteArray& value, const QByteArray& field);
};

struct URLResponse {
    int statusCode = 0;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
};

struct URLError {
    QString domain;  // "Network", "Auth error", "Pinning"
    int code = 0;
    QString description;
};

