#pragma once
// The daemon's entry to the restore jobs, kept free of the pipeline's headers
// so main.cpp can include it beside the core's.
class CaldrixCoreOperationsCoordinator;

namespace cx::restore {

// Puts the restore controller in front of the coordinator's present factory:
// restore requests get a restore job, every other request goes on to the
// factory installed before (the backup flows). Call after installing them.
void installRestoreFlows(CaldrixCoreOperationsCoordinator& coordinator);
// The same on the daemon's shared coordinator.
void installRestoreFlows();

}  // namespace cx::restore
