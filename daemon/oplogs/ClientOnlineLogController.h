#pragma once
// Session files of one operation and their upload to the account's log folder:
// the operation session file (text lines), the daily session file (the day's
// records), the staging folder and the upload list, failed uploads kept for
// the next time. The upload runs on a thread of its own.
//
// Where things live: "<root user folder>/SessionUpload/Int" holds operation
// session files and belongs to the profile user (the application writes there
// too; the daemon writes with the user's file-system identity); the upload
// folder "<root user folder>/SessionUpload/<device>" with its staging and
// failed-upload folders is the daemon's own (root, 0700), so nothing a user
// plants can be read by the upload run.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace cx::oplogs {

struct BackupSummary;

struct SessionUploadRequest {
    QString listFile, serverPath, sourceFolder, errorFile;
    QString executerPath, user, password, privateKey, serverIP, newServerIP, port;
    bool isZebUser = false, isDefaultKey = false;
};
struct SessionUploadResult {
    bool ok = false;
    QString error;  // the run's error text
};
using SessionUploader = std::function<SessionUploadResult(const SessionUploadRequest&)>;
// The transfer utility's single-command upload of the list.
SessionUploadResult transferUtilityUpload(const SessionUploadRequest& request);

class ClientOnlineLogController {
public:
    static constexpr int kAttempts = 2;

    // The uploader every new controller starts with (the transfer utility's
    // single-command upload in the daemon).
    static void setDefaultUploader(SessionUploader uploader);
    // At the daemon's end: no upload starts any more, running runs are stopped and
    // their threads waited for (up to timeoutMs).
    static void stopUploads(int timeoutMs);
    // Waits until every started upload has ended; false on time-out.
    static bool waitForUploads(int timeoutMs);

    ClientOnlineLogController();
    ~ClientOnlineLogController();
    ClientOnlineLogController(const ClientOnlineLogController&) = delete;
    ClientOnlineLogController& operator=(const ClientOnlineLogController&) = delete;
    void setUploader(SessionUploader uploader) { uploader_ = std::move(uploader); }

    int AppendOperationMessage(const QString& text);
    // Appends the record text to the day's session file, stages and starts the upload.
    int AppendMessageSessionUploadPathServerPath(const QString& record, const QString& folder, const QString& serverPath);
    QString SessionFile(const QString& folder);
    void removeSuccessFileEntries(const QStringList& paths);
    static bool shouldConsiderFailedUpload(const QString& errorString);
    // The backup summary to the web account, sent on a thread of its own (counted
    // with the uploads); true at once, false when the daemon is ending.
    bool sendDashboardInfoforUser(const QString& user, const QString& password, qint64 deviceType, const QString& status,
                                  const QString& backupType, const QString& quota, const QString& date,
                                  const QString& deviceName, qint64 fileCount, qint64 successCount, qint64 failureCount,
                                  qint64 existingCount);
    // Tests: where summaries go instead of the web account (null: sent).
    using SummarySender = std::function<void(const BackupSummary&)>;
    static void setSummarySender(SummarySender sender);

    QString OperationSessionFile() const { return mOperationSessionFile; }
    void SetSessionPath(const QString& p) { mSessionPath = p; }
    QString SessionPath() const { return mSessionPath; }
    void setProfileName(const QString& p) { profileName = p; }
    void setIsCDP(bool v) { isCDP = v; }
    void setSingleSessionFilePerDay(bool v) { mSingleSessionLog = v; }
    void setCdpcompllog(const QString& t) { cdpcompllog = t; }
    void setMpcName(const QString& n) { mpcName = n; }
    void SetUserName(const QString& u) { mUserName = u; }
    void SetPassword(const QString& p) { mPassword = p; }
    void SetPrivateKeyPath(const QString& p) { mPrivateKeyPath = p; }
    void SetServerIP(const QString& s) { mServerIP = s; }
    void setNewServerIP(const QString& s) { serverIP = s; }
    void SetPort(const QString& p) { mPort = p; }
    void SetExecuterPath(const QString& p) { mExecuterPath = p; }
    void SetZebUser(bool) { mIsZebuser = true; }  // always true, whatever the caller passes
    void SetDefaultKeyFlag(bool v) { mIsDefaultKey = v; }
    void setOperationStartTime(const QString& t) { mOperationStartTime = t; }
    void setOperationStatus(const QString& s) { mOperationStatus = s; }
    QString operationStatus() const { return mOperationStatus; }

private:
    bool ensureSessionFolder();
    static constexpr qsizetype kPendingLimit = 51199;
    std::optional<QByteArray> readSessionFile();
    bool writeSessionFile(const QByteArray& bytes, bool replace, bool now = false);
    bool flushPending();
    QByteArray pending_;  // lines not yet written
    void closeSessionFile();
    int intFd_ = -1;   // the session folder, opened without following links
    int fileFd_ = -1;  // the operation session file while lines go into it
    SessionUploader uploader_;
    QString mSessionPath, mOperationSessionFile, mUserName, mPassword, mServerIP, serverIP, mPort, mExecuterPath;
    QString mPrivateKeyPath, mOperationStartTime, mOperationStatus, profileName, cdpcompllog, mpcName;
    bool mIsZebuser = false, mIsDefaultKey = false, mSingleSessionLog = false, isCDP = false;
};

}  // namespace cx::oplogs
