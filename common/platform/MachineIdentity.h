#pragma once
// What identifies this machine and its system: hardware serial, names, model,
// processor, memory and OS release. CALDRIX_HOST_ROOT names a folder that stands
// for "/" in every file read here (etc/machine-id, etc/machine-info,
// etc/hostname, etc/os-release, sys/class/dmi/id/*, proc/cpuinfo,
// proc/meminfo); with it set the host name is read from etc/hostname.
#include <QString>

namespace cx::platform {

struct OsRelease {
    bool found = false;  // the os-release file could be read
    QString name;        // NAME
    QString versionId;   // VERSION_ID, e.g. "12" or "22.04"
    QString prettyName;  // PRETTY_NAME
};

class MachineIdentity {
public:
    // DMI product serial (vendor placeholders ignored), else the machine id; "" when neither.
    static QString hardwareSerial();
    // The name a person gave the machine (PRETTY_HOSTNAME), else the host name.
    static QString computerName();
    // The static host name.
    static QString localHostName();
    // DMI product name ("" when unknown).
    static QString hardwareModel();
    // "model name" of the first processor ("" when unknown).
    static QString processorName();
    // Total memory in bytes, 0 when unknown.
    static qint64 memoryBytes();
    // Processors online.
    static long activeProcessorCount();
    // Kernel machine field (uname -m), e.g. "x86_64".
    static QString machineArchitecture();
    static OsRelease osRelease();

    // The file standing for an absolute system path (CALDRIX_HOST_ROOT applied).
    static QString hostPath(const QString& absolutePath);
};

}  // namespace cx::platform
