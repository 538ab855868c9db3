#include "daemon/scheduler/UpdateCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include "common/platform/AtomicFile.h"
#include "common/platform/Plist.h"

namespace cx::scheduler {

namespace {

bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The SHA-256 of a root-only regular file, read through one descriptor.
std::optional<QByteArray> sha256Of(const QString& path, QString* why) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot open %1").arg(path);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st)) {
        ::close(fd);
        *why = QStringLiteral("%1 is not a root-owned regular file others cannot write").arg(path);
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            *why = QStringLiteral("cannot read %1").arg(path);
            return std::nullopt;
        }
        if (n == 0) break;
        hash.addData(QByteArrayView(buf, n));
    }
    ::close(fd);
    return hash.result().toHex();
}

}  // namespace

bool UpdateCheck::isRootOnlyFile(const QString& path, QString* why) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (why) *why = QStringLiteral("missing");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = QStringLiteral("not a regular file");
        return false;
    }
    if (!rootOnly(st)) {
        if (why) *why = QStringLiteral("not owned by root or writable by others");
        return false;
    }
    // Its folder must be root's as well, or the file could be swapped.
    struct stat dir {};
    if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &dir) != 0 || !rootOnly(dir)) {
        if (why) *why = QStringLiteral("its folder is not root's alone");
        return false;
    }
    return true;
}

bool UpdateCheck::canProceedSilentInstalation() const {
    if (host_.isApplicationRunning && host_.isApplicationRunning()) return false;
    if (host_.isAnyBackupOrRestoreRunning && host_.isAnyBackupOrRestoreRunning()) return false;
    return true;
}

UpdateCheck::Outcome UpdateCheck::checkForUpdate() {
    const Outcome outcome = installIfRequested();
    if (host_.afterUpdateCheck) host_.afterUpdateCheck();
    return outcome;
}

UpdateCheck::Outcome UpdateCheck::installIfRequested() {
    auto trace = [this](const QString& t) {
        if (host_.trace) host_.trace(t);
    };
    const QString request = host_.rootFolder + QStringLiteral("/checkfile.plist");
    struct stat st {};
    if (host_.rootFolder.isEmpty() || ::lstat(QFile::encodeName(request).constData(), &st) != 0) return Outcome::NoRequest;
    QString why;
    if (!isRootOnlyFile(request, &why)) {
        trace(QStringLiteral("Update request %1 ignored: %2").arg(request, why));
        return Outcome::Refused;
    }
    const QVariantMap r = cx::platform::Plist::readDictionary(request);
    const bool silent = r.value("InstallType").toString() == QLatin1String("SilentInstall");
    if (silent && !canProceedSilentInstalation()) return Outcome::Waiting;

    QString setup;
    if (host_.applicationName == QLatin1String("Caldrix") || host_.applicationName == QLatin1String("Tarvex")) {
        setup = host_.applicationName;
    } else {
        setup = r.value("SetupName").toString();
        if (setup.isEmpty()) trace(QStringLiteral("SetupName not found in update config file"));
    }
    // The package the installer takes must be the one the preferences name.
    const QString package = host_.rootFolder + u'/' + setup;
    QString prefsWhy;
    const QString expected = isRootOnlyFile(host_.daemonPreferences, &prefsWhy)
                                 ? cx::platform::Plist::readDictionary(host_.daemonPreferences)
                                       .value("UpdatePackageSHA256")
                                       .toString()
                                       .trimmed()
                                       .toLower()
                                 : QString();
    if (expected.isEmpty()) {
        trace(QStringLiteral("Update not installed: no package checksum in the root-owned preferences %1 %2")
                  .arg(host_.daemonPreferences, prefsWhy));
        QFile::remove(request);
        return Outcome::NotVerified;
    }
    const auto actual = setup.isEmpty() || setup.contains(u'/') ? std::nullopt : sha256Of(package, &why);
    if (!actual || QString::fromLatin1(*actual) != expected) {
        trace(QStringLiteral("Update not installed: the package %1 does not match its checksum %2").arg(package, why));
        QFile::remove(request);
        return Outcome::NotVerified;
    }
    const QString installer = host_.programFolder + QStringLiteral("/installApp");
    if (!isRootOnlyFile(installer, &why)) {
        trace(QStringLiteral("Update not installed: the installer %1 is %2").arg(installer, why));
        return Outcome::StartFailed;
    }
    if (silent) {
        const QString cleaner = host_.programFolder + QStringLiteral("/launchApp");
        if (isRootOnlyFile(cleaner, &why))
            host_.startDetached(cleaner, {host_.rootFolder, host_.applicationFullName});
        else
            trace(QStringLiteral("Content cleaner %1 not started: %2").arg(cleaner, why));
    }
    cx::platform::writeFileAtomically(host_.rootFolder + QStringLiteral("/autoLaunchCheckfile.txt"), "0", 0644);
    if (silent && host_.sendUpdateProgress) host_.sendUpdateProgress();
    if (!host_.syncAutoUpdate.isEmpty()) cx::platform::writeFileAtomically(host_.syncAutoUpdate, "0", 0644);
    QString fullName = host_.applicationFullName;
    fullName.remove(u' ');
    if (!host_.startDetached(installer, {host_.rootFolder, fullName, setup})) {
        trace(QStringLiteral("Update installer %1 did not start; the request stays").arg(installer));
        return Outcome::StartFailed;
    }
    // Consumed only once the installer runs.
    QFile::remove(request);
    return Outcome::Started;
}

}  // namespace cx::scheduler
