#pragma once
// A fake mount table, sysfs block tree and power-supply folder in a temp dir,
// installed through the platform overrides for the life of the object.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace cx::test {

class FakeSystem {
public:
    FakeSystem() {
        root_ = QDir(tmp_.path()).filePath("root");
        QDir().mkpath(sys() + "/block");
        QDir().mkpath(power());
        QDir().mkpath(root_ + "/media/alice");
        qputenv("CALDRIX_MOUNTINFO_FILE", QFile::encodeName(tmp_.filePath("mountinfo")));
        qputenv("CALDRIX_SYSFS_ROOT", QFile::encodeName(sys()));
        qputenv("CALDRIX_POWER_SUPPLY_ROOT", QFile::encodeName(power()));
        qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(root_ + "/media/*:" + root_ + "/mnt"));
        writeMountInfo();
    }
    ~FakeSystem() {
        qunsetenv("CALDRIX_MOUNTINFO_FILE");
        qunsetenv("CALDRIX_SYSFS_ROOT");
        qunsetenv("CALDRIX_POWER_SUPPLY_ROOT");
        qunsetenv("CALDRIX_VOLUME_ROOTS");
    }

    QString root() const { return root_; }  // stands for "/" of the fake machine's volumes
    QString sys() const { return tmp_.filePath("sys"); }
    QString power() const { return tmp_.filePath("power_supply"); }
    QString media() const { return root_ + "/media/alice"; }

    // A whole disk under a device path like "pci0000:00/0000:00:14.0/usb1/1-1/host6"; partitions
    // get their own folder with a "partition" file, as the kernel lays them out.
    void addDisk(const QString& disk, const QString& devicePath, bool removable, const QStringList& partitions = {}) {
        const QString dir = sys() + "/devices/" + devicePath + "/block/" + disk;
        QDir().mkpath(dir);
        write(dir + "/removable", removable ? "1\n" : "0\n");
        for (const QString& p : partitions) {
            QDir().mkpath(dir + "/" + p);
            write(dir + "/" + p + "/partition", "1\n");
        }
        if (disk.startsWith("loop")) QDir().mkpath(dir + "/loop");
        QFile::link(dir, sys() + "/block/" + disk);
    }

    // Mounts (in the fake table only) a file system; a mount point under root() is created.
    void mount(const QString& mountPoint, const QString& fsType, const QString& source) {
        QDir().mkpath(mountPoint);
        QString escaped = mountPoint;
        escaped.replace(" ", "\\040");
        lines_ += QString("%1 1 8:%1 / %2 rw,relatime shared:1 - %3 %4 rw\n")
                      .arg(id_++)
                      .arg(escaped, fsType, source);
        writeMountInfo();
    }

    void addPowerSupply(const QString& name, const QString& type, const QString& status, int capacity = -1,
                        const QString& scope = QString()) {
        const QString dir = power() + "/" + name;
        QDir().mkpath(dir);
        write(dir + "/type", type + "\n");
        if (!status.isEmpty()) write(dir + "/status", status + "\n");
        if (capacity >= 0) write(dir + "/capacity", QString::number(capacity) + "\n");
        if (!scope.isEmpty()) write(dir + "/scope", scope + "\n");
    }

    static void write(const QString& path, const QString& text) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
    }

private:
    void writeMountInfo() {
        write(tmp_.filePath("mountinfo"), "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" + lines_);
    }
    QTemporaryDir tmp_;
    QString root_;
    QString lines_;
    int id_ = 100;
};

}  // namespace cx::test
