#pragma once
// Path rules of dashboard backup sets and exclusion lists: folding paths into
// the entries that contain them, the folders always left out of a backup,
// and the merge of propagated exclusion lists with the user's own and the
// default ones. Pure functions: results are new lists.
//
// Dashboard data may be composed on a desktop machine, so the desktop forms
// ("/Users/<u>/Library/...", "/Volumes/...") keep their meaning; the Linux
// forms of common/LinuxLocations.h (home caches and trash, /var/cache,
// /var/log, the volumes roots) are recognised beside them.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace cx::remote {

// The two lists folded: "/" keeps only other-disk paths beside it; a path
// inside another entry (entry followed by "/") gives way to the first such
// entry in list order. No duplicates, no defined order.
QStringList filterBackupset(const QStringList& first, const QStringList& second);
// homes: the user homes the Linux forms are checked under (default: every person's home).
bool checkForDefaultExcludeContainsObject(const QString& path, const std::optional<QStringList>& homes = std::nullopt);

// The raw value of "lst_fullexclude", cut out of the settings text.
std::optional<QString> getContentFullExclude(const QString& raw);
// The raw "lst_partexclude" rebuilt as CR LF + line for every non-empty line.
std::optional<QString> getContent(const QString& raw);
// The seven default partial exclusions, each flagged "1".
QStringList getDefaultPartialExclude(const QString& applicationName);
// "User specified Exclusion" then "User Profile Default Exclusion" of the
// user's entry in appDefaultSettings, as flagged entries.
QStringList getCurrentUserSpecifiedFullExcludePaths(const QVariantMap& appDefaultSettings, const QString& user);

QString mergeCurrentPartialExcludePathsWithPropagatedPaths(const QString& partial, const QString& applicationName);
QStringList mergeFullExcludePaths(const QStringList& propagated, const QStringList& userOwn,
                                  const std::optional<QStringList>& homes = std::nullopt);
QStringList mergeNewUIFullExcludePaths(const QStringList& items, const QStringList& userOwn, const QString& applicationName);

}  // namespace cx::remote
