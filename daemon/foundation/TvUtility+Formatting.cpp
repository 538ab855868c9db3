#include "daemon/foundation/TvUtility+Formatting.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <QDate>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "common/platform/Clock.h"

namespace cx::foundation {
namespace {

// SimpleDateFormat is not safe to share between threads; keep one per pattern per thread.
icu::SimpleDateFormat* formatterFor(const QString& pattern) {
    thread_local std::map<std::u16string, std::unique_ptr<icu::SimpleDateFormat>> cache;
    std::u16string key(reinterpret_cast<const char16_t*>(pattern.utf16()), static_cast<size_t>(pattern.size()));
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString p(key.data(), static_cast<int32_t>(key.size()));
    auto fmt = std::make_unique<icu::SimpleDateFormat>(p, status);
    if (U_FAILURE(status)) return nullptr;
    fmt->setLenient(false);
    return cache.emplace(std::move(key), std::move(fmt)).first->second.get();
}

}  // namespace

QString formatDateWithPattern(const QDateTime& time, const QString& pattern) {
    if (!time.isValid()) return QString("");
    icu::SimpleDateFormat* fmt = formatterFor(pattern);
    if (!fmt) return QString("");
    icu::UnicodeString out;
    fmt->format(static_cast<UDate>(time.toMSecsSinceEpoch()), out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QDateTime parseDateWithPattern(const QString& text, const QString& pattern) {
    if (text.isEmpty()) return {};
    icu::SimpleDateFormat* fmt = formatterFor(pattern);
    if (!fmt) return {};
    icu::UnicodeString in(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
    icu::ParsePosition pos(0);
    const UDate d = fmt->parse(in, pos);
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != in.length()) return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(d));
}

}  // namespace cx::foundation

namespace {

using u128 = unsigned __int128;
const QString kSessionFormat = QStringLiteral("MM-dd-yyyy HH:mm:ss");

enum class Rounding { Up, HalfUp };

// A variant as an unsigned 64-bit byte count; false when it holds no value.
bool byteCount(const QVariant& v, quint64* out) {
    if (!v.isValid() || v.isNull()) return false;
    bool ok = false;
    const quint64 u = v.toULongLong(&ok);
    if (ok) {
        *out = u;
        return true;
    }
    const qint64 s = v.toLongLong(&ok);
    if (ok) {
        *out = static_cast<quint64>(s);
        return true;
    }
    const double d = v.toDouble(&ok);
    if (ok && std::isfinite(d) && d >= 0) {
        *out = d >= 18446744073709551615.0 ? ~quint64(0) : static_cast<quint64>(d);
        return true;
    }
    *out = 0;
    return true;
}

QString u128Text(u128 v) {
    if (v == 0) return QStringLiteral("0");
    char buf[48];
    int i = sizeof buf;
    buf[--i] = '\0';
    while (v) {
        buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    return QString::fromLatin1(buf + i);
}

// value / divisor rounded to `scale` decimals, as a plain decimal text without
// trailing zeros ("1.5", "2", "1024").
QString decimalQuotient(u128 value, u128 divisor, int scale, Rounding rounding) {
    u128 factor = 1;
    for (int i = 0; i < scale; ++i) factor *= 10;
    const u128 num = value * factor;
    u128 q = num / divisor;
    const u128 r = num % divisor;
    if (rounding == Rounding::Up) {
        if (r != 0) ++q;
    } else if (r * 2 >= divisor) {
        ++q;
    }
    const u128 whole = q / factor;
    u128 frac = q % factor;
    QString out = u128Text(whole);
    if (frac != 0) {
        int digits = scale;
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        QString f = u128Text(frac);
        out += '.' + QString(digits - f.size(), '0') + f;
    }
    return out;
}

QDateTime now() { return cx::platform::Clock::instance().now(); }

}  // namespace

namespace TvUtility {

QString formatedFileSizeAsString(const QVariant& size) {
    quint64 n = 0;
    if (!byteCount(size, &n)) return QStringLiteral("0.0 bytes");
    if (n <= 999) return QStringLiteral("%1 bytes").arg(n);
    if (n <= 999999) return decimalQuotient(n, 1000, 2, Rounding::Up) + QStringLiteral(" KB");
    if (n <= 999999999) return decimalQuotient(n, 1000000, 2, Rounding::Up) + QStringLiteral(" MB");
    return decimalQuotient(n, 1000000000, 2, Rounding::Up) + QStringLiteral(" GB");
}

QString quotaUsedFormatedSizeAsString(const QVariant& size) {
    quint64 n = 0;
    if (!byteCount(size, &n)) return QStringLiteral("0.0 bytes");
    if (n <= 1023) return QStringLiteral("%1 bytes").arg(n);
    if (n <= 1048575) return decimalQuotient(n, 1024, 2, Rounding::HalfUp) + QStringLiteral(" KB");
    if (n <= 1073741823) return decimalQuotient(n, 1048576, 2, Rounding::HalfUp) + QStringLiteral(" MB");
    return decimalQuotient(n, 1073741824, 2, Rounding::HalfUp) + QStringLiteral(" GB");
}

QString formatedFileSizeAsStringWithDecimalTruncated(const QVariant& size) {
    quint64 n = 0;
    if (!byteCount(size, &n)) return QStringLiteral("0.0 bytes");
    if (n <= 1023) return QStringLiteral("%1 B").arg(n);
    if (n <= 1048575) return decimalQuotient(n, 1024, 1, Rounding::HalfUp) + QStringLiteral(" KB");
    // A whole thousand of mebibytes prints as a round figure of the next unit.
    const bool roundThousand = (n / 1048576) % 1000 == 0;
    if (n <= 1073741823ULL)
        return decimalQuotient(n, roundThousand ? 1024000 : 1048576, 1, Rounding::HalfUp) + QStringLiteral(" MB");
    if (n <= 1073741823999ULL)
        return decimalQuotient(n, roundThousand ? 1048576000ULL : 1073741824ULL, 1, Rounding::HalfUp) +
               QStringLiteral(" GB");
    return decimalQuotient(n, roundThousand ? 1048576000000ULL : 1073741824000ULL, 1, Rounding::HalfUp) +
           QStringLiteral(" TB");
}

QString formatedFileSizeInBits(const QVariant& size) {
    quint64 n = 0;
    if (!byteCount(size, &n)) return QStringLiteral("1 bytes");
    // Zero is shown as zero (not as a fictitious 51,200 bits).
    const u128 bits = static_cast<u128>(n) * 8;
    if (bits < 1024) return QStringLiteral("%1 bytes").arg(static_cast<quint64>(bits));
    if (bits <= 1048575) return decimalQuotient(bits, 1024, 2, Rounding::HalfUp) + QStringLiteral(" Kb");
    if (bits <= 1073741823) return decimalQuotient(bits, 1048576, 2, Rounding::HalfUp) + QStringLiteral(" Mb");
    return decimalQuotient(bits, 1073741824, 2, Rounding::HalfUp) + QStringLiteral(" Gb");
}

QString formatedFileSizeForOutlineView(const QVariant& size) {
    double d = 0;
    if (size.isValid() && !size.isNull()) {
        bool ok = false;
        d = size.toDouble(&ok);
        if (!ok) return QString("");
    }
    if (std::isnan(d)) return QString("");
    if (d < 1000) return QString::asprintf("%.0lf bytes", d);
    if (d < 1000000) return QString::asprintf("%.2lf KB", d / 1000);
    if (d < 1000000000) return QString::asprintf("%.2lf MB", d / 1000000);
    return QString::asprintf("%.2lf GB", d / 1000000000);
}

QString timeDisplayFormatHourminuteseconds(int hour, int minute, int seconds) {
    return QString::asprintf("%02d:%02d:%02d", hour, minute, seconds);
}

QString getSessionLogTime() { return cx::foundation::formatDateWithPattern(now(), kSessionFormat); }

QString getSessionDurationWithStartDateandEndDate(const QString& start, const QString& end) {
    const QDateTime a = cx::foundation::parseDateWithPattern(start, kSessionFormat);
    const QDateTime b = cx::foundation::parseDateWithPattern(end, kSessionFormat);
    const qint64 s = (a.isValid() && b.isValid()) ? a.secsTo(b) : 0;
    if (s <= 0) return QStringLiteral("--:--:--");
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

QString getLogTime() { return cx::foundation::formatDateWithPattern(now(), QStringLiteral("LL-dd-yyyy-HH-mm-ss")); }

QString getLogTimeWithMiliSeconds() {
    return cx::foundation::formatDateWithPattern(now(), QStringLiteral("LL-dd-yyyy-HH-mm-ss.SSS"));
}

QString getCurrentGMTTimeInSeconds() {
    return QString::asprintf("%.f", static_cast<double>(now().toMSecsSinceEpoch()) / 1000.0);
}

QString convertDateFormatToUnixWithIntegerType(const QString& sessionText) {
    if (sessionText.isNull()) return QString();
    const QDateTime d = cx::foundation::parseDateWithPattern(sessionText, kSessionFormat);
    if (!d.isValid()) return QStringLiteral("0");
    return QString::number(d.toSecsSinceEpoch());
}

QString convertDateFormatToUnix(const QString& sessionText) {
    if (sessionText.isNull()) return QString();
    const QDateTime d = cx::foundation::parseDateWithPattern(sessionText, kSessionFormat);
    if (!d.isValid()) return QStringLiteral("0");
    return QString::number(static_cast<qint32>(d.toSecsSinceEpoch()));
}

QString convertDateFormatToGMT(const QVariant& seconds) {
    if (!seconds.isValid() || seconds.isNull()) return QString();
    bool ok = false;
    const double s = seconds.toDouble(&ok);
    if (!ok || !std::isfinite(s)) return QString("");
    return cx::foundation::formatDateWithPattern(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(s * 1000)),
                                                 kSessionFormat);
}

bool compareDates(const QVariant& nanosA, const QVariant& nanosB) {
    if (!nanosA.isValid() || nanosA.isNull() || !nanosB.isValid() || nanosB.isNull()) return false;
    bool okA = false, okB = false;
    const double a = nanosA.toDouble(&okA) / 1e9;
    const double b = nanosB.toDouble(&okB) / 1e9;
    return okA && okB && a == b;
}

int lastDayOfMonthyear(int month, int year) {
    const QDate d(year, month, 1);
    return d.isValid() ? d.daysInMonth() : 0;
}

QList<int> daysIncludingLastForMonthyeardays(int month, int year, const QList<int>& days) {
    QList<int> out = days;
    const int last = lastDayOfMonthyear(month, year);
    if (last > 0 && !out.contains(last)) out.append(last);
    return out;
}

bool isFutureTimecomparedToCurrentHourminutesecond(const QDateTime& time, int hour, int minute, int second) {
    const QTime t = time.time();
    return QTime(t.hour(), t.minute(), t.second()) > QTime(hour, minute, second);
}

QDateTime createDateWithYearmonthdayfromTime(int year, int month, int day, const QDateTime& time) {
    const QTime t = time.time();
    return QDateTime(QDate(year, month, day), QTime(t.hour(), t.minute(), t.second()));
}

QDateTime nextScheduleDateForSelectedDaysdaysArraymonthsArray(const QDateTime& scheduleTime,
                                                               const QStringList& days,
                                                               const QStringList& months) {
    if (!scheduleTime.isValid()) return {};
    const QDateTime current = now();
    const int Y = current.date().year(), Mo = current.date().month(), Dy = current.date().day();
    const QTime nowTime = current.time();

    bool last = false;
    QList<int> dayList, monthList;
    for (const QString& d : days) {
        if (d == QLatin1String("LAST")) {
            last = true;
            continue;
        }
        bool ok = false;
        const int v = d.toInt(&ok);
        if (ok && v >= 1 && v <= 31 && !dayList.contains(v)) dayList.append(v);
    }
    for (const QString& m : months) {
        bool ok = false;
        const int v = m.toInt(&ok);
        if (ok && v >= 1 && v <= 12 && !monthList.contains(v)) monthList.append(v);
    }
    if (monthList.isEmpty() || (dayList.isEmpty() && !last)) return {};
    std::sort(dayList.begin(), dayList.end());
    std::sort(monthList.begin(), monthList.end());

    for (int m : monthList) {
        if (m < Mo) continue;
        const int monthLength = lastDayOfMonthyear(m, Y);
        QList<int> candidates = dayList;
        if (last && !candidates.contains(monthLength)) candidates.append(monthLength);
        for (int d : candidates) {
            const int e = std::min(d, monthLength);
            if (m > Mo || e > Dy) return createDateWithYearmonthdayfromTime(Y, m, e, scheduleTime);
            if (e == Dy && isFutureTimecomparedToCurrentHourminutesecond(scheduleTime, nowTime.hour(),
                                                                         nowTime.minute(), nowTime.second()))
                return createDateWithYearmonthdayfromTime(Y, Mo, Dy, scheduleTime);
        }
    }
    const int m = monthList.first();
    const int monthLength = lastDayOfMonthyear(m, Y + 1);
    int day;
    if (last)
        day = (!dayList.isEmpty() && dayList.first() < monthLength) ? dayList.first() : monthLength;
    else
        day = std::min(dayList.first(), monthLength);
    return createDateWithYearmonthdayfromTime(Y + 1, m, day, scheduleTime);
}

}  // namespace TvUtility
