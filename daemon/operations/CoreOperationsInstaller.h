#pragma once
// Hands the operation pipeline to the daemon core: the core's coordinator
// interface over the pipeline's shared coordinator, progress messages over the
// controller's writers, stored credentials, the account kind of the client
// registry, and the list creator used while no backup flow is installed.
#include <QString>

class CaldrixDaemonController;

namespace cx::operations {

// Stored credentials as the pipeline wants them: kind 0 (password) deciphered,
// 1-3 as stored; "" when none.
QString storedCredential(const QString& user, const QString& profile, int kind);

// Wires the shared coordinator into `controller`. Call once, before
// awakeFromNib; what it installs lives as long as the process.
void installCoreOperations(CaldrixDaemonController& controller);

}  // namespace cx::operations
