#pragma once
// Mounted file systems and volumes. The desktop convention "a volume is a
// folder named after it inside one volumes folder" becomes one function pair,
// volume name <-> mount point: a volume is a file system mounted directly
// inside a volumes root (/media, /media/<user>, /run/media/<user>, /mnt).
// Every program uses these functions; nothing else joins a volumes folder itself.
//
// Test substitutes (environment, read at every call):
//   CALDRIX_MOUNTINFO_FILE  replaces /proc/self/mountinfo
//   CALDRIX_SYSFS_ROOT      replaces /sys (block devices: <root>/block/<disk>)
//   CALDRIX_VOLUME_ROOTS    ':'-separated volume roots; a '*' component matches
//                           any one folder name (default "/media:/media/*:/run/media/*:/mnt")
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace cx::platform {

struct MountEntry {
    QString mountPoint;  // octal escapes of the mount table decoded
    QString fsType;      // "ext4", "vfat", "cifs", "fuse.sshfs", ...
    QString source;      // "/dev/sdb1", "//server/share", "server:/export", ...
    QString majorMinor;  // "8:17"
};

enum class DeviceBus { Unknown, Usb, Mmc, Ata, Nvme, Scsi, Virtual };

struct VolumeInfo {
    QString name;        // last component of the mount point
    QString mountPoint;
    QString fsType;
    QString source;
    QString disk;        // whole-disk block device name ("sdb"), "" when not a block device
    DeviceBus bus = DeviceBus::Unknown;
    bool isBlockDevice = false;
    bool isDiskImage = false;  // backed by a loop device
    bool isRemovable = false;  // the kernel's removable flag of the disk
    bool isNetwork = false;
    bool isInternal = false;   // a fixed disk on an internal bus
};

class Volumes {
public:
    static QList<MountEntry> mountTable();
    // Parses mountinfo text (exposed for tests); malformed lines are skipped.
    static QList<MountEntry> parseMountInfo(const QByteArray& text);
    // The mount that holds a path (longest mount-point prefix of the path made absolute).
    static std::optional<MountEntry> mountEntryForPath(const QString& path);
    static bool isMountPoint(const QString& path);

    static QStringList volumeRootPatterns();
    // The mounted volumes, in mount-table order (a later mount over the same point wins).
    static QList<VolumeInfo> mountedVolumes();
    // Mount point of the named volume, "" when none is mounted under that name.
    static QString mountPointForVolumeName(const QString& name);
    // Volume name of a mount point, "" when the path is not a volume's mount point.
    static QString volumeNameForMountPoint(const QString& mountPoint);
    // For a path inside a volumes root: the volume's folder (root + name); "" otherwise.
    static QString volumeFolderForPath(const QString& path);

    static bool isNetworkFileSystem(const QString& fsType, const QString& source);
    static bool isFatFileSystemType(const QString& fsType);
    // Block-device facts of a mount source ("/dev/sdb1") from sysfs.
    static VolumeInfo describeMount(const MountEntry& entry);
    static QString sysfsRoot();

    // Capacity of the file system holding the path; false when it cannot be queried.
    static bool fileSystemSize(const QString& path, quint64* total, quint64* free);
};

}  // namespace cx::platform
