#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvLogger.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class LineLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res.path()));
        cx::platform::Plist::writeFile(res.filePath("Localizable.plist"),
                                       QVariantMap{{"ApplicationName", "Caldrix"},
                                                   {"DaemonTraceFilePath", p("daemon.log")},
                                                   {"InteractiveTraceFilePath", p("interactive.log")},
                                                   {"MonitorTraceFilePath", p("monitor.log")},
                                                   {"ScheduledBackupLog", p("scheduled.log")},
                                                   {"InteractiveSessionLog", p("session.log")},
                                                   {"ErrorLogOfSchedulerFilePath", p("schederr.log")},
                                                   {"ArchiveHelperLogFilePath", p("archive.log")}});
        cx::foundation::resetLocalizedStringCache();
        cx::platform::Clock::setInstance(&clock);
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        qunsetenv("CALDRIX_RESOURCE_DIR");
        cx::foundation::resetLocalizedStringCache();
    }
    QString p(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir, res;
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 3, 7), QTime(14, 5, 9))};
};

}  // namespace

TEST_F(LineLoggerTest, LinesAreWrittenAtOnceWithRenames) {
    TvLogger::logMsgofTypetoFile("copied /a to user@host::Tarvex/x", TvLogger::Error, p("plain.log"));
    TvLogger::logMsgofTypetoFile(QString(), TvLogger::Warning, p("plain.log"));  // missing text: nothing
    TvLogger::logInfoToFileformat(p("plain.log"), "second");
    EXPECT_EQ(readAll(p("plain.log")), "copied /a to user@host::caldrix/x\nsecond\n");

    TvLogger::logDaemonTrace("one");
    TvLogger::logDaemonTrace("two");
    TvLogger::logDaemonTrace(QString());
    const QString trace = QString::fromUtf8(readAll(p("daemon.log")));
    // Each entry on its own line; hours, minutes, seconds without leading zeros.
    const QRegularExpression line("^\\S+ \\S+ 7 2024 2:5:9 PM : (one|two) $");
    const QStringList lines = trace.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << trace.toStdString();
    for (const QString& l : lines) EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();

    TvLogger::logDaemonSession("s1");
    TvLogger::logTarvexSession("s2");
    EXPECT_EQ(readAll(p("scheduled.log")), "s1\n");
    EXPECT_EQ(readAll(p("session.log")), "s2\n");
}

TEST_F(LineLoggerTest, SizeLimitIgnoresRetainSetting) {
    writeAll(p("session.log"), QByteArray(512000, 'a'));
    TvLogger::logTarvexSession(QString());  // limit applied without a text too
    EXPECT_EQ(QFileInfo(p("session.log")).size(), 512000);
    writeAll(p("session.log"), QByteArray(512001, 'a'));
    TvLogger::logTarvexSession(QString());
    EXPECT_TRUE(QFile::exists(p("session.log")));
    EXPECT_EQ(QFileInfo(p("session.log")).size(), 0);

    writeAll(p("monitor.log"), QByteArray(512001, 'a'));
    TvLogger::logMonitorTrace("m");
    EXPECT_EQ(QFileInfo(p("monitor.log")).size(), 0);
}

TEST_F(LineLoggerTest, TailReaderAnswersLastCharactersOrNothing) {
    QByteArray text(13313, 'b');
    text[0] = 'A';
    writeAll(p("t.txt"), text);
    EXPECT_EQ(TvLogger::getUTT8StringFromFile(p("t.txt")), QString(13312, 'b'));
    writeAll(p("t.txt"), "héllo");
    EXPECT_EQ(TvLogger::getUTT8StringFromFile(p("t.txt")), QString("héllo"));
    writeAll(p("t.txt"), "ok \xff\xfe bad");
    EXPECT_EQ(TvLogger::getUTT8StringFromFile(p("t.txt")), "");
    EXPECT_EQ(TvLogger::getUTT8StringFromFile(p("missing.txt")), "");

    TvLogger::writeErrorMessageForScheduledBackup("disk full");
    EXPECT_EQ(TvLogger::getErrorLogContentForScheduledBackup(), "disk full\n");
    TvLogger::clearErrorLogForScheduledBackup();
    EXPECT_FALSE(QFile::exists(p("schederr.log")));
}

TEST_F(LineLoggerTest, CdpSessionLogInsertion) {
    writeAll(p("cdp.log"), "cdp1\n");
    writeAll(p("target.log"), "old1\nold2\n");
    TvLogger::insertCDPSessionLogFiletoFile(p("cdp.log"), p("target.log"));
    EXPECT_EQ(readAll(p("target.log")), "cdp1\nold1\nold2\n\n");
    EXPECT_FALSE(QFile::exists(p("cdp.log")));

    writeAll(p("cdp.log"), "only\n");
    TvLogger::insertCDPSessionLogFiletoFile(p("cdp.log"), p("new.log"));
    EXPECT_EQ(readAll(p("new.log")), "only\n");

    // The client logger keeps the target's lines too.
    writeAll(p("cdp.log"), "c\n");
    ClientTvLogger::insertCDPSessionLogFiletoFile(p("cdp.log"), p("new.log"));
    EXPECT_EQ(readAll(p("new.log")), "c\nonly\n\n");
}

TEST_F(LineLoggerTest, SessionFileNames) {
    const char* kinds[] = {"", "Backup", "Restore", "Schedule", "Delete", "Automatic_Sync", "Sync",
                           "Put_Back", "Empty_Trash", "Rename", "Delete_Forever", "Continuous_Backup", ""};
    for (int k = 0; k <= 12; ++k) {
        const QString expected = *kinds[k] ? QString(kinds[k]) + "03-7-2024-14-5-9" : QString();
        EXPECT_EQ(TvLogger::constructSessionFileNameforOperarion(k), expected) << k;
        EXPECT_EQ(ClientTvLogger::constructSessionFileNameforOperarion(k), expected) << k;
    }
    EXPECT_EQ(TvLogger::constructSessionFileNameforOperarion(-1), "");
}

TEST_F(LineLoggerTest, ClientLoggerWritesOnlyTheArchiveHelperLog) {
    ClientTvLogger::logMsgofTypetoFile("dropped", 0, p("plain.log"));
    ClientTvLogger::logDaemonSession("dropped too");
    EXPECT_FALSE(QFile::exists(p("plain.log")));
    EXPECT_FALSE(QFile::exists(p("scheduled.log")));
    ClientTvLogger::logInfoToFileformat("ArchiveHelperLogFilePath", "kept");
    EXPECT_EQ(readAll(p("archive.log")), "kept\n");

    writeAll(p("monitor.log"), QByteArray(600000, 'a'));
    ClientTvLogger::logMonitorTrace("m");  // no size limit
    EXPECT_GT(QFileInfo(p("monitor.log")).size(), 600000);
}
