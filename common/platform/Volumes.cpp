#include "common/platform/Volumes.h"

#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cx::platform {
namespace {

QString envPath(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Mount tables escape blank, tab, newline and backslash as \ooo.
QString unescapeOctal(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], d = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
                out.append(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (d - '0')));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return QString::fromUtf8(out);
}

QString readFirstLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readLine()).trimmed();
}

bool matchesRootPattern(const QString& folder, const QString& pattern) {
    const QStringList a = folder.split('/', Qt::SkipEmptyParts);
    const QStringList b = pattern.split('/', Qt::SkipEmptyParts);
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (b[i] != QLatin1String("*") && a[i] != b[i]) return false;
    return true;
}

bool isUnderVolumeRoot(const QString& mountPoint, const QStringList& patterns) {
    const QFileInfo fi(mountPoint);
    const QString parent = QDir::cleanPath(fi.path());
    if (QDir::cleanPath(mountPoint) == parent) return false;
    for (const QString& p : patterns)
        if (matchesRootPattern(parent, p)) return true;
    return false;
}

// Whole-disk name of a block device name ("sdb1" -> "sdb"), "" when sysfs does not know it.
QString wholeDisk(const QString& sys, const QString& dev) {
    if (dev.isEmpty()) return QString();
    if (QFileInfo::exists(sys + "/block/" + dev)) return dev;
    const QDir blocks(sys + "/block");
    for (const QString& disk : blocks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QFileInfo::exists(sys + "/block/" + disk + "/" + dev)) return disk;
    return QString();
}

}  // namespace

QString Volumes::sysfsRoot() {
    const QString o = envPath("CALDRIX_SYSFS_ROOT");
    return o.isEmpty() ? QStringLiteral("/sys") : QDir::cleanPath(o);
}

QList<MountEntry> Volumes::parseMountInfo(const QByteArray& text) {
    QList<MountEntry> out;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QList<QByteArray> f = rawLine.simplified().split(' ');
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        const qsizetype dash = f.indexOf("-");
        if (dash < 6 || dash + 1 >= f.size()) continue;
        MountEntry e;
        e.majorMinor = QString::fromLatin1(f[2]);
        e.mountPoint = unescapeOctal(f[4]);
        e.fsType = QString::fromUtf8(f[dash + 1]);
        e.source = dash + 2 < f.size() ? unescapeOctal(f[dash + 2]) : QString();
        if (!e.mountPoint.startsWith('/')) continue;
        out.append(e);
    }
    return out;
}

QList<MountEntry> Volumes::mountTable() {
    QString path = envPath("CALDRIX_MOUNTINFO_FILE");
    if (path.isEmpty()) path = QStringLiteral("/proc/self/mountinfo");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return parseMountInfo(f.readAll());
}

std::optional<MountEntry> Volumes::mountEntryForPath(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    const QString abs = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    const QString real = QFileInfo(abs).canonicalFilePath();
    const QString p = real.isEmpty() ? abs : real;
    std::optional<MountEntry> best;
    for (const MountEntry& e : mountTable()) {
        const QString mp = QDir::cleanPath(e.mountPoint);
        const bool inside = mp == QLatin1String("/") || p == mp || p.startsWith(mp + '/');
        // Later entries mount over earlier ones at the same point.
        if (inside && (!best || mp.size() >= QDir::cleanPath(best->mountPoint).size())) best = e;
    }
    return best;
}

bool Volumes::isMountPoint(const QString& path) {
    if (path.isEmpty()) return false;
    const QString p = QDir::cleanPath(path);
    for (const MountEntry& e : mountTable())
        if (QDir::cleanPath(e.mountPoint) == p) return true;
    return false;
}

QStringList Volumes::volumeRootPatterns() {
    const QString o = envPath("CALDRIX_VOLUME_ROOTS");
    if (!o.isEmpty()) return o.split(':', Qt::SkipEmptyParts);
    return {QStringLiteral("/media"), QStringLiteral("/media/*"), QStringLiteral("/run/media/*"),
            QStringLiteral("/mnt")};
}

bool Volumes::isNetworkFileSystem(const QString& fsType, const QString& source) {
    static const QStringList kNetworkTypes = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "smb2", "afs",
                                              "ncpfs", "9p", "ceph", "glusterfs", "davfs", "sshfs",
                                              "fuse.sshfs", "fuse.davfs2", "fuse.glusterfs", "fuse.rclone"};
    return source.contains(QLatin1String("//")) || kNetworkTypes.contains(fsType.toLower());
}

bool Volumes::isFatFileSystemType(const QString& fsType) {
    const QString t = fsType.toLower();
    return t == QLatin1String("vfat") || t == QLatin1String("msdos") || t == QLatin1String("fat");
}

VolumeInfo Volumes::describeMount(const MountEntry& entry) {
    VolumeInfo v;
    v.mountPoint = QDir::cleanPath(entry.mountPoint);
    v.name = v.mountPoint == QLatin1String("/") ? QString() : QFileInfo(v.mountPoint).fileName();
    v.fsType = entry.fsType;
    v.source = entry.source;
    v.isNetwork = isNetworkFileSystem(entry.fsType, entry.source);
    if (v.isNetwork || !entry.source.startsWith(QLatin1String("/dev/"))) return v;

    const QString sys = sysfsRoot();
    // /dev/disk/by-label/X and /dev/mapper/X are links to the kernel name.
    QString dev = QFileInfo(entry.source).fileName();
    {
        const QString target = QFileInfo(entry.source).canonicalFilePath();
        if (!target.isEmpty()) dev = QFileInfo(target).fileName();
    }
    v.disk = wholeDisk(sys, dev);
    if (v.disk.isEmpty()) return v;
    v.isBlockDevice = true;
    v.isDiskImage = v.disk.startsWith(QLatin1String("loop")) || QFileInfo::exists(sys + "/block/" + v.disk + "/loop");
    v.isRemovable = readFirstLine(sys + "/block/" + v.disk + "/removable") == QLatin1String("1");
    const QString devPath = QFileInfo(sys + "/block/" + v.disk).canonicalFilePath();
    if (devPath.contains(QLatin1String("/usb")))
        v.bus = DeviceBus::Usb;
    else if (devPath.contains(QLatin1String("/mmc")))
        v.bus = DeviceBus::Mmc;
    else if (devPath.contains(QLatin1String("/nvme")))
        v.bus = DeviceBus::Nvme;
    else if (devPath.contains(QLatin1String("/ata")))
        v.bus = DeviceBus::Ata;
    else if (devPath.contains(QLatin1String("/virtual/")))
        v.bus = DeviceBus::Virtual;
    else if (devPath.contains(QLatin1String("/host")))
        v.bus = DeviceBus::Scsi;
    v.isInternal = !v.isRemovable && v.bus != DeviceBus::Usb && v.bus != DeviceBus::Mmc && !v.isDiskImage;
    return v;
}

QList<VolumeInfo> Volumes::mountedVolumes() {
    const QStringList patterns = volumeRootPatterns();
    QList<VolumeInfo> out;
    for (const MountEntry& e : mountTable()) {
        if (!isUnderVolumeRoot(e.mountPoint, patterns)) continue;
        const QString mp = QDir::cleanPath(e.mountPoint);
        for (qsizetype i = 0; i < out.size(); ++i)
            if (out[i].mountPoint == mp) {
                out.removeAt(i);
                break;
            }
        out.append(describeMount(e));
    }
    return out;
}

QString Volumes::mountPointForVolumeName(const QString& name) {
    if (name.isEmpty() || name.contains('/')) return QString();
    for (const VolumeInfo& v : mountedVolumes())
        if (v.name == name) return v.mountPoint;
    return QString();
}

QString Volumes::volumeNameForMountPoint(const QString& mountPoint) {
    if (mountPoint.isEmpty()) return QString();
    const QString mp = QDir::cleanPath(mountPoint);
    for (const VolumeInfo& v : mountedVolumes())
        if (v.mountPoint == mp) return v.name;
    return QString();
}

QString Volumes::volumeFolderForPath(const QString& path) {
    if (!path.startsWith('/')) return QString();
    const QStringList parts = QDir::cleanPath(path).split('/', Qt::SkipEmptyParts);
    const QStringList patterns = volumeRootPatterns();
    // The shortest prefix that is a volume folder: a root pattern plus one name.
    for (qsizetype n = 2; n <= parts.size(); ++n) {
        const QString folder = '/' + parts.mid(0, n).join('/');
        if (isUnderVolumeRoot(folder, patterns)) return folder;
    }
    return QString();
}

bool Volumes::fileSystemSize(const QString& path, quint64* total, quint64* free) {
    struct statvfs s {};
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &s) != 0) return false;
    if (total) *total = static_cast<quint64>(s.f_blocks) * s.f_frsize;
    if (free) *free = static_cast<quint64>(s.f_bfree) * s.f_frsize;
    return true;
}

}  // namespace cx::platform
