#include <sys/stat.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "tests/common/platform/FakeSystem.h"

using namespace TvUtility;
using cx::test::FakeSystem;

namespace {

class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = sys.root() + "/home/alice";
        QDir().mkpath(home);
        // The daemon reads alice's files as alice: her home must be reachable.
        const QString top = QFileInfo(sys.root()).path();  // the fake system's own temporary folder
        for (QString d = home; d.startsWith(top); d = QFileInfo(d).path()) ::chmod(QFile::encodeName(d).constData(), 0755);
        // ... and hers, as a real home is: what the daemon rewrites there it writes as her.
        ::chown(QFile::encodeName(home).constData(), 1000, 1000);
        FakeSystem::write(res.filePath("passwd"), "alice:x:1000:1000::" + home + ":/bin/sh\n");
        FakeSystem::write(res.filePath("console"), "alice\n");
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res.path()));
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(res.filePath("passwd")));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(res.filePath("console")));
        cx::platform::Plist::writeFile(res.filePath("Localizable.plist"),
                                       QVariantMap{{"WifdUzadiPath", "%@/wifi.plist"},
                                                   {"DestinationDrivePath", "%@/dest_%@.txt"},
                                                   {"WifiDeviceAddress", "%@/wifiaddr.txt"},
                                                   {"WifiDeviceDefaultAddress", "10.1.2.3"}});
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        qunsetenv("CALDRIX_CONSOLE_USER_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    FakeSystem sys;
    QTemporaryDir res;
    QString home;
};

}  // namespace

TEST_F(VolumesTest, VolumeListsNetworkAndExternalDevices) {
    sys.addDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", false, {"sda2"});
    sys.addDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/host6/target6:0:0/6:0:0:0", false, {"sdb1"});
    sys.addDisk("sdc", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", true, {"sdc1"});
    sys.addDisk("loop0", "virtual", false);
    sys.mount(sys.media() + "/Data", "ext4", "/dev/sda2");
    sys.mount(sys.media() + "/Stick", "vfat", "/dev/sdb1");
    sys.mount(sys.media() + "/Enclosure", "ext4", "/dev/sdc1");
    sys.mount(sys.media() + "/Installer", "iso9660", "/dev/loop0");
    sys.mount(sys.media() + "/.hidden", "ext4", "/dev/sda2");
    sys.mount(sys.root() + "/mnt/Share", "cifs", "//nas/share");

    EXPECT_EQ(listMountedVolumesPaths(),
              (QStringList{"/", sys.media() + "/Data", sys.media() + "/Stick", sys.media() + "/Enclosure",
                           sys.media() + "/Installer", sys.media() + "/.hidden", sys.root() + "/mnt/Share"}));
    EXPECT_EQ(filterDirectoryExcludingDiskImages(), (QStringList{"Data", "Stick", "Enclosure", "Share"}));

    updateListOfNetworkDevices();
    EXPECT_EQ(cx::foundation::currentNetworkDeviceList(),
              (QStringList{sys.media() + "/Enclosure", sys.media() + "/Stick", sys.root() + "/mnt/Share/"}));
    EXPECT_TRUE(IsNetworkDrive(sys.root() + "/mnt/Share/doc.txt"));
    EXPECT_TRUE(IsNetworkDrive(sys.root() + "/mnt/Share/"));
    EXPECT_TRUE(IsNetworkDrive(sys.media() + "/Stick/file"));
    EXPECT_FALSE(IsNetworkDrive(sys.media() + "/Data/file"));

    FakeSystem::write(sys.media() + "/Stick/f.txt", "x");
    FakeSystem::write(sys.media() + "/Data/f.txt", "x");
    EXPECT_TRUE(isFATFileSystem(sys.media() + "/Stick/f.txt"));
    EXPECT_FALSE(isFATFileSystem(sys.media() + "/Data/f.txt"));
    EXPECT_FALSE(isFATFileSystem(sys.media() + "/Stick/missing"));
    EXPECT_TRUE(isVolume(sys.media() + "/Stick"));
    EXPECT_FALSE(isVolume(sys.root() + "/mnt/Share"));
    EXPECT_TRUE(isMountedVolumeAtPath(sys.media() + "/Stick/"));
    EXPECT_FALSE(isMountedVolumeAtPath(sys.media() + "/Stick/sub"));
}

TEST_F(VolumesTest, BackupStoreFolders) {
    sys.mount(sys.media() + "/TM", "ext4", "/dev/sdb1");
    sys.mount(sys.media() + "/Other", "ext4", "/dev/sdc1");
    EXPECT_FALSE(isTimeMachineVolume(sys.media() + "/TM"));
    QDir().mkpath(sys.media() + "/TM/Backups.backupdb");
    EXPECT_TRUE(isTimeMachineVolume(sys.media() + "/TM"));
    FakeSystem::write(sys.media() + "/Other/backup_manifest.plist", "x");
    EXPECT_TRUE(isTimeMachineVolume(sys.media() + "/Other"));
    EXPECT_TRUE(timeMachineFolders().contains(sys.media() + "/TM/Backups.backupdb"));
    EXPECT_TRUE(isTimeMachineFolderPresent());
    EXPECT_TRUE(isTimeMachineFolderPresentLocallyAndInBackupSet({sys.media() + "/TM/Backups.backupdb"}));
    EXPECT_TRUE(isTimeMachineFolderPresentLocallyAndInBackupSet({"/x/Backups.backupdb/y"}));
    EXPECT_FALSE(isTimeMachineFolderPresentLocallyAndInBackupSet({"/home/alice"}));
}

TEST_F(VolumesTest, WifiDeviceRecords) {
    FakeSystem::write(home + "/dest_acct.txt", sys.media() + "/WiDrive\n");
    EXPECT_FALSE(isWifiDiskForUser("acct"));  // no Wi-Fi record at all

    cx::platform::Plist::writeFile(home + "/wifi.plist", QVariantMap{{"Other", 1}});
    EXPECT_FALSE(isWifiDiskForUser("acct"));  // entry missing: an ordinary disk
    cx::platform::Plist::writeFile(home + "/wifi.plist", QVariantMap{{"WifdUzadi", 7}});
    EXPECT_FALSE(isWifiDiskForUser("acct"));  // entry of another type

    // A single name is rewritten as a one-element list and keeps that form.
    cx::platform::Plist::writeFile(home + "/wifi.plist", QVariantMap{{"WifdUzadi", "WiDrive"}});
    EXPECT_TRUE(isWifiDiskForUser("acct"));
    EXPECT_EQ(cx::platform::Plist::readDictionary(home + "/wifi.plist")["WifdUzadi"].toList(),
              QVariantList{"WiDrive"});
    if (::geteuid() == 0) EXPECT_EQ(QFileInfo(home + "/wifi.plist").ownerId(), 1000u) << "rewritten as the console user";
    EXPECT_TRUE(isWifiDiskForUser("acct"));
    cx::platform::Plist::writeFile(home + "/wifi.plist", QVariantMap{{"WifdUzadi", QVariantList{"A", "B"}}});
    EXPECT_FALSE(isWifiDiskForUser("acct"));

    FakeSystem::write(home + "/wifiaddr.txt", "10.1.2.3");
    EXPECT_TRUE(isCaldrixWifiDiskForProfile("alice"));
    FakeSystem::write(home + "/wifiaddr.txt", "10.1.2.4");
    EXPECT_FALSE(isCaldrixWifiDiskForProfile("alice"));
    EXPECT_FALSE(isCaldrixWifiDiskForProfile("nobody"));
}

TEST_F(VolumesTest, PowerSourceAnswers) {
    EXPECT_FALSE(isLaptopDevice());
    EXPECT_FALSE(deviceChargingState(getBatteryStatusDetails()));  // nothing known: NO
    sys.addPowerSupply("BAT1", "Battery", "Discharging", 50);
    EXPECT_TRUE(isLaptopDevice());
    EXPECT_FALSE(deviceChargingState(internalBatteryPowerSource()));
    FakeSystem::write(sys.power() + "/BAT1/status", "Charging\n");
    EXPECT_TRUE(deviceChargingState(internalBatteryPowerSource()));
    EXPECT_FALSE(deviceChargingState(QVariantMap{{"Type", "InternalBattery"}}));  // no state: NO
}
