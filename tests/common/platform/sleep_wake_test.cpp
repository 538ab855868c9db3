// System sleep and wake: the delay lock is let go only after every listener
// ran for the sleep, and the RTC alarm file gets a future time or a clear error.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/RtcWakeAlarm.h"
#include "common/platform/SleepWakeMonitor.h"
#include "tests/common/platform/FakeSleepWakeSource.h"

using cx::platform::SleepWakeMonitor;
using cx::test::FakeSleepWakeSource;
using cx::test::SleepJournal;

namespace {

struct Monitored {
    std::shared_ptr<SleepJournal> journal = std::make_shared<SleepJournal>();
    FakeSleepWakeSource* source = nullptr;
    std::unique_ptr<SleepWakeMonitor> monitor;
    explicit Monitored(bool available = true) {
        auto s = std::make_unique<FakeSleepWakeSource>(journal, available);
        source = s.get();
        monitor = std::make_unique<SleepWakeMonitor>(std::move(s));
    }
    int listen(const QString& name) {
        return monitor->addListener([j = journal, name](SleepWakeMonitor::Event e) {
            j->add(name + (e == SleepWakeMonitor::Event::WillSleep ? ":sleep" : ":wake"));
        });
    }
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(SleepWakeMonitor, ListenersRunWhileTheLockHoldsTheSleepBack) {
    Monitored m;
    m.listen("a");
    m.listen("b");
    ASSERT_TRUE(m.monitor->start());
    EXPECT_EQ(m.journal->take(), QStringList{"lock"});

    m.source->announce(true);
    EXPECT_EQ(m.journal->take(), (QStringList{"a:sleep", "b:sleep", "release"}));
    EXPECT_TRUE(m.monitor->isAsleep());

    m.source->announce(false);
    EXPECT_EQ(m.journal->take(), (QStringList{"a:wake", "b:wake", "lock"}));
    EXPECT_FALSE(m.monitor->isAsleep());
}

TEST(SleepWakeMonitor, RepeatedAnnouncementsAndRemovedListeners) {
    Monitored m;
    const int a = m.listen("a");
    m.listen("b");
    ASSERT_TRUE(m.monitor->start());
    m.journal->take();

    // A wake without a sleep before it and a second sleep announcement change nothing.
    m.source->announce(false);
    EXPECT_TRUE(m.journal->take().isEmpty());
    m.source->announce(true);
    m.source->announce(true);
    EXPECT_EQ(m.journal->take(), (QStringList{"a:sleep", "b:sleep", "release"}));

    m.monitor->removeListener(a);
    m.source->announce(false);
    EXPECT_EQ(m.journal->take(), (QStringList{"b:wake", "lock"}));

    // Stopped: the lock goes and no listener runs any more.
    m.monitor->stop();
    EXPECT_EQ(m.journal->take(), QStringList{"release"});
    m.source->announce(true);
    EXPECT_TRUE(m.journal->take().isEmpty());
}

TEST(SleepWakeMonitor, AMissingSourceIsAClearErrorAndTakesNoLock) {
    Monitored m(false);
    QString why;
    EXPECT_FALSE(m.monitor->start(&why));
    EXPECT_EQ(why, "no system bus");
    EXPECT_TRUE(m.journal->take().isEmpty());

    SleepWakeMonitor none(nullptr);
    EXPECT_FALSE(none.start(&why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(RtcWakeAlarm, WritesTheEpochSecondsOfAFutureTime) {
    QTemporaryDir dir;
    const QString path = dir.filePath("wakealarm");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("1700000000\n");  // an alarm already set
    f.close();

    const QDateTime when = QDateTime::currentDateTime().addSecs(3600);
    QString error;
    ASSERT_TRUE(cx::platform::RtcWakeAlarm(path).setAlarm(when, &error)) << error.toStdString();
    EXPECT_EQ(readAll(path), QByteArray::number(when.toSecsSinceEpoch()) + "\n");
}

TEST(RtcWakeAlarm, RefusesWithAClearError) {
    QTemporaryDir dir;
    const QString file = dir.filePath("wakealarm");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0\n");
    f.close();
    const QString link = dir.filePath("linked");
    ASSERT_TRUE(QFile::link(file, link));
    const QDateTime future = QDateTime::currentDateTime().addSecs(600);

    struct Case {
        const char* name;
        QString path;
        QDateTime when;
        const char* error;
    } cases[] = {
        {"no alarm on this machine", dir.filePath("absent"), future, "no real-time clock wake alarm"},
        {"a time in the past", file, QDateTime::currentDateTime().addSecs(-5), "not in the future"},
        {"no time", file, QDateTime(), "no wake time"},
        {"a link in place of the file", link, future, "is not the wake alarm file"},
        {"no file configured", QString(), future, "no wake alarm file"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(cx::platform::RtcWakeAlarm(c.path).setAlarm(c.when, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << c.name << ": " << error.toStdString();
    }
    EXPECT_EQ(readAll(file), "0\n");  // nothing written through the link or for a past time
}
