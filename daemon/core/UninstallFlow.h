#pragma once
// What the uninstall flow may use beside the watcher: removing the monitor's
// login item, putting the application folder back from the trash, and running
// an uninstall script before the daemon ends.
//
// The monitor's login item is its XDG autostart entry
// "<home>/.config/autostart/<monitor>.desktop" of the console user, removed
// with that user's rights; a link of that name is removed itself.
#include <QString>
#include <QStringList>
#include <functional>

#include "daemon/core/UninstallerWatcher.h"

namespace cx::core {

// True when the entry was there and is gone.
bool removeCaldrixMonitorFromLoginItems(const UninstallerSettings& settings);

// Moves the application folder from the console user's trash back to its
// place. Only root's own folder, writable by nobody else, goes back (a user
// owns the trash and may have put anything there), by a rename on one file
// system that never replaces an existing folder. False with why otherwise.
bool putBackupAppToApplicationFolder(const UninstallerSettings& settings, QString* why = nullptr);

// Runs a program with arguments, without a shell, and waits: its exit code, -1 when it did not run.
using WaitingRunner = std::function<int(const QString& program, const QStringList& arguments)>;
int runAndWait(const QString& program, const QStringList& arguments);

// Runs the uninstall script `script` (a path) after removing the monitor's
// login item, and removes the support folder afterwards on a clean uninstall.
// The script runs as it is, by its path, only when it and every folder above
// it are root's and writable by nobody else. True when it ran: the caller then
// ends the daemon with status 0.
bool executeUninstallerScript(const UninstallerSettings& settings, const QString& script, bool cleanUninstall,
                              const WaitingRunner& run = &runAndWait);

}  // namespace cx::core
