#pragma once
// Small functions of the daemon's entry, offered to the rest of the daemon.
#include <QString>
#include <fcntl.h>
#include <functional>
#include <optional>

// The console user, else the last console login, else "" (always a text; the
// entry still guards against none).
std::optional<QString> CopyCurrentConsoleUsername();
// True when the real user id is 0.
bool checkForRoot();
// Opens (creating, 0644) and write-locks the whole file without waiting. The
// descriptor is stored even when the lock fails, for cleanuplockfiles.
bool ChildLockfile(const char* path, struct flock* lock, int* fd);
// 1 when a lock was released and the descriptor closed, -1 when *fd was -1.
int cleanuplockfiles(struct flock* lock, int* fd);

namespace cx::core {
// Stores the one-element language list under "AppleLanguages" in the daemon's
// own preference plist (path key "DeamonPreferencePath"), keeping other keys.
// An empty code stores "en". False when the path is unknown or the write failed.
bool storeDaemonLanguage(const QString& code);
// The daemon's language: the first supported language of its own locale (the
// system's, as the service manager passes it); with no locale there, the console
// user's locale settings; "en" when neither names a supported language.
QString resolvedDaemonLanguage();
// Asks for the console user until some text comes back, waiting 5 s (on the
// platform clock's scale) between questions.
QString waitForConsoleUserName(const std::function<std::optional<QString>()>& ask = CopyCurrentConsoleUsername);
// Creates every missing folder of the path with mode 0755 (root-owned when
// the daemon creates it). True when the folder exists afterwards.
bool makeFolderPath(const QString& folder);
// The path-table path of a key with "." and ".." resolved; "" when the table
// has no absolute path for it.
QString standardizedTablePath(const QString& key);
}  // namespace cx::core
