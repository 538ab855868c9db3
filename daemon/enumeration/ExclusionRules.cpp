#include "daemon/enumeration/ExclusionRules.h"

#include "common/LinuxLocations.h"
#include "common/SafeNames.h"
#include "daemon/enumeration/CloudDriveHelper.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace cx::enumeration {
namespace {

bool isOn(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString().toLongLong() != 0 || v.toString() == "true" || v.toString() == "YES";
    return v.toBool();
}

bool hasXattr(const QByteArray& path, const char* name) {
    return ::lgetxattr(path.constData(), name, nullptr, 0) >= 0;
}

QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0) return QStringLiteral("/");
    return path.left(slash);
}

bool isInside(const QString& path, const QString& folder) {
    if (folder == QLatin1String("/")) return path.startsWith('/') && path.size() > 1;
    return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == '/';
}

}  // namespace

// ------------------------------------------------------------------ lists

ExclusionRules::PathList ExclusionRules::listFrom(const QVariant& v, bool onlyOn) {
    PathList l;
    for (auto it = v.toMap().cbegin(); it != v.toMap().cend(); ++it) {
        const bool on = isOn(it.value());
        if (onlyOn && !on) continue;
        l.entries.insert(it.key(), on);
    }
    return l;
}

void ExclusionRules::PathList::rebuildFolders() {
    folderKeys.clear();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!it.value()) continue;
        QString f = it.key();
        if (f.size() > 1 && f.endsWith('/')) f.chop(1);
        if (!TvUtility::isDirectory(f)) {
            f = parentOf(f);
            if (!entries.value(f, false)) continue;
        }
        if (!folderKeys.contains(f)) folderKeys << f;
    }
}

bool ExclusionRules::PathList::excludes(const QString& path) const {
    if (entries.value(path, false)) return true;
    for (const QString& f : folderKeys)
        if (isInside(path, f)) return true;
    return false;
}

bool ExclusionRules::matchesAny(const std::vector<QByteArray>& patterns, const QByteArray& path) {
    for (const QByteArray& p : patterns)
        if (::fnmatch(p.constData(), path.constData(), FNM_CASEFOLD) == 0) return true;
    return false;
}

QString ExclusionRules::escapedPattern(const QString& text) {
    QString p = '*' + text + '*';
    while (p.contains(QLatin1String("**"))) p.replace(QLatin1String("**"), QLatin1String("*"));
    p.replace('?', QLatin1String("[?]"));
    p.replace('\\', QLatin1String("\\\\"));
    p.replace('|', QLatin1String("\\|"));
    p.replace('_', QLatin1String("\\_"));
    return p.trimmed();
}

bool ExclusionRules::isStringmatchesPattern(const QString& text, const QString& pattern) {
    if (text.isEmpty() || pattern.isEmpty()) return false;
    return ::fnmatch(pattern.toUtf8().constData(), text.toUtf8().constData(), FNM_CASEFOLD) == 0;
}

// ------------------------------------------------------------------ loading

QString ExclusionRules::excludeFilePath() const {
    const QString home = homeOfProfile(profileName_);
    if (home.isEmpty()) return QString();
    return filledPath("ApplicationUserDefault", {home});
}

QVariantMap ExclusionRules::getExcludeInfo() const {
    return readUserDictionary(profileName_, excludeFilePath());
}

QVariantMap ExclusionRules::getExcludeUserInfo() const {
    const QVariant v = getExcludeInfo().value(userName_);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

bool ExclusionRules::EnableExcludeHiddenFiles() const {
    const QVariantMap r = getExcludeUserInfo();
    return r.contains("enableExcludeHiddenFilesKey") ? isOn(r.value("enableExcludeHiddenFilesKey")) : true;
}

QStringList ExclusionRules::getProfileSpecificDefaultExclude() const {
    return cx::locations::profileDefaultExclusions(homeOfProfile(profileName_));
}

bool ExclusionRules::hasRootStarInExcludeList() const {
    for (const QString& k : partial_.keys())
        if (k == "/" || k == "*" || k == "*.*") return true;
    for (const QString& k : profileDefault_.entries.keys())
        if (k == "/" || k == "*" || k == "*.*") return true;
    for (const PathList* l : {&user_, &propagated_})
        for (const QString& k : l->entries.keys())
            if (k == "/" || k == "*") return true;
    return false;
}

void ExclusionRules::patternReformation() {
    partialPatterns_.clear();
    propagatedPatterns_.clear();
    partialBytes_.clear();
    propagatedBytes_.clear();
    auto add = [](const QString& key, QStringList* texts, std::vector<QByteArray>* bytes) {
        const QString p = escapedPattern(key);
        if (p.isEmpty()) return;
        *texts << p;
        // "*.*" is a root rule, never a pattern that matches.
        if (p != QLatin1String("*.*")) bytes->push_back(p.toUtf8());
    };
    for (const QString& k : partial_.keys()) add(k, &partialPatterns_, &partialBytes_);
    for (const QString& k : propagated_.entries.keys()) add(k, &propagatedPatterns_, &propagatedBytes_);
}

void ExclusionRules::buildProfileDefaults(PathList* user, PathList* profileDefaults) const {
    for (const QString& p : getProfileSpecificDefaultExclude()) profileDefaults->entries.insert(p, true);
    for (const QString& p : profileDefaults->entries.keys()) {
        if (!user->entries.contains(p)) continue;
        profileDefaults->entries.insert(p, user->entries.value(p));
        user->entries.remove(p);
    }
}

void ExclusionRules::initializeExcludeDictionary() {
    // Cloud dictionary of the profile.
    const QVariant cloud = CloudDriveHelper::readAllCloudDriveLastPathComponents(profileName_).value(profileName_);
    mCloudDriveDict_.clear();
    if (cloud.typeId() == QMetaType::QVariantMap &&
        (variant_ == Variant::Enumeration || !cloud.toMap().isEmpty()))
        mCloudDriveDict_ = cloud.toMap();

    const QVariantMap record = getExcludeUserInfo();
    default_ = listFrom(record.value("Default Exclusion"), false);
    defaultLoaded_ = true;
    user_ = listFrom(record.value("User specified Exclusion"), false);
    if (!mCloudDriveDict_.isEmpty()) {
        // An exclusion made through a cloud folder's link also covers its target, and back.
        const auto entries = user_.entries;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            if (!CloudDriveHelper::isPathUnderCloudStorageCloudDictionaryforProfile(it.key(), mCloudDriveDict_, profileName_))
                continue;
            const QString mapped = CloudDriveHelper::getPathFromCloupPathcloudDictionaryforProfile(it.key(), mCloudDriveDict_, profileName_);
            if (!mapped.isEmpty()) user_.entries.insert(mapped, it.value());
        }
    }
    hasPropagated_ = record.contains("Propagated Files Exclusion");
    propagated_ = listFrom(record.value("Propagated Files Exclusion"), false);

    if (record.contains("User Profile Default Exclusion")) {
        profileDefault_ = listFrom(record.value("User Profile Default Exclusion"), false);
    } else if (variant_ == Variant::Controller || !profileDefaultsBuilt_) {
        profileDefault_ = PathList();
        buildProfileDefaults(&user_, &profileDefault_);
        profileDefaultsBuilt_ = true;
    } else {
        // The enumeration builds its defaults once; the user's choices for those paths still move over.
        for (const QString& p : profileDefault_.entries.keys())
            if (user_.entries.contains(p)) {
                profileDefault_.entries.insert(p, user_.entries.value(p));
                user_.entries.remove(p);
            }
    }
    for (auto it = profileDefault_.entries.begin(); it != profileDefault_.entries.end();)
        it = it.value() ? std::next(it) : profileDefault_.entries.erase(it);

    partial_.clear();
    const QVariantMap partial = record.value("Partial File Exclusion").toMap();
    for (auto it = partial.cbegin(); it != partial.cend(); ++it)
        if (isOn(it.value())) partial_.insert(it.key(), true);

    patternReformation();
    mShouldExcludeHiddenFile_ =
        record.contains("enableExcludeHiddenFilesKey") ? isOn(record.value("enableExcludeHiddenFilesKey")) : true;

    for (auto it = user_.entries.begin(); it != user_.entries.end();)
        it = it.value() ? std::next(it) : user_.entries.erase(it);
    user_.rebuildFolders();
    propagated_.rebuildFolders();
    profileDefault_.rebuildFolders();
    default_.rebuildFolders();

    if (variant_ == Variant::Controller) {
        const QString interactive = filledPath("InteractiveBackupFolderPath", {userName_});
        if (!interactive.isEmpty() && cx::isSafePathComponent(userName_)) QDir().mkpath(interactive);
    }
    isRootStarInExcludeList_ = hasRootStarInExcludeList();
    allExcludeCount_ = default_.isEmpty() && user_.isEmpty() && partial_.isEmpty() && propagated_.isEmpty();
}

// ------------------------------------------------------------------ tests

bool ExclusionRules::shouldExcludeUserFile(const QString& path) const {
    if (path.isEmpty()) return false;
    if (!partialBytes_.empty() && matchesAny(partialBytes_, path.toUtf8())) return true;
    return user_.excludes(path);
}

bool ExclusionRules::shouldExcludePropagatedFile(const QString& path) const {
    if (path.isEmpty()) return false;
    if (!propagatedBytes_.empty() && matchesAny(propagatedBytes_, path.toUtf8())) return true;
    return propagated_.excludes(path);
}

bool ExclusionRules::shouldExcludeProfileUserDefaultFile(const QString& path) const {
    if (path.isEmpty()) return false;
    if (variant_ == Variant::Controller && !partialBytes_.empty() && matchesAny(partialBytes_, path.toUtf8()))
        return true;
    return profileDefault_.excludes(path);
}

bool ExclusionRules::shouldExcludeDefaultFile(const QString& path) {
    if (!defaultLoaded_) {
        default_ = listFrom(getExcludeInfo().value("Default Exclusion"), false);
        default_.rebuildFolders();
        defaultLoaded_ = true;
    }
    bool anyOn = false;
    int volumeState = -1;  // computed on first need: 0 plain path, 1 a volumes root, 2 inside one
    auto volumes = [&] {
        if (volumeState < 0)
            volumeState = cx::locations::isVolumesRootFolder(path) ? 1 : cx::locations::isUnderVolumesRoot(path) ? 2 : 0;
        return volumeState;
    };
    for (auto it = default_.entries.cbegin(); it != default_.entries.cend(); ++it) {
        if (!it.value()) continue;
        anyOn = true;
        QString key = it.key();
        if (key.size() > 1 && key.endsWith('/')) key.chop(1);
        if ((path == key || path == key + '/') && cx::locations::isVolumesRootFolder(key)) return true;
        if (!(path == key || isInside(path, key))) continue;
        // Whole path components only (a key /a/Doc does not cover /a/Documents),
        // and never what lies on other disks.
        if (volumes() == 0) return true;
    }
    // The enumeration keeps the volumes roots out as soon as any default is on.
    return variant_ == Variant::Enumeration && anyOn && volumes() == 1;
}

bool ExclusionRules::shouldExcludeHiddenFile(const QString& path) const {
    return mShouldExcludeHiddenFile_ && path.contains(QLatin1String("/."));
}

bool ExclusionRules::shouldExcludeSymbolicLink(const QString& path) { return shouldExcludeSymbolicLink(path, nullptr); }

bool ExclusionRules::shouldExcludeSymbolicLink(const QString& path, const struct stat* known) {
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (path.isEmpty()) return false;
    if (known)
        st = *known;
    else if (::lstat(p.constData(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    if (mayBeCloudPlaceholder(st) && hasXattr(p, "user.com.dropbox.placeholder")) return true;
    if (variant_ == Variant::Controller && operationType_ == 1 && hasXattr(p, "user.com.apple.icloud.itemName")) {
        isICloudDrivePath_ = true;
        TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
            QString("Excluded icloud files set form Backup:%1  User:%2").arg(path, userName_), true);
        return true;
    }
    return false;
}

bool ExclusionRules::mayBeCloudPlaceholder(const struct stat& st) { return st.st_blocks == 0 && st.st_size > 0; }

bool ExclusionRules::isAlias(const QString& path) {
    if (path.isEmpty()) return false;
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool ExclusionRules::shouldConsiderForBackup(const QString& path) { return shouldConsiderForBackup(path, nullptr); }

bool ExclusionRules::shouldConsiderForBackup(const QString& path, const struct stat* known) {
    if (shouldExcludeUserFile(path) || shouldExcludeHiddenFile(path) || shouldExcludeDefaultFile(path) ||
        shouldExcludeProfileUserDefaultFile(path) || shouldExcludePropagatedFile(path))
        return false;
    const bool cr = path.contains('\r');
    if (!shouldExcludeSymbolicLink(path, known)) return !cr;
    if (path.contains(QLatin1String(cx::locations::kBackupStoreFolderName))) return !cr;
    return !cr && CloudDriveHelper::isPathUnderCloudStorageCloudDictionaryforProfile(path, mCloudDriveDict_, profileName_);
}

QVariantMap ExclusionRules::mUserDict() const {
    QVariantMap m;
    for (auto it = user_.entries.cbegin(); it != user_.entries.cend(); ++it) m.insert(it.key(), it.value());
    return m;
}

QVariantMap ExclusionRules::mprofileUserDefaultDict() const {
    QVariantMap m;
    for (auto it = profileDefault_.entries.cbegin(); it != profileDefault_.entries.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

}  // namespace cx::enumeration
