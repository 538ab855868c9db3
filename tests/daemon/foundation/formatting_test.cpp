#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "common/platform/Clock.h"
#include "daemon/foundation/TvUtility+Formatting.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace TvUtility;

namespace {

struct SizeCase {
    QString (*fn)(const QVariant&);
    const char* name;
    QVariant input;
    const char* expected;
};

QVariant n(quint64 v) { return QVariant::fromValue(v); }

// Installs a fake clock for the scope of a test.
struct ClockScope {
    explicit ClockScope(const QDateTime& t) : clock(t) { cx::platform::Clock::setInstance(&clock); }
    ~ClockScope() { cx::platform::Clock::setInstance(nullptr); }
    cx::platform::FakeClock clock;
};

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

}  // namespace

TEST(Formatting, SizeTextsFollowTheirUnitsDivisorsAndRounding) {
    const SizeCase cases[] = {
        {formatedFileSizeAsString, "nil", QVariant(), "0.0 bytes"},
        {formatedFileSizeAsString, "zero", n(0), "0 bytes"},
        {formatedFileSizeAsString, "999", n(999), "999 bytes"},
        {formatedFileSizeAsString, "1000", n(1000), "1 KB"},
        {formatedFileSizeAsString, "1001 rounds up", n(1001), "1.01 KB"},
        {formatedFileSizeAsString, "999999", n(999999), "1000 KB"},
        {formatedFileSizeAsString, "1234567 up", n(1234567), "1.24 MB"},
        {formatedFileSizeAsString, "1.5 GB", n(1500000000), "1.5 GB"},
        {formatedFileSizeAsString, "max u64", n(~quint64(0)), "18446744073.71 GB"},
        {formatedFileSizeAsString, "signed input", QVariant(qint64(2000)), "2 KB"},
        {quotaUsedFormatedSizeAsString, "nil", QVariant(), "0.0 bytes"},
        {quotaUsedFormatedSizeAsString, "1023", n(1023), "1023 bytes"},
        {quotaUsedFormatedSizeAsString, "1024", n(1024), "1 KB"},
        {quotaUsedFormatedSizeAsString, "1536", n(1536), "1.5 KB"},
        {quotaUsedFormatedSizeAsString, "below half rounds down", n(1029), "1 KB"},  // 1.00488
        {quotaUsedFormatedSizeAsString, "exact half rounds up", n(1152), "1.13 KB"},   // 1.125
        {quotaUsedFormatedSizeAsString, "1 MiB", n(1048576), "1 MB"},
        {quotaUsedFormatedSizeAsString, "1.25 GiB", n(1342177280), "1.25 GB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "nil", QVariant(), "0.0 bytes"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1023", n(1023), "1023 B"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1536", n(1536), "1.5 KB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1000 MiB", n(1048576000), "1024 MB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "5000 MiB", n(5242880000ULL), "5 GB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1.5 GiB", n(1610612736ULL), "1.5 GB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1000 GiB", n(1073741824000ULL), "1 TB"},
        {formatedFileSizeAsStringWithDecimalTruncated, "1 MiB + 1", n(1048577), "1 MB"},
        {formatedFileSizeInBits, "nil", QVariant(), "1 bytes"},
        {formatedFileSizeInBits, "zero is zero", n(0), "0 bytes"},
        {formatedFileSizeInBits, "1 byte", n(1), "8 bytes"},
        {formatedFileSizeInBits, "128 bytes", n(128), "1 Kb"},
        {formatedFileSizeInBits, "1 MiB", n(1048576), "8 Mb"},
        {formatedFileSizeInBits, "1 GiB", n(1073741824), "8 Gb"},
        {formatedFileSizeForOutlineView, "nil", QVariant(), "0 bytes"},
        {formatedFileSizeForOutlineView, "999", n(999), "999 bytes"},
        {formatedFileSizeForOutlineView, "1000", n(1000), "1.00 KB"},
        {formatedFileSizeForOutlineView, "1234567", n(1234567), "1.23 MB"},
        {formatedFileSizeForOutlineView, "nan", QVariant(std::nan("")), ""},
        {formatedFileSizeForOutlineView, "text", QVariant(QString("abc")), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), QString(c.expected)) << c.name;
}

TEST(Formatting, DurationsAndTimeTexts) {
    struct {
        const char* start;
        const char* end;
        const char* expected;
    } cases[] = {
        {"04-10-2024 10:00:00", "04-10-2024 10:00:00", "--:--:--"},
        {"04-10-2024 10:00:00", "04-10-2024 09:00:00", "--:--:--"},
        {"04-10-2024 10:00:00", "04-10-2024 11:01:01", "01:01:01"},
        {"04-10-2024 00:00:00", "04-14-2024 04:00:00", "100:00:00"},
        {"garbage", "04-10-2024 10:00:00", "--:--:--"},
        {"04-10-2024 10:00", "04-10-2024 11:00:00", "--:--:--"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getSessionDurationWithStartDateandEndDate(c.start, c.end), QString(c.expected)) << c.start;

    EXPECT_EQ(timeDisplayFormatHourminuteseconds(1, 2, 3), "01:02:03");
    ClockScope clock(local(2024, 3, 5, 7, 8, 9).addMSecs(42));
    EXPECT_EQ(getSessionLogTime(), "03-05-2024 07:08:09");
    EXPECT_EQ(getLogTime(), "03-05-2024-07-08-09");
    EXPECT_EQ(getLogTimeWithMiliSeconds(), "03-05-2024-07-08-09.042");
    EXPECT_EQ(getCurrentGMTTimeInSeconds(), QString::number(local(2024, 3, 5, 7, 8, 9).toSecsSinceEpoch()));
}

TEST(Formatting, DateConversionsRoundTripAndRejectBadInput) {
    const QString text = "07-04-2030 12:34:56";
    const QString unix = convertDateFormatToUnixWithIntegerType(text);
    EXPECT_EQ(unix, QString::number(local(2030, 7, 4, 12, 34, 56).toSecsSinceEpoch()));
    EXPECT_EQ(convertDateFormatToGMT(unix), text);
    EXPECT_EQ(convertDateFormatToGMT(QVariant(unix.toLongLong())), text);
    // 2030 does not fit 32 bits unsigned... but does fit signed; 2040 does not.
    const QString y2040 = "01-01-2040 00:00:00";
    EXPECT_EQ(convertDateFormatToUnix(y2040),
              QString::number(static_cast<qint32>(local(2040, 1, 1).toSecsSinceEpoch())));
    EXPECT_EQ(convertDateFormatToUnixWithIntegerType("not a date"), "0");
    EXPECT_TRUE(convertDateFormatToUnixWithIntegerType(QString()).isNull());
    EXPECT_TRUE(convertDateFormatToGMT(QVariant()).isNull());

    EXPECT_TRUE(compareDates(QVariant(qint64(1700000000000000000)), QVariant(qint64(1700000000000000000))));
    EXPECT_FALSE(compareDates(QVariant(qint64(1700000000000000000)), QVariant(qint64(1700000001000000000))));
    EXPECT_FALSE(compareDates(QVariant(), QVariant(qint64(1))));
}

TEST(Formatting, IcuPatternsAreReadAsWritten) {
    const QDateTime t = local(2024, 1, 8, 15, 4, 5);
    // 12-hour clock, no leading zeros with single letters.
    EXPECT_TRUE(cx::foundation::formatDateWithPattern(t, "EEE LLL d yyyy h:m:s a").endsWith("8 2024 3:4:5 PM"));
    EXPECT_TRUE(cx::foundation::formatDateWithPattern(t, "EEE LLL d yyyy hh:mm:ss a").endsWith("2024 03:04:05 PM"));
    EXPECT_EQ(cx::foundation::formatDateWithPattern(t, "LL-d-yyyy-H-m-s"), "01-8-2024-15-4-5");
}

TEST(Formatting, MonthlyScheduleNextRun) {
    const QDateTime runAt = local(2000, 1, 1, 10, 30, 0);
    struct Case {
        const char* name;
        QDateTime now;
        QStringList days, months;
        QDateTime expected;
    } cases[] = {
        {"31st in April before run time", local(2023, 4, 10, 9), {"31"}, {"4"}, local(2023, 4, 30, 10, 30)},
        {"31st in April after run time", local(2023, 4, 30, 11), {"31"}, {"4"}, local(2024, 4, 30, 10, 30)},
        {"same day still ahead", local(2023, 4, 30, 9), {"31"}, {"4"}, local(2023, 4, 30, 10, 30)},
        {"LAST in Feb, leap", local(2024, 1, 15), {"LAST"}, {"2"}, local(2024, 2, 29, 10, 30)},
        {"LAST in Feb, common", local(2023, 1, 15), {"LAST"}, {"2"}, local(2023, 2, 28, 10, 30)},
        {"LAST next year leap", local(2023, 3, 1), {"LAST"}, {"2"}, local(2024, 2, 29, 10, 30)},
        {"later day this month", local(2023, 6, 5), {"3", "20"}, {"6", "9"}, local(2023, 6, 20, 10, 30)},
        {"next selected month", local(2023, 6, 25), {"20", "3"}, {"9", "6"}, local(2023, 9, 3, 10, 30)},
        {"wraps to first month", local(2023, 12, 25), {"15"}, {"3", "12"}, local(2024, 3, 15, 10, 30)},
        {"wrap with LAST and day", local(2023, 12, 31, 23), {"LAST", "5"}, {"1"}, local(2024, 1, 5, 10, 30)},
    };
    for (const auto& c : cases) {
        ClockScope clock(c.now);
        EXPECT_EQ(nextScheduleDateForSelectedDaysdaysArraymonthsArray(runAt, c.days, c.months), c.expected)
            << c.name;
    }
    ClockScope clock(local(2023, 1, 1));
    EXPECT_FALSE(nextScheduleDateForSelectedDaysdaysArraymonthsArray(QDateTime(), {"1"}, {"1"}).isValid());
    EXPECT_FALSE(nextScheduleDateForSelectedDaysdaysArraymonthsArray(runAt, {}, {"1"}).isValid());
    EXPECT_FALSE(nextScheduleDateForSelectedDaysdaysArraymonthsArray(runAt, {"x", "40"}, {"13"}).isValid());
}

TEST(Formatting, CalendarHelpers) {
    EXPECT_EQ(lastDayOfMonthyear(2, 2024), 29);
    EXPECT_EQ(lastDayOfMonthyear(2, 2100), 28);
    EXPECT_EQ(daysIncludingLastForMonthyeardays(4, 2023, {1, 30}), (QList<int>{1, 30}));
    EXPECT_EQ(daysIncludingLastForMonthyeardays(4, 2023, {1}), (QList<int>{1, 30}));
    EXPECT_TRUE(isFutureTimecomparedToCurrentHourminutesecond(local(2000, 1, 1, 10, 0, 1), 10, 0, 0));
    EXPECT_FALSE(isFutureTimecomparedToCurrentHourminutesecond(local(2000, 1, 1, 10, 0, 0), 10, 0, 0));
}
