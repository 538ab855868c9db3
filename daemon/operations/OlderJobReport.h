#pragma once
// What an older job's controller hands the end-of-job services once the job
// ended: the session-upload record and its upload, the file-count summary, the
// dashboard summary and the remote status push (built above this library).
#include <QString>

namespace cx::operations {

struct OlderJobReport {
    QString user, profile;
    QString status;          // "Success", "Success*", "Failure", "Cancelled" or "--"
    QString opType;          // "Backup" or "Local Backup"
    QString computerFolder;  // the job's computer folder (mpcName)
    QString startTime;       // "MM-dd-yyyy HH:mm:ss"
    QString sessionFile;     // the session log
    qint64 considered = 0, present = 0, succeeded = 0, failed = 0;
    quint64 bytes = 0;
    bool storageAccount = true;
    bool overQuota = false;  // only the operation type goes into the record
    int userType = 0;
    // Upload and summary credentials; never logged.
    QString password, encodedPassword, privateKey;
    QString serverName, serverIP, port, executable;
    int pushStatus = -1;  // 0 success, 1 failure, 2 cancelled; -1: no push
};

}  // namespace cx::operations
