// The shared activity-log reader/writer: format, escaping, the lock, a day file
// that is not XML, and links planted where the writer goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "common/ActivityLog.h"

using namespace cx::activitylog;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

Record record(const QString& user, const QString& status, const QString& content = {}) {
    Record r;
    r.append("uname", user);
    r.append("status", status);
    r.append("duration", "00:00:01");
    r.append("content", content, true);
    r.append("lpath", "No File", true);
    r.append("optype", "1");
    return r;
}

class ActivityLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString logxml() const { return dir.path() + "/Logs/LOGXML"; }
    QString day() const { return logxml() + "/12-15-2026.xml"; }
    QTemporaryDir dir;
};

TEST_F(ActivityLogTest, NewDayThenSecondRecordKeepsOrderAndUnknownElements) {
    ASSERT_TRUE(appendRecord(day(), record("ann", "Success")).ok);
    const QByteArray first = readAll(day());
    EXPECT_TRUE(first.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<records>\n\t<record>\n"));
    EXPECT_TRUE(first.endsWith("</records>\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(day()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(logxml()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Another program's record with an element the daemon does not know.
    QByteArray withForeign = first;
    withForeign.replace("<optype>1</optype>", "<optype>1</optype>\n\t\t<old_logs_path>/x</old_logs_path>");
    ASSERT_TRUE(writeBytes(day(), withForeign));
    ASSERT_TRUE(appendRecord(day(), record("bob", "Failure")).ok);
    QString why;
    const auto records = readDayFile(day(), &why);
    ASSERT_TRUE(records) << why.toStdString();
    ASSERT_EQ(records->size(), 2);
    EXPECT_EQ(records->at(0).value("uname"), "ann");
    EXPECT_EQ(records->at(0).value("old_logs_path"), "/x");
    EXPECT_EQ(records->at(1).value("uname"), "bob");
    EXPECT_TRUE(records->at(1).fields.at(3).cdata);
}

TEST_F(ActivityLogTest, DayFileThatIsNotXmlIsKeptAsideNotLost) {
    ASSERT_TRUE(appendRecord(day(), record("ann", "Success")).ok);
    const QByteArray garbage = "<records><record><uname>ann</uname></rec";
    ASSERT_TRUE(writeBytes(day(), garbage));
    const UpdateResult r = appendRecord(day(), record("bob", "Success"));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_FALSE(r.movedAsideTo.isEmpty());
    EXPECT_TRUE(QFileInfo(r.movedAsideTo).fileName().startsWith("12-15-2026.xml.corrupt-"));
    EXPECT_EQ(readAll(r.movedAsideTo), garbage);
    const auto records = readDayFile(day());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->at(0).value("uname"), "bob");

    // Wrong root and a DTD count as "not a day file" too.
    for (const QByteArray& bad : {QByteArray("<other/>"), QByteArray("<!DOCTYPE records [<!ENTITY x \"y\">]><records/>")})
        EXPECT_FALSE(parseDocument(bad)) << bad.constData();
    // Removal from a broken file changes nothing.
    ASSERT_TRUE(writeBytes(day(), garbage));
    const UpdateResult removal = updateDayFile(day(), [](QList<Record>&) { return false; });
    EXPECT_TRUE(removal.ok);
    EXPECT_EQ(readAll(day()), garbage);
}

TEST_F(ActivityLogTest, HostileValuesStayWellFormed) {
    const QString content = QString("a <b> & c ]]> d ]]]]> e") + QChar(0x1) + QChar(0xFFFE) + QString::fromUtf8(" \xF0\x9F\x98\x80 é");
    const QString alert = QString("x < y && z > w ]]>") + QChar(0x8) + "\r\nline";
    Record r = record("a&b<c>", "Failure", content);
    r.append("alert", alert);
    r.append("logfile", QString("/home/ann/Logs/") + QChar(0xD800));  // lone surrogate
    ASSERT_TRUE(appendRecord(day(), r).ok);

    QProcess lint;
    lint.start("xmllint", {"--noout", day()});
    ASSERT_TRUE(lint.waitForFinished(10000));
    EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString();

    const auto records = readDayFile(day());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->at(0).value("uname"), "a&b<c>");
    EXPECT_EQ(records->at(0).value("content"), QString::fromUtf8("a <b> & c ]]> d ]]]]> e \xF0\x9F\x98\x80 é"));
    EXPECT_EQ(records->at(0).value("alert"), QString("x < y && z > w ]]>\r\nline"));
    EXPECT_EQ(records->at(0).value("logfile"), "/home/ann/Logs/");
}

TEST_F(ActivityLogTest, ConcurrentWritersLoseNoRecord) {
    ASSERT_TRUE(QDir().mkpath(logxml()));
    constexpr int kWriters = 8, kEach = 10;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i)
                if (!appendRecord(day(), record(QString("w%1-%2").arg(w).arg(i), "Success")).ok) ++failures;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto records = readDayFile(day());
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), kWriters * kEach);
    // No temporary file left behind.
    const QStringList left = QDir(logxml()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList({"12-15-2026.xml", "12-15-2026.xml.lock"}));
}

TEST_F(ActivityLogTest, OneRecordFilesAndMissingFilesLeftMissing) {
    WriteOptions fresh;
    fresh.startFresh = true;
    const QString cdp = logxml() + "/12-15-2026_cdp.xml";
    ASSERT_TRUE(appendRecord(cdp, record("first", "Success"), fresh).ok);
    ASSERT_TRUE(appendRecord(cdp, record("second", "Success"), fresh).ok);
    auto records = readDayFile(cdp);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->at(0).value("uname"), "second");

    WriteOptions existing;
    existing.createIfMissing = false;
    EXPECT_TRUE(updateDayFile(day(), [](QList<Record>& r) { r.clear(); return true; }, existing).ok);
    EXPECT_FALSE(QFileInfo::exists(day()));
    EXPECT_EQ(dayFileName(QDate(2026, 1, 2), DayKind::Operations), "01-02-2026.xml");
    EXPECT_EQ(dayFileName(QDate(2026, 1, 2), DayKind::ContinuousProtection), "01-02-2026_cdp.xml");
    EXPECT_EQ(dayFileName(QDate(2026, 1, 2), DayKind::Sync), "01-02-2026_sync.xml");
}

TEST_F(ActivityLogTest, PlantedLinksAreRefusedAndNothingIsWrittenOutside) {
    const QString outside = dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Logs"));
    // The folder itself a link.
    ASSERT_TRUE(QFile::link(outside, logxml()));
    UpdateResult r = appendRecord(day(), record("ann", "Success"));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
    ASSERT_TRUE(QFile::remove(logxml()));

    // The day file a link to a file elsewhere.
    ASSERT_TRUE(QDir().mkpath(logxml()));
    const QString victim = outside + "/victim";
    ASSERT_TRUE(writeBytes(victim, "keep"));
    ASSERT_TRUE(QFile::link(victim, day()));
    r = appendRecord(day(), record("ann", "Success"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(readAll(victim), "keep");
    EXPECT_TRUE(QFileInfo(day()).isSymLink());
    ASSERT_TRUE(QFile::remove(day()));

    // The lock file a link.
    QFile::remove(day() + ".lock");
    ASSERT_TRUE(QFile::link(victim, day() + ".lock"));
    r = appendRecord(day(), record("ann", "Success"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(readAll(victim), "keep");
    EXPECT_FALSE(QFileInfo::exists(day()));
}

}  // namespace
