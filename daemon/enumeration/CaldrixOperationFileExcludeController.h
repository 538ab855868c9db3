#pragma once
// The exclusion controller of one operation, size calculation or
// continuous-protection session: the rules of ExclusionRules plus the
// buffered session-log lines of excluded items and the change-event test.
#include "daemon/enumeration/ExclusionRules.h"

#include <QStringList>

class CaldrixOperationFileExcludeController {
public:
    static constexpr int kExcludeInfoBatch = 100;

    CaldrixOperationFileExcludeController() : rules_(cx::enumeration::ExclusionRules::Variant::Controller) {}
    ~CaldrixOperationFileExcludeController() { printRemainingExcludeInfo(); }

    void setUserName(const QString& u) { rules_.setUserName(u); }
    void setProfileName(const QString& p) { rules_.setProfileName(p); }
    void setOperationType(int t) { rules_.setOperationType(t); }
    void setOperationStartType(int t) { rules_.setOperationStartType(t); }
    void initializeExcludeDictionary() {
        rules_.initializeExcludeDictionary();
        excludeInfo_.clear();
    }

    // Excluded? Excluded items are logged in batches of 100 lines.
    bool isPathExcluded(const QString& path);
    QStringList getBackupSetAfterFiltration(const QStringList& paths);
    bool shouldConsiderForBackup(const QString& path) { return rules_.shouldConsiderForBackup(path); }
    // A changed item that continuous protection ignores.
    bool shouldExcludeFile(const QString& path) const;
    void printRemainingExcludeInfo();

    bool isICloudDrivePath() const { return rules_.isICloudDrivePath(); }
    cx::enumeration::ExclusionRules& rules() { return rules_; }
    QStringList excludeInfo() const { return excludeInfo_; }

private:
    cx::enumeration::ExclusionRules rules_;
    QStringList excludeInfo_;
};
