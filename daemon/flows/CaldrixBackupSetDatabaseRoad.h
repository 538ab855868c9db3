#pragma once
// The database road of the running daemon: its enumeration registry and the
// backup-set databases that registry opens.
#include "daemon/flows/CaldrixDBFetchBackupManager.h"

namespace cx::enumeration {
struct EnumerationInstallation;
}

namespace cx::flows {

BackupSetDatabaseRoad backupSetDatabaseRoadFor(cx::enumeration::EnumerationInstallation& installation);

}  // namespace cx::flows
