#pragma once
// The daemon's text extensions: version comparison, exclusion patterns, path
// relations, the two stored-text scrambles, form-value escaping, quoting and
// trimming. Free functions whose first argument is the text they extend.
// Texts are UTF-16 code units; paths use "/" and are standardised with "~"
// expanded for the daemon's home, "." and ".." resolved and no trailing "/".
#include <QString>
#include <QStringConverter>

namespace tarvexExtension {

// -1, 0 or 1 for self against version; part-wise integer comparison where a
// missing part of `version` counts as 0 and a shorter self is older.
int compareToVersion(const QString& self, const QString& version);
bool isOlderThanVersion(const QString& self, const QString& version);

// A plain user text as wildcard pattern: "*text*", "**" -> "*", then "?",
// "\", "|" and "_" escaped, white space trimmed.
QString escapedPattern(const QString& self);
// Case-insensitive LIKE match of a path against an exclusion expression.
bool isStringMatchesExpression(const QString& self, const QString& expression);

bool isChildOfHiddenFolder(const QString& self);
// `path` lies inside the folder self.
bool isChildOfFolder(const QString& self, const QString& path);
// self is `folder` or lies inside it.
bool isSubFolderOfFolder(const QString& self, const QString& folder);
// `path` is self or one of its ancestor folders (standardised).
bool isSuperStringOf(const QString& self, const QString& path);
// Whether any folder from self up to (not including) stopFolder is missing;
// *highestMissing gets the highest missing one.
bool isAnyNonExistentDirectoryInPathdir(const QString& self, const QString& stopFolder,
                                        QString* highestMissing = nullptr);

// Key cipher with the stored-password key from protected storage. Empty texts
// come back unchanged; a null text means no key could be had (never the plain
// text in place of the scrambled one).
QString newEncryptString(const QString& self);
QString newDecryptString(const QString& self);
// The same with a given key (the stored one is fetched by the two above).
QString newEncryptStringWithKey(const QString& self, const QString& key);
QString newDecryptStringWithKey(const QString& self, const QString& key);
// One-bit shifts of each code unit (left to scramble, logical right to undo).
QString encryptedString(const QString& self);
QString decryptedString(const QString& self);

// Form-value escaping: every byte of a character other than ASCII letters,
// digits, "-", ".", "_" and "*" becomes "%XX".
QString stringByAddingRFC3875PercentEscapesUsingEncodingForKey(
    const QString& self, QStringConverter::Encoding encoding = QStringConverter::Utf8);
QString escapeDoubleQuotes(const QString& self);
QString removeLeadingCharacter(const QString& self);
QString removeTrailingCharacter(const QString& self);
QString trimFirstLastCharacters(const QString& self);

// "~" expansion, "." / ".." resolution, no trailing "/".
QString standardizedPath(const QString& path);

}  // namespace tarvexExtension
