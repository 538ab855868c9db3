#pragma once
// The exclusion rules of one account user on one profile, read from the
// profile's exclusion settings file ("ApplicationUserDefault"). One engine
// serves both users of the rules: the exclusion controller of the backup
// flows and size calculation, and the enumeration's own copy, whose few
// differences the variant selects (docs/enumeration.md).
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>
#include <sys/stat.h>

namespace cx::enumeration {

class ExclusionRules {
public:
    enum class Variant { Controller, Enumeration };
    explicit ExclusionRules(Variant variant) : variant_(variant) {}

    void setUserName(const QString& u) { userName_ = u; }
    void setProfileName(const QString& p) { profileName_ = p; }
    QString userName() const { return userName_; }
    QString profileName() const { return profileName_; }
    void setOperationType(int t) { operationType_ = t; }
    void setOperationStartType(int t) { operationStartType_ = t; }
    int operationType() const { return operationType_; }
    int operationStartType() const { return operationStartType_; }

    // Loading: replaces every list.
    void initializeExcludeDictionary();
    QVariantMap getExcludeInfo() const;
    QVariantMap getExcludeUserInfo() const;
    bool EnableExcludeHiddenFiles() const;
    bool hasRootStarInExcludeList() const;
    void patternReformation();
    QStringList getProfileSpecificDefaultExclude() const;

    // The list tests (YES = excluded).
    bool shouldExcludeUserFile(const QString& path) const;
    bool shouldExcludePropagatedFile(const QString& path) const;
    bool shouldExcludeProfileUserDefaultFile(const QString& path) const;
    bool shouldExcludeDefaultFile(const QString& path);
    bool shouldExcludeHiddenFile(const QString& path) const;
    bool shouldExcludeSymbolicLink(const QString& path);
    // Same, with the item's lstat already read by the caller (nullptr: read it here).
    bool shouldExcludeSymbolicLink(const QString& path, const struct stat* known);
    static bool isAlias(const QString& path);
    // A cloud placeholder stands for content kept online: only an item with
    // data but no blocks on this disk can be one, so only such an item's
    // extended attributes are asked.
    static bool mayBeCloudPlaceholder(const struct stat& st);
    // No invisible flag on this platform.
    static bool fileIsInvisible(const QString& path) { return false; }
    // YES = the path stays.
    bool shouldConsiderForBackup(const QString& path);
    bool shouldConsiderForBackup(const QString& path, const struct stat* known);

    bool allExcludeCount() const { return allExcludeCount_; }
    bool isRootStarInExcludeList() const { return isRootStarInExcludeList_; }
    bool mShouldExcludeHiddenFile() const { return mShouldExcludeHiddenFile_; }
    bool isICloudDrivePath() const { return isICloudDrivePath_; }
    QVariantMap mUserDict() const;
    QVariantMap mprofileUserDefaultDict() const;
    QVariantMap mCloudDriveDict() const { return mCloudDriveDict_; }
    QStringList mUserPartialFilenameDictEscaped() const { return partialPatterns_; }

    // "*" + text + "*", "**" -> "*", "?" -> "[?]", "\" -> "\\", "|" -> "\|", "_" -> "\_", trimmed.
    static QString escapedPattern(const QString& text);
    // Whole text against a shell wildcard, ignoring case, "*" matching "/" too.
    static bool isStringmatchesPattern(const QString& text, const QString& pattern);

private:
    struct PathList {
        QHash<QString, bool> entries;  // path -> on
        QStringList folderKeys;       // keys that are on and name an existing folder (or whose folder is on)
        bool isEmpty() const { return entries.isEmpty(); }
        void rebuildFolders();
        bool excludes(const QString& path) const;
    };
    static PathList listFrom(const QVariant& v, bool onlyOn);
    static bool matchesAny(const std::vector<QByteArray>& patterns, const QByteArray& path);
    void buildProfileDefaults(PathList* user, PathList* profileDefaults) const;
    QString excludeFilePath() const;

    Variant variant_;
    QString userName_, profileName_;
    int operationType_ = 0;
    int operationStartType_ = 0;
    bool defaultLoaded_ = false;
    bool profileDefaultsBuilt_ = false;

    PathList default_, user_, propagated_, profileDefault_;
    bool hasPropagated_ = false;
    QHash<QString, bool> partial_;
    QStringList partialPatterns_, propagatedPatterns_;
    std::vector<QByteArray> partialBytes_, propagatedBytes_;
    QVariantMap mCloudDriveDict_;
    bool mShouldExcludeHiddenFile_ = true;
    bool isRootStarInExcludeList_ = false;
    bool allExcludeCount_ = true;
    bool isICloudDrivePath_ = false;
};

}  // namespace cx::enumeration
