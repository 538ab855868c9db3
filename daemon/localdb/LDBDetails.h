#pragma once
// The per-account local-database details file ("LDBDetailsFilePath") and the
// traces a cleaning run leaves: the upload record, the day-file record
// (optype 10) and where they go.
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <functional>

#include "common/ActivityLog.h"

namespace cx::localdb {

// A key's value for the account (invalid when the file or key is missing);
// "Password" comes from the credential store, scrambled, never from the file.
QVariant ldbDetailForKey(const QString& account, const QString& key);
// Sets (invalid value: removes) a key; a missing file is not created.
void setLDBDetailforKey(const QString& account, const QVariant& value, const QString& key);

// What a finished cleaning run reports.
struct CleaningRun {
    QString account;          // guserName
    QString status;           // "Success" or anything else
    QString applicationVersion;  // "<ApplicationName> Version: <version>"
    QString computerName;
    QString machineFolder;    // multiple-machine folder, "" for the computer's own
    QString startTime;        // "MM-dd-yyyy HH:mm:ss", "" when unknown
    QDateTime endTime;
    QString sessionFile;      // operation session file ("" -> "No File")
    QString sessionLogPath;   // the cleaning session log
    int filesDeleted = 0, filesInSync = 0;
};

// The upload record ("<record><DateTime>...</record>        \n").
QString cleaningUploadRecord(const CleaningRun& run);
// The day-file record of the run: the upload record's elements with optype 10
// and the day files' date, then the counts, log file, log name and duration.
cx::activitylog::Record cleaningDayFileRecord(const CleaningRun& run, const QString& dayFileName);
// "<session logs folder>/LOGXML/MM-dd-yyyy.xml" of the end time.
QString absoluteLogXmlFilePath(const QString& sessionLogsFolder, const QDateTime& when);
// "/backup_restore_logs_do_not_delete/<folder>" ("_MAC" cut off).
QString cleaningServerFolder(const QString& machineFolder);

// The session-log upload of the operation logs (installed by the daemon); unset: traced only.
using CleaningUpload = std::function<void(const CleaningRun& run, const QString& record, const QString& localFolder,
                                          const QString& serverFolder)>;
void setCleaningUpload(CleaningUpload upload);
// Appends the day-file record through the common day-file writer and hands
// the upload record to the upload. False when the day file was not written.
bool sessionLogsUploadWithOperationsDetails(const CleaningRun& run, const QString& sessionLogsFolder,
                                            const QString& uploadFolder);

}  // namespace cx::localdb
