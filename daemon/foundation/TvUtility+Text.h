#pragma once
// Text helpers used all over the daemon (the output parsers classify every line
// of the transfer utility with the substring tests).
#include <QChar>
#include <QString>

namespace TvUtility {

bool isStringcontainsKeyString(const QString& text, const QString& key);  // case-sensitive; empty key: NO
bool isStringcontainsKeyStringCaseInsesitive(const QString& text, const QString& key);
// Shell wildcards ("*", "?", "[..]", "\\"), ignoring case; "*" and "?" also match "/" and a leading ".".
bool isStringmatchesPattern(const QString& text, const QString& pattern);
int LocateCharecterInChar(const QString& text, QChar c);  // -1 when absent
bool isEmailID(const QString& text);
bool isValidEmailID(const QString& text);  // also only ASCII letters, digits, "@", "_", "-", "."

QString removePrefixedZeroesFromString(const QString& text);  // null for null; "0" when only zeros
QString appendZeroesToString(const QString& text);            // left-padded to 20; null when already 20+
// Uniform, from the system's random source.
long long randomNumberBetweenmaxNumber(long long min, long long max);
QString randomStringOfLength(int length);  // "A".."Z", "0".."9"

// Replaces the sentence "To know more visit <FAQ address>" by a link "To know more, read FAQ.".
QString addHrefTagForReadFAQInisForEmail(const QString& message, bool isForEmail);

}  // namespace TvUtility

namespace cx::foundation {
// The FAQ page (path-table key "ReadFAQURL", with a built-in default).
QString readFAQURL();
}  // namespace cx::foundation
