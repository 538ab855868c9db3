#pragma once
// The end-of-job services of the older path's jobs: the session-upload record
// appended to the day's upload file and uploaded to the account's log folder,
// "BackupTime.txt" and "FileCountInfo.plist" beside it, the dashboard summary of
// an online backup, and the remote status push.
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "daemon/oplogs/RemoteStatusPush.h"
#include "daemon/operations/OlderJobReport.h"

namespace cx::oplogs {

// The upload folder's device name: the computer folder without a leading "/" and a trailing "_MAC".
QString olderUploadFolderName(const QString& computerFolder);
// "<record><DateTime>..</DateTime><uname/><status/><content><![CDATA[..]]></content><optype/><lpath/>..</record>".
QString olderSessionUploadRecord(const cx::operations::OlderJobReport& r, const QString& appVersion, const QDateTime& now);
// The file-count summary ("FileCount", "SuccessCount", "AlreadyPresent", "FailureCount", "totalSize").
QVariantMap olderFileCountInfo(const cx::operations::OlderJobReport& r);
// "S", "F" or "C".
QString olderDashboardStatusLetter(const QString& status);

// The account's seven-day failure record gets "BackupSuccessTime" after a
// successful online backup ("Success" only). A missing record is made; one
// that cannot be read is left as it is (false).
bool recordOlderBackupSuccessTime(const cx::operations::OlderJobReport& r, const QString& recordPath, const QDateTime& now);

using StatusChannelLookup = std::function<std::optional<StatusPushChannel>(const QString& profile)>;
// Does everything above for one ended job; never blocks on the network.
void reportOlderJob(const cx::operations::OlderJobReport& r, const StatusChannelLookup& channelFor);

}  // namespace cx::oplogs
