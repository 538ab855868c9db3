#pragma once
// The daemon's credential folder: "Credentials" in its root-only state folder
// (the path table's "ApplicationRootFolderPath"), never in the shared
// temporary folder where any user could make the name first.
#include <QString>

namespace cx::transfer {

// Creates the folder 0700 when missing, checks it and its parent (a real
// folder of the daemon's user, no link, no write for others; the folder
// itself without group/other bits) and makes it the credential folder of the
// process. false with the reason when the check fails; the process default
// (a fresh private temporary folder) stays then.
bool installDaemonCredentialFolder(QString* why = nullptr);
// The folder's path for a state folder.
QString daemonCredentialFolderFor(const QString& stateFolder);

}  // namespace cx::transfer
