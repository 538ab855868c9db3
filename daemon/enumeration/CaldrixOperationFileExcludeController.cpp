#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"

#include "daemon/foundation/TvLogger.h"

bool CaldrixOperationFileExcludeController::isPathExcluded(const QString& path) {
    if (rules_.allExcludeCount()) return false;
    const bool excluded = rules_.isRootStarInExcludeList() || !rules_.shouldConsiderForBackup(path);
    if (!excluded) return false;
    const int op = rules_.operationType(), start = rules_.operationStartType();
    QString line;
    if (op == 0 && start != 2 && start != 3)
        line = QString("Excluded files set from Online Backup: Profile:%1, User:%2 \n%3")
                   .arg(rules_.profileName(), rules_.userName(), path);
    else if (op == 1)
        line = QString("Excluded files set from Local Backup: Profile:%1, User:%2 \n%3")
                   .arg(rules_.profileName(), rules_.userName(), path);
    if (!line.isNull()) {
        excludeInfo_ << line;
        if (excludeInfo_.size() >= kExcludeInfoBatch) printRemainingExcludeInfo();
    }
    return true;
}

void CaldrixOperationFileExcludeController::printRemainingExcludeInfo() {
    if (excludeInfo_.isEmpty()) return;
    TvLogger::logTarvexSession(excludeInfo_.join('\n'));
    excludeInfo_.clear();
}

QStringList CaldrixOperationFileExcludeController::getBackupSetAfterFiltration(const QStringList& paths) {
    if (rules_.allExcludeCount()) return paths;
    if (rules_.isRootStarInExcludeList()) return {};
    QStringList out;
    for (const QString& p : paths)
        if (!out.contains(p) && rules_.shouldConsiderForBackup(p)) out << p;
    return out;
}

bool CaldrixOperationFileExcludeController::shouldExcludeFile(const QString& path) const {
    const QString last = path.section('/', -1);
    const bool hidden = rules_.mShouldExcludeHiddenFile();
    if (hidden && last.startsWith('.')) return true;
    if (!hidden && (last.startsWith(QLatin1String(".~")) || path.endsWith(QLatin1String(".DS_Store")) ||
                    path.endsWith(QLatin1String("..namedfork/rsrc"))))
        return true;
    if (last.contains(QLatin1String(".sb-"))) return true;
    if (path.endsWith(QLatin1String("Icon\r"))) return true;
    if (cx::enumeration::ExclusionRules::fileIsInvisible(path)) return true;
    return path.endsWith(QLatin1String("Spotlight"));
}
