#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/platform/KeyedArchive.h"
#include "common/platform/Plist.h"

using cx::platform::KeyedArchive;
using cx::platform::KeyedArchiveAccess;

namespace {
const QSet<QString> kSchedule{"CaldrixScheduleItem"};

QVariantMap sample() {
    QVariantMap item = KeyedArchive::object("CaldrixScheduleItem",
                                            {{"username", "alice: alice"},
                                             {"days", QVariantList{"1", "LAST"}},
                                             {"enabled", true},
                                             {"at", QDateTime::fromSecsSinceEpoch(1700000000)},
                                             {"count", qint64(3)}});
    return {{"Schedules", QVariantList{item, item}}};
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(KeyedArchive, RoundTripKeepsObjectsAndTypes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("schedules.archive");
    ASSERT_TRUE(KeyedArchive::writeFile(path, sample()));
    const auto back = KeyedArchive::readFile(path, kSchedule);
    ASSERT_TRUE(back.has_value());
    const QVariantList items = back->value("Schedules").toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(KeyedArchive::classOf(items[0]), "CaldrixScheduleItem");
    const QVariantMap m = items[0].toMap();
    EXPECT_EQ(m["username"].toString(), "alice: alice");
    EXPECT_EQ(m["days"].toList().size(), 2);
    EXPECT_EQ(m["enabled"].typeId(), QMetaType::Bool);
    EXPECT_EQ(m["at"].toDateTime().toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(m["count"].toLongLong(), 3);
    // The shape on disk is the documented plist.
    const QVariantMap raw = cx::platform::Plist::readDictionary(path);
    EXPECT_EQ(raw["$archiver"].toString(), "CaldrixKeyedArchive");
    EXPECT_EQ(raw["$version"].toLongLong(), 1);
}

TEST(KeyedArchive, StrictReaderRejectsUnexpectedContent) {
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"garbage", "not a plist"},
        {"empty", ""},
        {"wrong archiver", cx::platform::Plist::toData(QVariantMap{{"$archiver", "Other"}, {"$version", 1}, {"$top", QVariantMap{}}})},
        {"wrong version", cx::platform::Plist::toData(QVariantMap{{"$archiver", "CaldrixKeyedArchive"}, {"$version", 2}, {"$top", QVariantMap{}}})},
        {"extra root key", cx::platform::Plist::toData(QVariantMap{{"$archiver", "CaldrixKeyedArchive"}, {"$version", 1}, {"$top", QVariantMap{}}, {"x", 1}})},
        {"unknown class", KeyedArchive::encode({{"Schedules", QVariantList{KeyedArchive::object("Evil", {})}}})},
        {"nested unknown class", KeyedArchive::encode({{"k", QVariantMap{{"a", QVariantList{KeyedArchive::object("Evil", {})}}}}})},
        {"other $ key", KeyedArchive::encode({{"k", QVariantMap{{"$objects", 1}}}})},
        {"$ key at top", KeyedArchive::encode({{"$top", 1}})},
        {"class not a string", KeyedArchive::encode({{"k", QVariantMap{{"$class", 5}}}})},
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_FALSE(KeyedArchive::decode(c.bytes, kSchedule, &why).has_value()) << c.name;
        EXPECT_FALSE(why.isEmpty()) << c.name;
    }
    QVariant deep = QVariantList{};
    for (int i = 0; i < 40; ++i) deep = QVariantList{deep};
    EXPECT_FALSE(KeyedArchive::decode(KeyedArchive::encode({{"k", deep}}), kSchedule).has_value());
    // A binary plist of the same shape is read too.
    const QByteArray bin = cx::platform::Plist::toData(cx::platform::Plist::fromData(KeyedArchive::encode(sample())),
                                                       cx::platform::PlistFormat::Binary);
    EXPECT_TRUE(KeyedArchive::decode(bin, kSchedule).has_value());
}

TEST(KeyedArchive, FilesAreNeverWorldWritableAndGetTheirOwner) {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.archive");
    ASSERT_TRUE(KeyedArchive::writeFile(path, sample(), KeyedArchiveAccess{0777, std::nullopt, std::nullopt}));
    EXPECT_EQ(modeOf(path), 0775u);
    ASSERT_TRUE(KeyedArchive::writeFile(path, sample(), KeyedArchiveAccess{0660, std::nullopt, std::nullopt}));
    EXPECT_EQ(modeOf(path), 0660u);
    if (geteuid() == 0) {
        ASSERT_TRUE(KeyedArchive::writeFile(path, sample(), KeyedArchiveAccess{0644, 1234, 2345}));
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    // A failed write leaves the earlier archive in place.
    EXPECT_FALSE(KeyedArchive::writeFile(dir.filePath("missing/dir/a.archive"), sample()));
    EXPECT_TRUE(KeyedArchive::readFile(path, kSchedule).has_value());
    EXPECT_FALSE(KeyedArchive::readFile(dir.filePath("none"), kSchedule).has_value());
}
