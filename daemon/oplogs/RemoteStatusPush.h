#pragma once
// The older jobs' last-status push to the remote-management server: one GET of
// "/push" over TLS with the channel name, the status item and the channel's
// server time. A push that fails or gets an empty reply leaves its item in the
// account's "LastBackupStatus" file for a later push.
#include <QString>
#include <QUrl>
#include <functional>

namespace cx::oplogs {

// What the profile's remote-management channel knows of its server.
struct StatusPushChannel {
    QString server;      // host, or host:port (443 when none)
    QString macId;
    QString serverTime;  // as the channel stores it (transport-encoded)
};

// "<item inprogress=\"0\" status=\"S\" time=\"T\"/>" with T the decoded server time.
QString statusPushContent(int status, const StatusPushChannel& channel);
QUrl statusPushUrl(const StatusPushChannel& channel, const QString& user, const QString& profile, int status);

// Removes `lastStatusFile`, then sends the push without waiting. `done` (may be
// empty) runs on a worker thread once it ended: true when the server answered
// something; otherwise the content was written to `lastStatusFile`.
void pushBackupStatus(const StatusPushChannel& channel, const QString& user, const QString& profile, int status,
                      const QString& lastStatusFile, std::function<void(bool)> done = {});

}  // namespace cx::oplogs
