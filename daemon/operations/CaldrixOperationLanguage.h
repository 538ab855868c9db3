#pragma once
// Texts an operation writes once per file (log lines, progress figures) in the
// console user's language. The plain lookup reads the console user, the user
// database and the language preference from disk on every call; here a text's
// translation is kept for a second, so a language change still shows within
// one second.
#include <QString>

namespace cx::operations {

QString operationLanguageString(const QString& english);

// The session-log time of the present second, formatted once per second.
QString operationSessionLogTime();

}  // namespace cx::operations
