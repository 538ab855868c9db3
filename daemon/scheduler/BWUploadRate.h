#pragma once
// The upload-rate query before scheduled online and network-drive backups: the
// transfer utility measures the account's upload rate and the rate is kept in
// the account's "BandwidthRate" file, which the engines pass as "--bwrate=".
#include <QString>
#include <QStringList>
#include <optional>

#include "daemon/scheduler/SchedulerHost.h"

namespace cx::scheduler {

struct UploadRateInputs {
    QString utility;          // the program of the account kind
    QString passwordArgument; // "--password-file=..." (never traced)
    QString privateKeyArgument;
    QString port = QStringLiteral("443");
    QString proxyArgument = QStringLiteral("--proxy=");
    QString loginUser, serverName, serverIP;
};

// The eight options of the argument file, in order.
QStringList uploadRateOptions(const UploadRateInputs& in);
// The rate of the last upload line (11 characters or more, "trf_type"
// "upload", a non-empty "bwrate" of digits only); none when there is none.
std::optional<QString> uploadRateFromOutput(const QString& output);
// Writes the argument file as the owner (0600, removed after the run), runs
// the utility once, and stores the rate as the owner. Nothing is stored when
// the run fails or no upload line comes.
void fetchAndUpdateUploadTransferRateForUserandProfile(const QString& account, const ScheduleOwner& owner,
                                                       const UploadRateInputs& in);

}  // namespace cx::scheduler
