#pragma once
// Size, time and date texts, date conversions and monthly schedule arithmetic.
// Size texts use exact integer arithmetic (no floating point), so 1.5 never
// prints as 1.4999. Dates use the process's locale and time zone; the current
// time is the platform clock's.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace TvUtility {

// Size inputs are number variants (a null/invalid variant means "no value");
// the value is taken as an unsigned 64-bit byte count.
QString formatedFileSizeAsString(const QVariant& size);                      // decimal units, rounded up
QString quotaUsedFormatedSizeAsString(const QVariant& size);                 // binary units, half up
QString formatedFileSizeAsStringWithDecimalTruncated(const QVariant& size);  // binary, round-thousand divisors
QString formatedFileSizeInBits(const QVariant& size);                        // bits, binary units
QString formatedFileSizeForOutlineView(const QVariant& size);                // printf-style, decimal units

QString timeDisplayFormatHourminuteseconds(int hour, int minute, int seconds);
// "MM-dd-yyyy HH:mm:ss" of now.
QString getSessionLogTime();
// "HH:MM:SS" between two session-format texts; "--:--:--" when not positive or unparsable.
QString getSessionDurationWithStartDateandEndDate(const QString& start, const QString& end);
QString getLogTime();                 // "LL-dd-yyyy-HH-mm-ss"
QString getLogTimeWithMiliSeconds();  // "LL-dd-yyyy-HH-mm-ss.SSS"
QString getCurrentGMTTimeInSeconds();

// Session-format text -> Unix seconds as text (null text for a null input, "0"
// when unparsable); the second cuts the seconds to 32 bits.
QString convertDateFormatToUnixWithIntegerType(const QString& sessionText);
QString convertDateFormatToUnix(const QString& sessionText);
// Unix seconds (number or numeric text) -> session-format text; null for a null input.
QString convertDateFormatToGMT(const QVariant& seconds);
// Two nanosecond counts since 1970: equal as dates. NO when either is missing.
bool compareDates(const QVariant& nanosA, const QVariant& nanosB);

// The next run of a monthly schedule at scheduleTime's time of day. Days are
// "1".."31" and "LAST", months "1".."12". A null result when the schedule time
// is null or no valid day/month is selected (such a schedule never runs).
QDateTime nextScheduleDateForSelectedDaysdaysArraymonthsArray(const QDateTime& scheduleTime,
                                                               const QStringList& days,
                                                               const QStringList& months);
int lastDayOfMonthyear(int month, int year);
QList<int> daysIncludingLastForMonthyeardays(int month, int year, const QList<int>& days);
bool isFutureTimecomparedToCurrentHourminutesecond(const QDateTime& time, int hour, int minute, int second);
QDateTime createDateWithYearmonthdayfromTime(int year, int month, int day, const QDateTime& time);

}  // namespace TvUtility

namespace cx::foundation {
// Formats a time with an ICU date pattern (as written, e.g. "EEE LLL d yyyy hh:mm:ss a")
// in the process's default locale and time zone.
QString formatDateWithPattern(const QDateTime& time, const QString& pattern);
// Parses a text with an ICU date pattern; an invalid QDateTime when it does not parse.
QDateTime parseDateWithPattern(const QString& text, const QString& pattern);
}  // namespace cx::foundation
