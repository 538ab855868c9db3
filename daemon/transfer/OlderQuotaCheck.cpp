#include "daemon/transfer/OlderQuotaCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "common/platform/AtomicFile.h"

namespace cx::transfer {

namespace {
QStringList crLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QString& l : QString::fromUtf8(f.readAll()).split(u'\r'))
        if (!l.isEmpty() && l != QLatin1String(" ")) out << l;
    return out;
}
}  // namespace

double olderListSizeMiB(const QString& sizeFile) {
    QFile f(sizeFile);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const qulonglong bytes = QString::fromUtf8(f.readAll()).trimmed().toULongLong(&ok);
    return ok ? double(bytes) / 1048576.0 : 0;
}

OlderQuotaVerdict olderQuotaVerdict(double freeMiB, double listMiB) {
    const double rounded = std::round(freeMiB);
    OlderQuotaVerdict v;
    if (listMiB < rounded) {
        v.freeAfter = freeMiB - listMiB;
    } else if (listMiB > rounded) {
        v.freeAfter = freeMiB;
        v.trim = true;
        v.quotaReached = true;
    } else {
        v.freeAfter = freeMiB - listMiB;
        v.quotaReached = true;
    }
    return v;
}

double trimOlderListToQuota(const QString& requestList, const QString& incrementList, double freeMiB,
                            const QString& sourceFile, bool* written) {
    QStringList kept = crLines(incrementList);
    for (QString line : crLines(requestList)) {
        if (!line.startsWith(u'/')) line.prepend(u'/');
        const QFileInfo fi(QDir::cleanPath(line));
        if (!fi.exists()) continue;
        const double mib = std::floor(double(fi.size()) / 1048576.0);
        if (freeMiB - mib < 0) continue;
        freeMiB -= mib;
        kept << line;
    }
    const bool ok = cx::platform::writeFileAtomically(sourceFile, kept.join(u'\n').toUtf8(), 0600);
    if (written) *written = ok;
    return freeMiB;
}

}  // namespace cx::transfer
