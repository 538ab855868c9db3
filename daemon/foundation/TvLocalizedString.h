#pragma once
// The path table: every file, folder, program and fixed name the daemon uses is
// named by a key of the bundle resource "Localizable.plist" (key -> text).
#include <QString>

// Absent key (null QString) -> ""; key present -> its value as stored; key
// missing from the table (or no readable table) -> the key itself.
QString TvLocalizedString(const QString& key, const QString& comment = QString());

namespace cx::foundation {
// Forgets the cached table so the next lookup reads it again (tests install tables).
void resetLocalizedStringCache();
}  // namespace cx::foundation
