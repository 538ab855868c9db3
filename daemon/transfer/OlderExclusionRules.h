#pragma once
// The four exclusion rule sets of the older path, read from an account's entry
// of the application defaults: built-in (plain prefixes), user-specified paths
// and name fragments, paths pushed by an administrator, and hidden items.
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace cx::transfer {

class OlderExclusionRules {
public:
    OlderExclusionRules() = default;
    // `entry`: the account's dictionary ("Default Exclusion", "User specified Exclusion",
    // "Propagated Files Exclusion", "Partial File Exclusion", "enableExcludeHiddenFilesKey").
    explicit OlderExclusionRules(const QVariantMap& entry);

    // A rule text as a case-folded wildcard pattern: "*text*", "?" literal.
    static QString patternFor(const QString& text);

    bool shouldExcludeDefaultFile(const QString& path) const;
    bool shouldExcludeUserFile(const QString& path) const;
    bool shouldExcludePropagatedFile(const QString& path) const;
    bool shouldExcludeHiddenFile(const QString& path) const;
    // User, hidden or propagated (not the built-in rule).
    bool shouldExclude(const QString& path) const;
    // Any rule.
    bool excludes(const QString& path) const { return shouldExcludeDefaultFile(path) || shouldExclude(path); }
    bool isEmpty() const;

private:
    static bool pathRule(const QString& path, const QStringList& patterns, const QVariantMap& paths);
    QList<std::pair<QString, bool>> defaults_;
    QVariantMap user_, propagated_;
    QStringList userPatterns_, propagatedPatterns_;
    bool hidden_ = false;
};

}  // namespace cx::transfer
