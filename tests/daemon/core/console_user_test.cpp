// The console-user detector inside the test process: a switch while a
// scheduled job runs tells the monitors, and the listener keeps accepting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/FrameClient.h"

using cx::test::FrameClient;

namespace {

void pump(int ms) {
    QDeadlineTimer t(ms);
    while (!t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class ConsoleUser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath("res"));
        QDir().mkpath(dir.filePath("home/usera"));
        QDir().mkpath(dir.filePath("home/userb"));
        QDir().mkpath(dir.filePath("lib"));
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            dir.filePath("res/Localizable.plist"),
            QVariantMap{{"TCPPortFile", dir.filePath("run/TCPPort.plist")},
                        {"DaemonTraceFilePath", dir.filePath("log/Daemon.log")},
                        {"ApplicationRootFolderPath", dir.filePath("lib")}}));
        QFile passwd(dir.filePath("passwd"));
        ASSERT_TRUE(passwd.open(QIODevice::WriteOnly));
        // This process's uid owns "usera", so its connections may speak for it.
        passwd.write(QStringLiteral("usera:x:%1:%2::%3:/bin/sh\nuserb:x:61999:61999::%4:/bin/sh\n")
                         .arg(::geteuid())
                         .arg(::getegid())
                         .arg(dir.filePath("home/usera"), dir.filePath("home/userb"))
                         .toUtf8());
        passwd.close();
        setConsole("usera");
        qputenv("CALDRIX_RESOURCE_DIR", dir.filePath("res").toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());
        qputenv("CALDRIX_CONSOLE_USER_FILE", dir.filePath("console").toUtf8());
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        for (const char* v : {"CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE"}) qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    void setConsole(const QString& name) {
        QFile f(dir.filePath("console"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(name.toUtf8() + "\n");
    }
    std::optional<FrameClient::Frame> waitFor(FrameClient& c, const QString& type, int ms = 5000) {
        QDeadlineTimer t(ms);
        while (!t.hasExpired()) {
            for (const auto& f : c.frames())
                if (f.type == type) return f;
            pump(10);
            c.pump(10);
        }
        return std::nullopt;
    }

    QTemporaryDir dir;
    UserDS registry;
};

}  // namespace

TEST_F(ConsoleUser, ASwitchDuringAScheduledJobTellsMonitorsAndTheListenerStays) {
    CaldrixDaemonController controller(&registry);
    controller.exitProcess = [](int) { FAIL() << "no exit expected"; };
    controller.loadAppFilePath();
    controller.initializeTCPServer();
    const quint16 port = controller.listeningPort();
    ASSERT_NE(port, 0);
    controller.ConsoleUserDetector();
    controller.setMIsRunning(true);

    auto monitor = FrameClient::connectTo(port);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->identify(FrameClient::Role::Monitor, "usera", "a@x"));
    ASSERT_TRUE(waitFor(*monitor, "ResetProfileUser"));
    const qsizetype before = monitor->frames().size();

    setConsole("userb");
    ASSERT_TRUE(waitFor(*monitor, "SetToolTip"));
    pump(100);
    QStringList after;
    for (qsizetype i = before; i < monitor->frames().size(); ++i) after << monitor->frames()[i].type;
    EXPECT_EQ(after, (QStringList{"ScheduledBackupStatus", "SetToolTip"}));
    EXPECT_EQ(monitor->frames().last().data.toObject().value("message").toString(), "Scheduled Backup is in progress.");
    EXPECT_EQ(controller.presentConsoleUser(), "userb");
    EXPECT_TRUE(controller.console().homeDirProfile().values().contains("userb"));
    // The detector thread writes the home record after telling the monitors.
    QString recorded;
    for (QDeadlineTimer t(5000); !t.hasExpired() && recorded != dir.filePath("home/userb"); pump(10)) {
        QFile home(dir.filePath("lib/userhomePath.txt"));
        if (home.open(QIODevice::ReadOnly)) recorded = QString::fromUtf8(home.readAll());
    }
    EXPECT_EQ(recorded, dir.filePath("home/userb"));

    // The same port still accepts a new client.
    EXPECT_EQ(controller.listeningPort(), port);
    auto late = FrameClient::connectTo(port);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->identify(FrameClient::Role::Monitor, "usera", "a@x"));
    EXPECT_TRUE(waitFor(*late, "ResetProfileUser"));
}

TEST_F(ConsoleUser, TheLoginScreenAndTheSameUserRaiseNoChange) {
    CaldrixDaemonController controller(&registry);
    controller.exitProcess = [](int) {};
    controller.loadAppFilePath();
    controller.initializeTCPServer();
    controller.setMIsRunning(true);
    controller.setPresentConsoleUserName("usera");
    auto monitor = FrameClient::connectTo(controller.listeningPort());
    ASSERT_TRUE(monitor && monitor->identify(FrameClient::Role::Monitor, "usera", "a@x"));
    ASSERT_TRUE(waitFor(*monitor, "ResetProfileUser"));

    for (const char* who : {"loginwindow", "", "usera"}) {
        setConsole(who);
        controller.consoleUserCheck();
    }
    pump(200);
    EXPECT_FALSE(waitFor(*monitor, "ScheduledBackupStatus", 200));
    EXPECT_EQ(controller.presentConsoleUser(), "usera");
}
