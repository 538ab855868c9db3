#pragma once
// Volume questions: mounted volumes, disk images, FAT, network and external
// devices, backup-store folders, the Wi-Fi storage device, the power source and
// Internet reachability. Volumes come from the platform layer
// (common/platform/Volumes.h): a volume is a file system mounted directly in a
// volumes root; the boot volume is "/".
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace TvUtility {

// "/" followed by the mount point of every mounted volume.
QStringList listMountedVolumesPaths();
bool isFATFileSystem(const QString& path);
// YES for the mount point of a volume on a block device.
bool isVolume(const QString& path);
bool isMountedVolumeAtPath(const QString& path);
// Names of the mounted volumes that are not disk images (loop devices) nor hidden.
QStringList filterDirectoryExcludingDiskImages();
// Mount points of the file systems on local disks, without the first, as a plist
// array in the file of "systemDiskPartitionDetails".
bool writeAppleFileSystemPartionDetails();

// Backup-store folders ("Backups.backupdb") at the top of mounted volumes.
QStringList timeMachineFolders();
bool isTimeMachineFolderPresent();
bool isTimeMachineFolderPresentLocallyAndInBackupSet(const QStringList& backupSet);
bool isTimeMachineVolume(const QString& volumePath);

// Whether the account user's local-backup destination is a Wi-Fi storage device.
bool isWifiDiskForUser(const QString& user);
// Whether the local user's Wi-Fi device address is the system device's default address.
bool isCaldrixWifiDiskForProfile(const QString& profile);

void updateListOfNetworkDevices();
void listOfNetworkDevices();
void getUsbDeviceList();
bool IsNetworkDrive(const QString& path);

// Description of the internal battery; empty when there is none.
QVariantMap internalBatteryPowerSource();
bool isLaptopDevice();
QVariantMap getBatteryStatusDetails();
// YES on external power; NO for an empty description.
bool deviceChargingState(const QVariantMap& batteryDescription);

bool isActiveInternetAvailable();
bool isActiveInternetAvailableProxyCheck();

}  // namespace TvUtility

namespace cx::foundation {
// Deployment settings read from the path table, with built-in defaults.
QString wifiDeviceDefaultAddress();  // key "WifiDeviceDefaultAddress"
QString reachabilityPageURL();       // key "ReachabilityPageURL"
// The current network-device set (for tests and traces).
QStringList currentNetworkDeviceList();
}  // namespace cx::foundation
