#include <gtest/gtest.h>

#include "common/platform/Volumes.h"
#include "tests/common/platform/FakeSystem.h"

using cx::platform::DeviceBus;
using cx::platform::Volumes;

TEST(Volumes, MountInfoParsingDecodesEscapesAndSkipsMalformedLines) {
    const QByteArray text =
        "36 35 98:0 /mnt1 /media/alice/My\\040Disk rw,noatime master:1 - vfat /dev/sdb1 rw,errors=continue\n"
        "garbage line\n"
        "37 35 0:52 / /mnt/share rw - cifs //server/share rw\n"
        "38 35 0:53 / /net rw shared:7 unbindable - nfs4 server:/export rw\n"
        "39 35 0:54 / relative rw - ext4 /dev/sdc1 rw\n"
        "40 35 0:55 / /x rw\n";
    const auto t = Volumes::parseMountInfo(text);
    ASSERT_EQ(t.size(), 3);
    EXPECT_EQ(t[0].mountPoint, "/media/alice/My Disk");
    EXPECT_EQ(t[0].fsType, "vfat");
    EXPECT_EQ(t[0].source, "/dev/sdb1");
    EXPECT_EQ(t[0].majorMinor, "98:0");
    EXPECT_EQ(t[1].source, "//server/share");
    EXPECT_EQ(t[2].fsType, "nfs4");
}

TEST(Volumes, DevicesAreClassifiedFromSysfs) {
    cx::test::FakeSystem sys;
    sys.addDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", false, {"sda1", "sda2"});
    sys.addDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", false, {"sdb1"});
    sys.addDisk("sdc", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", true, {"sdc1"});
    sys.addDisk("mmcblk0", "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:0001", true, {"mmcblk0p1"});
    sys.addDisk("loop3", "virtual", false);
    sys.addDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", false, {"nvme0n1p1"});

    sys.mount(sys.media() + "/Internal", "ext4", "/dev/sda2");
    sys.mount(sys.media() + "/Stick", "vfat", "/dev/sdb1");
    sys.mount(sys.media() + "/Enclosure", "ext4", "/dev/sdc1");
    sys.mount(sys.media() + "/Card", "exfat", "/dev/mmcblk0p1");
    sys.mount(sys.media() + "/Image", "hfsplus", "/dev/loop3");
    sys.mount(sys.media() + "/Fast", "ext4", "/dev/nvme0n1p1");
    sys.mount(sys.root() + "/mnt/Share", "cifs", "//nas/share");
    sys.mount(sys.root() + "/elsewhere/NotAVolume", "ext4", "/dev/sda1");

    const auto vols = Volumes::mountedVolumes();
    ASSERT_EQ(vols.size(), 7);
    auto byName = [&](const QString& n) {
        for (const auto& v : vols)
            if (v.name == n) return v;
        ADD_FAILURE() << n.toStdString();
        return cx::platform::VolumeInfo{};
    };
    struct Expect {
        const char* name;
        DeviceBus bus;
        bool image, removable, network, internal;
    } expects[] = {
        {"Internal", DeviceBus::Ata, false, false, false, true},
        {"Stick", DeviceBus::Usb, false, false, false, false},
        {"Enclosure", DeviceBus::Ata, false, true, false, false},
        {"Card", DeviceBus::Mmc, false, true, false, false},
        {"Image", DeviceBus::Virtual, true, false, false, false},
        {"Fast", DeviceBus::Nvme, false, false, false, true},
        {"Share", DeviceBus::Unknown, false, false, true, false},
    };
    for (const auto& e : expects) {
        const auto v = byName(e.name);
        EXPECT_EQ(v.bus, e.bus) << e.name;
        EXPECT_EQ(v.isDiskImage, e.image) << e.name;
        EXPECT_EQ(v.isRemovable, e.removable) << e.name;
        EXPECT_EQ(v.isNetwork, e.network) << e.name;
        EXPECT_EQ(v.isInternal, e.internal) << e.name;
    }
    EXPECT_EQ(byName("Stick").disk, "sdb");
    EXPECT_TRUE(Volumes::isFatFileSystemType(byName("Stick").fsType));
    EXPECT_FALSE(Volumes::isFatFileSystemType(byName("Card").fsType));  // exFAT is not FAT
}

TEST(Volumes, NameAndMountPointPairAndVolumeFolders) {
    cx::test::FakeSystem sys;
    sys.mount(sys.media() + "/Backup Disk", "ext4", "/dev/sdb1");
    sys.mount(sys.media() + "/Backup", "ext4", "/dev/sdc1");
    EXPECT_EQ(Volumes::mountPointForVolumeName("Backup Disk"), sys.media() + "/Backup Disk");
    EXPECT_EQ(Volumes::mountPointForVolumeName("Backup"), sys.media() + "/Backup");
    EXPECT_EQ(Volumes::mountPointForVolumeName("Missing"), "");
    EXPECT_EQ(Volumes::mountPointForVolumeName("../x"), "");
    EXPECT_EQ(Volumes::volumeNameForMountPoint(sys.media() + "/Backup/"), "Backup");
    EXPECT_EQ(Volumes::volumeNameForMountPoint(sys.media()), "");
    EXPECT_EQ(Volumes::volumeFolderForPath(sys.media() + "/Backup/a/b.txt"), sys.media() + "/Backup");
    EXPECT_EQ(Volumes::volumeFolderForPath(sys.media() + "/Gone/a"), sys.media() + "/Gone");
    EXPECT_EQ(Volumes::volumeFolderForPath("/home/alice/a"), "");

    // The deepest mount holding a path wins.
    const auto e = Volumes::mountEntryForPath(sys.media() + "/Backup Disk/file");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->source, "/dev/sdb1");
    EXPECT_EQ(Volumes::mountEntryForPath("/usr")->mountPoint, "/");
    EXPECT_TRUE(Volumes::isMountPoint(sys.media() + "/Backup"));
    EXPECT_FALSE(Volumes::isMountPoint(sys.media()));
}

TEST(Volumes, NetworkTypesAndSizes) {
    EXPECT_TRUE(Volumes::isNetworkFileSystem("cifs", "//h/s"));
    EXPECT_TRUE(Volumes::isNetworkFileSystem("nfs", "h:/x"));
    EXPECT_TRUE(Volumes::isNetworkFileSystem("fuse.sshfs", "u@h:"));
    EXPECT_FALSE(Volumes::isNetworkFileSystem("ext4", "/dev/sda1"));
    quint64 total = 0, free = 0;
    ASSERT_TRUE(Volumes::fileSystemSize("/", &total, &free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_FALSE(Volumes::fileSystemSize("/no/such/path", &total, &free));
}
