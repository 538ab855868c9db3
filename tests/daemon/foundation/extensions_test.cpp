#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <thread>

#include "daemon/foundation/CollectionExtensions.h"
#include "tests/common/platform/FakeSystem.h"

using namespace cx::foundation;

TEST(Extensions, ArchivedListRoundTripAndKeys) {
    QTemporaryDir dir;
    const QString path = dir.filePath("list.archive");
    const QVariantList list{"a", qint64(2), cx::platform::KeyedArchive::object("CaldrixScheduleItem", {{"x", 1}})};
    ASSERT_TRUE(writeToArchivedFilewithKey(list, path, "Schedules"));
    const auto back = initWithContentsOfArchivedFilewithKey(path, "Schedules", {"CaldrixScheduleItem"});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 3);
    EXPECT_EQ(back->at(0).toString(), "a");
    // Another key: an empty list; a class the reader does not expect: nothing.
    EXPECT_EQ(initWithContentsOfArchivedFilewithKey(path, "Other", {"CaldrixScheduleItem"}), QVariantList{});
    EXPECT_FALSE(initWithContentsOfArchivedFilewithKey(path, "Schedules", {}).has_value());
    EXPECT_FALSE(initWithContentsOfArchivedFilewithKey("", "Schedules").has_value());
    EXPECT_FALSE(initWithContentsOfArchivedFilewithKey(dir.filePath("none"), "Schedules").has_value());
}

TEST(Extensions, LockedQueueUnderTwoThreads) {
    LockedQueue q;
    EXPECT_FALSE(q.dequeueObject().has_value());
    EXPECT_EQ(q.count(), 0);
    constexpr int kItems = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) q.enqueueObject(i);
    });
    QList<int> got;
    while (got.size() < kItems) {
        if (auto v = q.dequeueObject()) got.append(v->toInt());
    }
    producer.join();
    ASSERT_EQ(got.size(), kItems);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);  // FIFO, nothing lost or doubled
    EXPECT_FALSE(q.dequeueObject().has_value());
}

TEST(Extensions, FiltersAndSizeTotal) {
    EXPECT_EQ(objectsWithPrefix({"/a/b", "/c", "/a"}, "/a"), (QStringList{"/a/b", "/a"}));
    EXPECT_TRUE(objectsWithPrefix({}, "/a").isEmpty());
    EXPECT_EQ(allKeysThatContainValue({{"k1", "v"}, {"k2", "w"}, {"k3", "v"}}, "v"), (QStringList{"k1", "k3"}));

    setTotalSizeValue(0);
    QVariantMap sizes;
    setSizeObjectforKey(sizes, "/a", 100);
    setSizeObjectforKey(sizes, "/a", 500);  // existing key: unchanged, adds nothing
    setSizeObjectforKey(sizes, "/b", 50);
    EXPECT_EQ(totalSizeValue(), 150.0);
    EXPECT_EQ(sizes["/a"].toInt(), 100);

    QVariantMap sel{{"/a", true}, {"/b", false}, {"/c", 0}, {"/d", 1}};
    filterUnselectedEntries(sel);
    EXPECT_EQ(sel.keys(), (QStringList{"/a", "/d"}));

    const QSet<QString> set{"", "/home/alice/Docs"};
    EXPECT_TRUE(HasPrefix(set, "/home/alice"));
    EXPECT_FALSE(HasPrefix(set, "/home/bob"));
    EXPECT_TRUE(fileHasPrefix(set, "/home/alice/Docs/x.txt"));
    EXPECT_FALSE(fileHasPrefix(set, "/home/alice/Music"));
    EXPECT_FALSE(fileHasPrefix(set, ""));
}

TEST(Extensions, RemovableMediaFilter) {
    cx::test::FakeSystem sys;
    sys.addDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/host6/target6:0:0/6:0:0:0", false, {"sdb1"});
    sys.addDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", false, {"sda2"});
    sys.mount(sys.media() + "/Stick", "vfat", "/dev/sdb1");
    sys.mount(sys.media() + "/Data", "ext4", "/dev/sda2");
    sys.mount(sys.root() + "/mnt/Share", "nfs", "nas:/export");
    for (const QString& f : {"/Stick/a", "/Data/b"}) cx::test::FakeSystem::write(sys.media() + f, "x");
    cx::test::FakeSystem::write(sys.root() + "/mnt/Share/c", "x");
    QStringList paths{sys.media() + "/Stick/a", sys.media() + "/Data/b", sys.root() + "/mnt/Share/c",
                      sys.media() + "/Data/missing"};
    filterRemovableMediaFilePaths(paths);
    EXPECT_EQ(paths, QStringList{sys.media() + "/Data/b"});
}
