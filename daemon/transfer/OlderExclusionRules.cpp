#include "daemon/transfer/OlderExclusionRules.h"

#include <QFile>
#include <QFileInfo>
#include <fnmatch.h>

namespace cx::transfer {

namespace {
QVariantMap onlyYes(const QVariantMap& m) {
    QVariantMap out;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        if (it.value().toBool()) out.insert(it.key(), true);
    return out;
}
bool matches(const QString& pattern, const QString& path) {
    return ::fnmatch(QFile::encodeName(pattern).constData(), QFile::encodeName(path).constData(), FNM_CASEFOLD) == 0;
}
}  // namespace

QString OlderExclusionRules::patternFor(const QString& text) {
    QString p = QStringLiteral("*%1*").arg(text);
    p.replace(QLatin1String("**"), QLatin1String("*"));
    p.replace(QLatin1String("?"), QLatin1String("[?]"));
    p.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    p.replace(QLatin1String("|"), QLatin1String("\\|"));
    p.replace(QLatin1String("_"), QLatin1String("\\_"));
    return p.trimmed();
}

OlderExclusionRules::OlderExclusionRules(const QVariantMap& entry) {
    const QVariantMap defaults = entry.value(QStringLiteral("Default Exclusion")).toMap();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) defaults_.append({it.key(), it.value().toBool()});
    user_ = onlyYes(entry.value(QStringLiteral("User specified Exclusion")).toMap());
    propagated_ = entry.value(QStringLiteral("Propagated Files Exclusion")).toMap();
    // A blank text would become "*" and leave the whole set out: it is no rule.
    for (const QString& k : onlyYes(entry.value(QStringLiteral("Partial File Exclusion")).toMap()).keys())
        if (!k.trimmed().isEmpty()) userPatterns_ << patternFor(k);
    for (const QString& k : propagated_.keys())
        if (!k.trimmed().isEmpty()) propagatedPatterns_ << patternFor(k);
    hidden_ = entry.value(QStringLiteral("enableExcludeHiddenFilesKey")).toBool();
}

bool OlderExclusionRules::isEmpty() const {
    return defaults_.isEmpty() && user_.isEmpty() && propagated_.isEmpty() && userPatterns_.isEmpty() && !hidden_;
}

bool OlderExclusionRules::pathRule(const QString& path, const QStringList& patterns, const QVariantMap& paths) {
    for (const QString& p : patterns)
        if (!p.isEmpty() && p != QLatin1String("*.*") && matches(p, path)) return true;
    if (paths.isEmpty()) return false;
    if (paths.value(path).toBool()) return true;
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        const QString folder = QFileInfo(it.key()).isDir() ? it.key() : QFileInfo(it.key()).path();
        if (paths.value(folder).toBool() && path.startsWith(folder + u'/')) return true;
    }
    return false;
}

bool OlderExclusionRules::shouldExcludeDefaultFile(const QString& path) const {
    for (const auto& [key, yes] : defaults_) {
        if (!yes) continue;
        if (key == QLatin1String("/Volumes") && (path == QLatin1String("/Volumes") || path == QLatin1String("/Volumes/")))
            return true;
        if (path.startsWith(key) && !path.startsWith(QLatin1String("/Volumes"))) return true;
    }
    return false;
}

bool OlderExclusionRules::shouldExcludeUserFile(const QString& path) const { return pathRule(path, userPatterns_, user_); }

bool OlderExclusionRules::shouldExcludePropagatedFile(const QString& path) const {
    return pathRule(path, propagatedPatterns_, propagated_);
}

bool OlderExclusionRules::shouldExcludeHiddenFile(const QString& path) const {
    return hidden_ && path.contains(QLatin1String("/."));
}

bool OlderExclusionRules::shouldExclude(const QString& path) const {
    return shouldExcludeUserFile(path) || shouldExcludeHiddenFile(path) || shouldExcludePropagatedFile(path);
}

}  // namespace cx::transfer
