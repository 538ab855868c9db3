#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>
#include <atomic>
#include <sys/stat.h>

#include "common/platform/ConsoleUser.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"

using namespace cx::platform;

TEST(Plist, RoundTripKeepsEveryTypeInXmlAndBinary) {
    QVariantMap m;
    m["text"] = QString("héllo");
    m["int"] = qint64(42);
    m["real"] = 2.5;
    m["yes"] = true;
    m["data"] = QByteArray("\x00\x01\xff", 3);
    m["date"] = QDateTime(QDate(2024, 2, 29), QTime(12, 30, 15), QTimeZone::utc());
    m["list"] = QVariantList{QString("a"), qint64(1)};
    m["dict"] = QVariantMap{{"k", QString("v")}};
    for (auto fmt : {PlistFormat::Xml, PlistFormat::Binary}) {
        bool ok = false;
        const QVariantMap back = Plist::fromData(Plist::toData(m, fmt), &ok).toMap();
        ASSERT_TRUE(ok);
        EXPECT_EQ(back["text"].toString(), "héllo");
        EXPECT_EQ(back["int"].typeId(), QMetaType::LongLong);
        EXPECT_EQ(back["int"].toLongLong(), 42);
        EXPECT_DOUBLE_EQ(back["real"].toDouble(), 2.5);
        EXPECT_EQ(back["yes"].typeId(), QMetaType::Bool);
        EXPECT_EQ(back["data"].toByteArray(), QByteArray("\x00\x01\xff", 3));
        EXPECT_EQ(back["date"].toDateTime().toUTC(), m["date"].toDateTime());
        EXPECT_EQ(back["list"].toList().size(), 2);
        EXPECT_EQ(back["dict"].toMap()["k"].toString(), "v");
    }
}

TEST(Plist, BadInputIsAnInvalidValueNotACrash) {
    for (const QByteArray& bad : {QByteArray(), QByteArray("not a plist"), QByteArray("bplist00garbage"),
                                  QByteArray("<plist><dict><key>a</key></plist>")}) {
        bool ok = true;
        Plist::fromData(bad, &ok);
        EXPECT_FALSE(ok) << bad.constData();
    }
    bool ok = true;
    EXPECT_TRUE(Plist::readDictionary("/nonexistent/x.plist", &ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(Plist, WriteFileIsAtomicWithTheGivenMode) {
    QTemporaryDir dir;
    const QString path = dir.filePath("p.plist");
    ASSERT_TRUE(Plist::writeFile(path, QVariantMap{{"port", qint64(5)}}, PlistFormat::Xml, 0644));
    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Plist::readDictionary(path)["port"].toLongLong(), 5);
    // A relative path (a key missing from the path table) is never written.
    const QString relative = QStringLiteral("cx-relative-write-%1").arg(QCoreApplication::applicationPid());
    EXPECT_FALSE(Plist::writeFile(relative, QVariantMap{}));
    EXPECT_FALSE(QFile::exists(relative));
    // A write into a missing folder fails and leaves nothing behind.
    EXPECT_FALSE(Plist::writeFile(dir.filePath("no/such/p.plist"), QVariantMap{}));
}

TEST(NotificationCenter, DeliversByNameAndStopsAfterRemoval) {
    auto& c = NotificationCenter::defaultCenter();
    int hits = 0;
    QVariantMap got;
    const int t = c.addObserver("NetworkReachability", [&](const Notification& n) {
        ++hits;
        got = n.object.toMap();
    });
    c.postNotification("Other");
    c.postNotification("NetworkReachability", QVariantMap{{"Rechability", true}});
    c.removeObserver(t);
    c.postNotification("NetworkReachability");
    EXPECT_EQ(hits, 1);
    EXPECT_TRUE(got["Rechability"].toBool());
}

TEST(UserDatabase, OverrideFileListsOnlyPeopleWithAHome) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("home/alice"));
    QFile f(dir.filePath("passwd"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString("root:x:0:0:root:/root:/bin/bash\n"
                    "alice:x:1000:1000::%1:/bin/bash\n"
                    "ghost:x:1001:1001::/nonexistent:/bin/sh\n"
                    "nobody:x:65534:65534::/:/usr/sbin/nologin\n")
                .arg(dir.filePath("home/alice"))
                .toUtf8());
    f.close();
    qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(f.fileName()));
    const auto users = UserDatabase::humanUsers();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(UserDatabase::homeDirectory("alice"), dir.filePath("home/alice"));
    EXPECT_EQ(UserDatabase::byUid(1001)->name, "ghost");
    EXPECT_FALSE(UserDatabase::byName("mallory").has_value());
    qunsetenv("CALDRIX_PASSWD_FILE");
}

TEST(ConsoleUser, OverrideFileIsReadAtEveryCall) {
    QTemporaryDir dir;
    const QString path = dir.filePath("console");
    qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(path));
    EXPECT_EQ(ConsoleUser::current(), "");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("alice\n");
    f.close();
    EXPECT_EQ(ConsoleUser::current(), "alice");
    qunsetenv("CALDRIX_CONSOLE_USER_FILE");
}
