#pragma once
// What the dashboard sends back to a computer: backup sets (a full client's
// CR LF text, or a thin client's base64 of gzip JSON), the settings item with
// its exclusion lists, and the schedule items; decoded into what the local
// appliers take. Pure functions.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace cx::remote {

// Record names of a bucket adoption, in the pull order (online set, local set, schedules, settings),
// each with its channel type (0 online, 1 local, 2 settings, 3 schedules).
QList<QPair<QString, int>> adoptionRecords(const QString& user, const QString& machineId, const QString& profile);

// Base64, gunzip (at most 64 MiB), UTF-8; empty when any step fails.
QString decompressedStringFromString(const QString& text);
// The paths of a full client's text: "\\" pairs removed, a drive prefix before
// the first "/" and single backslashes removed, standardized.
QStringList fullClientPaths(const QString& content);
// The "path" values of a thin client's JSON array, cleaned the same way.
QStringList thinClientPaths(const QString& json);
// Either form, as the content chooses.
QStringList backupSetPaths(const QString& content);

// The settings item as the appliers take it: exclusion lists merged with the
// user's own and the defaults; "txt_mpc" dropped. None when the content holds no item.
// userOwn: the user's own full exclusions (flagged); homes: see mergeFullExcludePaths.
std::optional<QVariantMap> settingsForClient(const QString& content, const QStringList& userOwn, const QString& applicationName,
                                             const std::optional<QStringList>& homes = std::nullopt);
// The schedule items as the appliers take them, "bksetname" moved to the profile.
QVariantList schedulesForClient(const QString& content, const QString& profile);

}  // namespace cx::remote
