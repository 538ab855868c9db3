#pragma once
// The database road of the running daemon: its enumeration registry and the
// backup-set databases that registry opens.
#include "daemon/flows/CaldrixDBFetchBackupManager.h"

class DedupFileEnumeration;
namespace cx::enumeration {
struct EnumerationInstallation;
}

namespace cx::flows {

BackupSetDatabaseRoad backupSetDatabaseRoadFor(cx::enumeration::EnumerationInstallation& installation);

// Waits at most `maxMs` until `walk` has visibly begun; false when it has not (it may
// already have ended without showing, as an empty set's walk does).
bool waitForWalkToBegin(const ::DedupFileEnumeration& walk, qint64 maxMs);

}  // namespace cx::flows
