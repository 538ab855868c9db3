#pragma once
// The quota pre-check of older rsync-protocol accounts: before an engine runs
// a list, the utility's size run tells how much of it must be sent, and a list
// that needs more than the free quota is cut down to what fits.
#include <QString>
#include <QStringList>

namespace cx::transfer {

// The size file of a size run in MiB; empty, "0", unreadable or not a number: 0.
double olderListSizeMiB(const QString& sizeFile);

struct OlderQuotaVerdict {
    double freeAfter = 0;   // MiB
    bool trim = false;      // the list must be cut to the free quota
    bool quotaReached = false;
};
// `freeMiB` against the list's size (the free quota rounded, halves away from zero).
OlderQuotaVerdict olderQuotaVerdict(double freeMiB, double listMiB);

// Writes the list that fits into `sourceFile`: every increment-list line, then the
// request-list files (with a leading "/") while their whole MiB fit; answers the
// quota left. Lines of both lists are separated by carriage returns.
double trimOlderListToQuota(const QString& requestList, const QString& incrementList, double freeMiB,
                            const QString& sourceFile, bool* written = nullptr);

}  // namespace cx::transfer
