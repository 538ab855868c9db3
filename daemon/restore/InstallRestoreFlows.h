#pragma once
// The daemon's entry to the restore jobs, kept free of the pipeline's headers.
class CaldrixCoreOperationsCoordinator;

namespace cx::restore {

// Puts the restore controller in front of the coordinator's present factory:
// restore requests get a restore job, every other request goes on to the
// factory installed before (the backup flows). Call after installing them.
void installRestoreFlows(CaldrixCoreOperationsCoordinator& coordinator);

}  // namespace cx::restore
