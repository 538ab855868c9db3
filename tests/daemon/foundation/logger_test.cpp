// The shared and the per-owner trace/session loggers and their file functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <functional>
#include <thread>
#include <vector>

#include <unicode/locid.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/ClientTvBackupProgressLogger.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::platform::Plist;
namespace ld = cx::foundation::logdetail;

namespace {

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, qsizetype size) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(size, 'x'));
}

int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed clock and locale: line lengths and time stamps are exact.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        Clock().set(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
        cx::platform::Clock::setInstance(&Clock());
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        logs = root + "/var/log/caldrix";
        table = {
            {"DaemonTraceFilePath", logs + "/Daemon.log"},
            {"InteractiveTraceFilePath", logs + "/Interactive.log"},
            {"OperationTraceFilePath", logs + "/Operation.log"},
            {"AppInterfaceTraceFilePath", logs + "/AppInterface.log"},
            {"RemoteTraceFile", logs + "/Remote.log"},
            {"DeduplicationTraceFilePath", logs + "/Dedup.log"},
            {"ScheduleTraceFilePath", logs + "/Schedule.log"},
            {"PostRequestTraceFilePath", logs + "/PostRequest.log"},
            {"ScheduledBackupLog", logs + "/ScheduledBackup.log"},
            {"InteractiveSessionLog", logs + "/InteractiveSession.log"},
            {"SyncInteractiveSessionLogFilePath", logs + "/./sync//SyncSession.log"},
            {"ApplicationName", "Caldrix"},
            {"RetainDetailsFile", root + "/RetainDetails.plist"},
        };
        installTable();
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        qunsetenv("CALDRIX_RESOURCE_DIR");
        cx::foundation::resetLocalizedStringCache();
    }
    static cx::platform::FakeClock& Clock() {
        static cx::platform::FakeClock clock;
        return clock;
    }
    void installTable() {
        ASSERT_TRUE(QDir().mkpath(root + "/res"));
        ASSERT_TRUE(Plist::writeFile(root + "/res/Localizable.plist", table));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
    }
    QString path(const char* key) const { return QDir::cleanPath(table.value(key).toString()); }
    QString read(const char* key) const { return QString::fromUtf8(contents(path(key))); }
    // A text whose trace line is exactly `lineLength` characters long.
    static QString textForTraceLine(qsizetype lineLength) {
        return QString(lineLength - ld::traceLine("").size(), QLatin1Char('a'));
    }

    QTemporaryDir tmp;
    QString root, logs;
    QVariantMap table;
};

using TraceCall = void (TvBackupProgressLogger::*)(const QString&, bool);
struct TraceKind {
    const char* name;
    TraceCall call;
    const char* key;
    bool sizeLimit;
};
const TraceKind kTraceKinds[] = {
    {"daemon", &TvBackupProgressLogger::logDaemonTraceflush, "DaemonTraceFilePath", true},
    {"interactive", &TvBackupProgressLogger::logInteractiveTraceflush, "InteractiveTraceFilePath", true},
    {"operation", &TvBackupProgressLogger::logOperationTraceflush, "OperationTraceFilePath", true},
    {"appInterface", &TvBackupProgressLogger::logAppInterfaceTraceflush, "AppInterfaceTraceFilePath", true},
    {"dedup", &TvBackupProgressLogger::logDedupTraceflush, "DeduplicationTraceFilePath", true},
    {"schedule", &TvBackupProgressLogger::logScheduleTraceflush, "ScheduleTraceFilePath", true},
    {"remote", &TvBackupProgressLogger::logRemoteTraceflush, "RemoteTraceFile", true},
    {"postRequest", &TvBackupProgressLogger::postRequestTraceflush, "PostRequestTraceFilePath", false},
};

}  // namespace

TEST_F(LoggerTest, LineFormatsUseTheFixedDatePattern) {
    EXPECT_EQ(ld::timeStamp(), "Tue Mar 5 2024 02:07:09 PM");
    EXPECT_EQ(ld::traceLine("hello"), "Tue Mar 5 2024 02:07:09 PM : hello \n");
    EXPECT_EQ(ld::sessionLine("hello"), "Information : Tue Mar 5 2024 02:07:09 PM : hello \n");
    EXPECT_EQ(ld::plainLine("hello"), "hello\n");

    TvBackupProgressLogger logger;
    logger.logDaemonTraceflush("started", true);
    EXPECT_EQ(read("DaemonTraceFilePath"), "Tue Mar 5 2024 02:07:09 PM : started \n");
    EXPECT_EQ(modeOf(path("DaemonTraceFilePath")), 0644);
    EXPECT_EQ(modeOf(logs), 0755);  // folders made by the logger
}

TEST_F(LoggerTest, EveryTraceKindWritesAtThresholdOrOnFlushIntoItsOwnFile) {
    for (const auto& k : kTraceKinds) {
        SCOPED_TRACE(k.name);
        {
            // 51,199 characters pending: not yet written; one more line writes all.
            TvBackupProgressLogger logger;
            (logger.*k.call)(textForTraceLine(51199), false);
            EXPECT_FALSE(QFile::exists(path(k.key)));
            (logger.*k.call)("b", false);
            EXPECT_EQ(QFileInfo(path(k.key)).size(), 51199 + ld::traceLine("b").size());
            QFile::remove(path(k.key));
        }
        TvBackupProgressLogger logger;
        (logger.*k.call)(textForTraceLine(51200), false);  // exactly 51,200: written
        EXPECT_EQ(QFileInfo(path(k.key)).size(), 51200);
        QFile::remove(path(k.key));
        // A short line waits for a flush; an empty text with flush adds no line.
        (logger.*k.call)("short", false);
        EXPECT_FALSE(QFile::exists(path(k.key)));
        (logger.*k.call)("", true);
        EXPECT_EQ(read(k.key), ld::traceLine("short"));
    }
    // Nothing leaked into another kind's file.
    EXPECT_EQ(QDir(logs).entryList(QDir::Files).size(), qsizetype(std::size(kTraceKinds)));
}

TEST_F(LoggerTest, MissingTextWritesNothingExceptPendingRemoteLines) {
    for (const auto& k : kTraceKinds) {
        SCOPED_TRACE(k.name);
        TvBackupProgressLogger logger;
        (logger.*k.call)("pending", false);
        (logger.*k.call)(QString(), true);
        const bool isRemote = QString(k.name) == "remote";
        EXPECT_EQ(QFile::exists(path(k.key)), isRemote);
        (logger.*k.call)("", true);
        EXPECT_EQ(read(k.key), ld::traceLine("pending"));
    }
}

TEST_F(LoggerTest, SizeLimitEmptiesFilesOverTheLimitUnlessRetained) {
    struct Case {
        const char* name;
        QVariant retain;  // invalid: no retain file
        qsizetype size;
        bool emptied;
    } cases[] = {
        {"exactly at the limit", {}, 204800, false},
        {"one byte over", {}, 204801, true},
        {"retained", QString("1"), 204801, false},
        {"retain 0", QString("0"), 204801, true},
        {"retain true text", QString("true"), 204801, true},
        {"retain YES", QString("YES"), 204801, true},
        {"retain boolean", true, 204801, true},
        {"retain number", qint64(1), 204801, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root + "/RetainDetails.plist");
        if (c.retain.isValid()) {
            ASSERT_TRUE(Plist::writeFile(root + "/RetainDetails.plist",
                                         QVariantMap{{"ShouldRetainLogs", c.retain},
                                                     {"ShouldRetainCoreOperationFiles", "0"}}));
        }
        for (const auto& k : kTraceKinds) {
            SCOPED_TRACE(k.name);
            QDir().mkpath(logs);
            writeBytes(path(k.key), c.size);
            TvBackupProgressLogger logger;
            (logger.*k.call)("x", false);  // buffered: the check sees the old size
            const bool expectEmpty = c.emptied && k.sizeLimit;
            EXPECT_EQ(QFileInfo(path(k.key)).size(), expectEmpty ? 0 : c.size);
            EXPECT_TRUE(QFile::exists(path(k.key)));
        }
    }
}

TEST_F(LoggerTest, ClearLogsLeavesMissingFilesAndLinksAlone) {
    TvBackupProgressLogger logger;
    logger.clearLogs(root + "/missing.log");
    EXPECT_FALSE(QFile::exists(root + "/missing.log"));
    writeBytes(root + "/big", 300000);
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/big").constData(),
                        QFile::encodeName(root + "/link.log").constData()), 0);
    logger.clearLogs(root + "/link.log");
    EXPECT_EQ(QFileInfo(root + "/big").size(), 300000);
    logger.clearLogs(root + "/big");
    EXPECT_EQ(QFileInfo(root + "/big").size(), 0);
}

TEST_F(LoggerTest, EachSessionLogKeepsItsOwnLines) {
    TvBackupProgressLogger logger;
    logger.logTarvexSessionflush("interactive line", false);
    logger.logSyncInteractiveSessionflush("sync line", false);
    logger.logDaemonSessionflush("scheduled line", true);
    EXPECT_EQ(read("ScheduledBackupLog"), ld::sessionLine("scheduled line"));
    EXPECT_FALSE(QFile::exists(path("InteractiveSessionLog")));

    logger.logTarvexSessionflush("", true);
    EXPECT_EQ(read("InteractiveSessionLog"), ld::sessionLine("interactive line") + ld::sessionLine(""));
    logger.logSyncInteractiveSessionflush(QString(), true);  // standardized path; a missing text is a blank line
    EXPECT_EQ(read("SyncInteractiveSessionLogFilePath"), ld::sessionLine("sync line") + ld::sessionLine(""));

    // The post-request trace no longer carries pending daemon-trace lines away.
    logger.logDaemonTraceflush("daemon pending", false);
    logger.postRequestTraceflush("request", true);
    EXPECT_EQ(read("PostRequestTraceFilePath"), ld::traceLine("request"));
    logger.logDaemonTraceflush("", true);
    EXPECT_EQ(read("DaemonTraceFilePath"), ld::traceLine("daemon pending"));
}

TEST_F(LoggerTest, SessionCallsWithoutText) {
    TvBackupProgressLogger logger;
    logger.logTarvexSessionflush(QString(), true);  // does nothing at all
    logger.logDaemonSessionflush(QString(), true);
    EXPECT_FALSE(QFile::exists(path("InteractiveSessionLog")));
    EXPECT_FALSE(QFile::exists(path("ScheduledBackupLog")));
    // The clean-up variants share the files' buffers and always add a line.
    logger.logDaemonSessionforTvCleanupflushforUser("cleanup", false, "alice");
    logger.logDaemonSessionflush("regular", true);
    EXPECT_EQ(read("ScheduledBackupLog"), ld::sessionLine("cleanup") + ld::sessionLine("regular"));
    logger.logTarvexSessionforTvCleanupflushforuser(QString(), true, "bob");
    EXPECT_EQ(read("InteractiveSessionLog"), ld::sessionLine(""));
}

TEST_F(LoggerTest, GivenSessionFilesKeepTheirOwnBuffers) {
    TvBackupProgressLogger logger;
    const QString a = root + "/a.log", b = root + "/b.log";
    logger.writeSessionLogToFileflush("to a", a, false);
    logger.writeSessionLogToFileflush("to b", b, true);
    EXPECT_EQ(contents(b), "to b\n");
    EXPECT_FALSE(QFile::exists(a));
    // A missing text writes what is pending for that file.
    logger.writeSessionLogToFileflush(QString(), a, false);
    EXPECT_EQ(contents(a), "to a\n");
    // Refresh forgets pending lines of given files only.
    logger.writeSessionLogToFileflush("forgotten", a, false);
    logger.writeSessionLogforTvCleanupToFileflushforUser("kept", b, false, "u");
    logger.refreshSessionLogBuffer();
    logger.writeSessionLogToFileflush(QString(), a, false);
    logger.writeSessionLogforTvCleanupToFileflushforUser(QString(), b, false, "u");
    EXPECT_EQ(contents(a), "to a\n");
    EXPECT_EQ(contents(b), "to b\nkept\n");
    // No size limit on given files.
    writeBytes(a, 300000);
    logger.writeSessionLogToFileflush("more", a, true);
    EXPECT_EQ(QFileInfo(a).size(), 300005);
}

TEST_F(LoggerTest, ApplicationNameReplacements) {
    struct Case {
        const char* app;
        bool sync;
        const char* in;
        const char* out;
    } cases[] = {
        {"Tarvex", true, "caldrix files in Tarvex at ::TARVEX", "tarvex files in tarvex at ::tarvex"},
        {"Caldrix", true, "caldrix files in TARVEX at ::tarvex", "caldrix files in caldrix at ::caldrix"},
        {"Caldrix", false, "caldrix files in tarvex at ::Tarvex/x", "caldrix files in tarvex at ::caldrix/x"},
        {"TARVEX", true, "Caldrix in tarvex", "Caldrix in tarvex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        table["ApplicationName"] = c.app;
        installTable();
        EXPECT_EQ(ld::applyNameReplacements(c.in, c.sync), c.out);
    }
    table["ApplicationName"] = "Tarvex";
    installTable();
    TvBackupProgressLogger logger;
    logger.logSyncInteractiveSessionflush("Caldrix in tarvex", true);
    EXPECT_EQ(read("SyncInteractiveSessionLogFilePath"), ld::sessionLine("tarvex in tarvex"));
    logger.logRemoteTraceflush("user@host::tarvex/", true);  // remote lines are left as they are
    EXPECT_EQ(read("RemoteTraceFile"), ld::traceLine("user@host::tarvex/"));
}

TEST_F(LoggerTest, ScriptRequestsNeverShowCredentials) {
    cx::foundation::LoggedHttpRequest r;
    r.url = QUrl("https://u:hunter2@api.example.test/login?user=alice&password=hunter2&api_key=K123&n=1");
    r.method = "POST";
    r.headers = {{"Authorization", "Bearer T0KEN"}, {"Content-Type", "application/json"}, {"X-Auth-Token", "T0KEN"}};
    r.body = R"({"user": "alice", "password": "hunter2", "nested": {"accessToken": "T0KEN", "pin": 7}, "encKey": 42})";
    const QString s = cx::foundation::describeRequestForTrace(r);
    for (const char* secret : {"hunter2", "K123", "T0KEN", "42"})
        EXPECT_FALSE(s.contains(secret)) << secret << s.toStdString();
    EXPECT_TRUE(s.startsWith("\n-----Test Log: API REQUEST -----\nURL: https://u:********@api.example.test/login?"));
    EXPECT_TRUE(s.contains("user=alice")) << s.toStdString();
    EXPECT_TRUE(s.contains("n=1"));
    EXPECT_TRUE(s.contains("Method: POST\n"));
    EXPECT_TRUE(s.contains("Headers:\n{\n    Authorization = \"********\";\n    \"Content-Type\" = \"application/json\";\n"));
    EXPECT_TRUE(s.contains("\"user\": \"alice\""));
    EXPECT_TRUE(s.contains("\"pin\": 7"));
    EXPECT_TRUE(s.endsWith("}\n-----------------------"));

    EXPECT_EQ(cx::foundation::maskCredentialsInText("user=bob&passwd=abc&token=t"),
              "user=bob&passwd=********&token=********");
    EXPECT_EQ(cx::foundation::maskCredentialsInText("<r><Password>abc</Password><n>1</n></r>"),
              "<r><Password>********</Password><n>1</n></r>");

    // A body that is not UTF-8 gets no body section; parts that are missing are left out.
    cx::foundation::LoggedHttpRequest bare;
    bare.body = QByteArray("\xff\xfe\x00", 3);
    EXPECT_EQ(cx::foundation::describeRequestForTrace(bare),
              "\n-----Test Log: API REQUEST -----\n-----------------------");

    TvBackupProgressLogger logger;
    logger.logScriptRequest(r);
    EXPECT_EQ(read("DaemonTraceFilePath"), ld::traceLine(s));
}

TEST_F(LoggerTest, WriteUsingMainThreadKeepsTheBuffer) {
    TvBackupProgressLogger logger;
    logger.writeUsingMainThread();
    EXPECT_FALSE(QFile::exists(path("DaemonTraceFilePath")));
    logger.logDaemonTraceflush("one", false);
    logger.writeUsingMainThread();
    EXPECT_EQ(read("DaemonTraceFilePath"), ld::traceLine("one"));
    EXPECT_EQ(logger.mDaemonTraceMsgs(), ld::traceLine("one"));
    logger.setMDedupTraceMsgs("set directly\n");
    logger.logDedupTraceflush("", true);
    EXPECT_EQ(read("DeduplicationTraceFilePath"), "set directly\n");
    EXPECT_TRUE(logger.mDedupTraceMsgs().isEmpty());
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveLines) {
    TvBackupProgressLogger& logger = *TvBackupProgressLogger::progressLogger();
    EXPECT_EQ(&logger, TvBackupProgressLogger::progressLogger());
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) {
                logger.logDaemonTraceflush(QString("thread %1 line %2 ").arg(t).arg(i) + QString(40, 'z'), i % 3 == 0);
            }
        });
    for (auto& th : threads) th.join();
    logger.logDaemonTraceflush("", true);
    const QStringList lines = read("DaemonTraceFilePath").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kLines);
    for (const QString& line : lines) ASSERT_TRUE(line.endsWith(QString(40, 'z') + " ")) << line.toStdString();
}

TEST_F(LoggerTest, UnusablePathsLoseTheLinesButNotTheProcess) {
    table["DaemonTraceFilePath"] = "relative/daemon.log";
    table.remove("InteractiveTraceFilePath");  // lookup answers the key itself
    installTable();
    TvBackupProgressLogger logger;
    logger.logDaemonTraceflush("lost", true);
    logger.logInteractiveTraceflush("lost", true);
    EXPECT_FALSE(QFile::exists("relative/daemon.log"));
    EXPECT_FALSE(QFile::exists("InteractiveTraceFilePath"));
    EXPECT_TRUE(logger.mDaemonTraceMsgs().isEmpty());  // emptied all the same
}

// ---------------------------------------------------------------------------

TEST_F(LoggerTest, FileFunctions) {
    const QString f = root + "/f.txt";
    writeToFile(f, QString());
    writeToFile(f, "");
    writeToFile(QString(), "x");
    EXPECT_FALSE(QFile::exists(f));
    EXPECT_EQ(readFile(f), 0);
    writeToFile(f, QString::fromUtf8("größe "));
    writeToFile(f, "more");
    EXPECT_EQ(contents(f), QString::fromUtf8("größe more").toUtf8());
    EXPECT_EQ(modeOf(f), 0644);
    EXPECT_EQ(readFile(f), 'g');

    const QString e = root + "/empty.txt";
    EXPECT_EQ(flushFileData(e), 0);
    EXPECT_TRUE(QFile::exists(e));
    EXPECT_EQ(readFile(e), EOF);
    EXPECT_EQ(flushFileData(root + "/no/such/folder/x"), 0);

    // A link planted at a log path is not followed.
    const QString target = root + "/target", link = root + "/link.log";
    writeToFile(target, "safe");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    writeToFile(link, "attack");
    EXPECT_EQ(contents(target), "safe");

    // The per-owner copies behave the same.
    CwriteToFile(root + "/c.txt", "c");
    CwriteToFile(root + "/c.txt", "d");
    EXPECT_EQ(contents(root + "/c.txt"), "cd");
    EXPECT_EQ(CreadFile(root + "/c.txt"), 'c');
    EXPECT_EQ(CflushFileData(root + "/c2.txt"), 0);
    EXPECT_TRUE(QFile::exists(root + "/c2.txt"));
}

// ---------------------------------------------------------------------------
// The per-owner logger

TEST_F(LoggerTest, ClientLoggerDifferences) {
    ClientTvBackupProgressLogger logger;
    // Empty text is a line for the interactive and application-interface traces.
    logger.logInteractiveTraceflush("", true);
    EXPECT_EQ(read("InteractiveTraceFilePath"), ld::traceLine(""));
    logger.logAppInterfaceTraceflush(QString(), true);
    EXPECT_FALSE(QFile::exists(path("AppInterfaceTraceFilePath")));

    // Session logs: own buffers per file, a missing text still adds a line.
    logger.logTarvexSessionflush(QString(), false);
    logger.logDaemonSessionflush("scheduled", true);
    EXPECT_EQ(read("ScheduledBackupLog"), ld::sessionLine("scheduled"));
    logger.logTarvexSessionflush("", true);
    EXPECT_EQ(read("InteractiveSessionLog"), ld::sessionLine("") + ld::sessionLine(""));

    // Only the scheduled-backup session logs apply the size limit.
    writeBytes(path("ScheduledBackupLog"), 204801);
    writeBytes(path("InteractiveSessionLog"), 204801);
    writeBytes(path("DaemonTraceFilePath"), 204801);
    logger.logDaemonSessionflush("x", false);
    logger.logTarvexSessionflush("x", false);
    logger.logDaemonTraceflush("x", false);
    EXPECT_EQ(QFileInfo(path("ScheduledBackupLog")).size(), 0);
    EXPECT_EQ(QFileInfo(path("InteractiveSessionLog")).size(), 204801);
    EXPECT_EQ(QFileInfo(path("DaemonTraceFilePath")).size(), 204801);

    // Threshold as in the shared logger.
    ClientTvBackupProgressLogger fresh;
    QFile::remove(path("AppInterfaceTraceFilePath"));
    fresh.logAppInterfaceTraceflush(textForTraceLine(51199), false);
    EXPECT_FALSE(QFile::exists(path("AppInterfaceTraceFilePath")));
    fresh.logAppInterfaceTraceflush(textForTraceLine(ld::traceLine("").size() + 1), false);
    EXPECT_TRUE(QFile::exists(path("AppInterfaceTraceFilePath")));

    // Given files and refresh.
    fresh.writeSessionLogToFileflush("gone", root + "/g.log", false);
    fresh.refreshSessionLogBuffer();
    fresh.writeSessionLogToFileflush("kept", root + "/g.log", true);
    EXPECT_EQ(contents(root + "/g.log"), "kept\n");
}

TEST_F(LoggerTest, ClientLoggerDaemonTraceFromManyThreads) {
    ClientTvBackupProgressLogger logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger] {
            for (int i = 0; i < 100; ++i) logger.logDaemonTraceflush("line", i % 10 == 0);
        });
    for (auto& th : threads) th.join();
    logger.logDaemonTraceflush("", true);
    EXPECT_EQ(read("DaemonTraceFilePath").count(ld::traceLine("line")), 400);
}
