#pragma once
// Starting a program of the installation (the monitor) for the console user.
#include <QString>

namespace cx::oplogs {

// Starts the program (absolute, root-owned and not writable by others when the
// daemon is root) as that user: no shell, the user's ids and a clean
// environment; detached. False when it cannot be started.
bool launchAsUser(const QString& path, const QString& user);

}  // namespace cx::oplogs
