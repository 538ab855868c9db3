#pragma once
// The running-jobs record ("CurrentJobs"). Two writers keep entries of
// different shapes in it, each under its own top-level section, so neither
// rewrites the other's entries:
//   "DaemonJobs":     {account user: {operation name: profile}}   (older path)
//   "CoreOperations": {account user: [{"profileName", "operationDetailedType",
//                       "operationStartType", "operationType"}]}  (pipeline)
// Every change is a locked (flock) read-modify-write with an atomic replace,
// root-owned 0644.
#include <QString>
#include <QVariantMap>

namespace cx::core::RunningJobsRecord {

inline constexpr char kDaemonJobsSection[] = "DaemonJobs";
inline constexpr char kCoreOperationsSection[] = "CoreOperations";

QVariantMap read(const QString& path);
// Older path: type -> profile under the user.
bool setDaemonJob(const QString& path, const QString& user, const QString& type, const QString& profile);
// Removes the type; a user without jobs disappears.
bool removeDaemonJob(const QString& path, const QString& user, const QString& type);
// Pipeline: adds (or removes, add = false) the entry that equals `entry`.
bool updateCoreOperationJob(const QString& path, const QString& user, const QVariantMap& entry, bool add);
// Whether any section holds an entry.
bool hasEntries(const QVariantMap& record);

}  // namespace cx::core::RunningJobsRecord
