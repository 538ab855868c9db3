#pragma once
// What the user is told when an operation ends: the status word and code, the
// reason text, the file-count lines, the notes and the error text. Pure: the
// logs controller gathers the inputs, this decides.
#include <QString>
#include <QVariantMap>
#include <functional>

#include "daemon/operations/CaldrixCoreOperationProgress.h"

namespace cx::oplogs {

using Translate = std::function<QString(const QString& english)>;

struct CompletionInputs {
    int completionCode = 0;  // 0 finished, 2 did not run, 3 stopped, 5 skipped
    int operationType = 0, detailedType = 0, startType = 0, serverType = 0;
    int currentState = 0, cancellationType = 0;
    bool rtoEnabled = false;
    QVariantMap extraData;
    CaldrixCoreOperationStatsModel stats;
    bool hasError = false;
    QString errorDescription, abortDescription;
    qint64 errorCode = 0;
    int failureType = 0;
    bool notifySpecialFailureState = false, shouldIgnoreFilePermission = false;
    int failureThreshold = 5, specialThreshold = 5;  // percent
    QString detailName;     // "Online backup", ...
    QString typeName;       // "Backup", "Restore", ""
    QString verb;           // "backed up", "Restored", ""
    QString locationKind;   // "account", "device", "restore location", ""
    QString cutOffTime;
    QString applicationExecName, daemonExecName, helpPageAddress, applicationName;
};

struct CompletionOutcome {
    long statusCode = 0;
    QString status = QStringLiteral("In Progress");
    QString finalStatusStr, fileCountInfoStr, fileCountInfoEnglish, opExtraData, errorStr;
    quint64 failedCount = 0;  // after the ejected-disk correction
    QStringList trace;        // lines for the interactive trace
};

// Reason of a stop by cancellation type (translated).
QString reasonForCancel(const CompletionInputs& in, const Translate& tr);
bool shouldShowEmptyStatus(const QVariantMap& extraData);
// Status decision, then file counts, notes and error text, in that order.
CompletionOutcome decideCompletion(const CompletionInputs& in, const Translate& tr);

}  // namespace cx::oplogs
