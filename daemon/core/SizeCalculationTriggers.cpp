#include "daemon/core/SizeCalculationTriggers.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QVariantMap>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::core {

namespace {

const char* const kFlagKeys[3] = {"LocalBackupsetSizeFlagPath", "LocalExpressBackupsetSizeFlagPath",
                                  "BackupsetSizeFlagPath"};
const char* const kSizeKeys[3] = {"LocalBackupsetSizePath", "LocalExpressBackupsetSizePath", "BackupsetSizePath"};
const QString kProgress = QStringLiteral(".progress");

// Index into the per-kind arrays: local 0, express 1, online 2.
int slot(int kind) { return kind == SizeKindLocal ? 0 : kind == SizeKindExpress ? 1 : 2; }

// Writes a small text file as `user` (its rights, its ownership), atomically;
// a link at the path is replaced, never followed.
bool writeUserText(const QString& path, const QString& user, const QByteArray& bytes) {
    std::optional<cx::platform::FsIdentity> id = cx::platform::fsIdentityOf(user);
    if (!id) return false;
    cx::platform::ScopedThreadFsIdentity as(&*id);
    if (as.failed()) return false;
    const QString folder = QFileInfo(path).path();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) return false;
    cx::platform::FileAccess access;
    access.mode = 0644;
    if (::geteuid() == 0) {
        access.owner = id->uid;
        access.group = id->gid;
    }
    return cx::platform::writeFileAtomically(path, bytes, access);
}

}  // namespace

QString sanitizedSizeFlag(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return {};
    const QString name = t.endsWith(kProgress) ? t.chopped(kProgress.size()) : t;
    if (!cx::isSafePathComponent(name) || name.contains(QLatin1Char('\n'))) return {};
    return t;
}

SizeCalculationTriggers::SizeCalculationTriggers(Host host) : host_(std::move(host)) {
    for (int i = 0; i < 3; ++i) calculators_[i] = &none_[i];
    if (!host_.sleepMs) host_.sleepMs = [](int ms) { QThread::msleep(ms); };
}

void SizeCalculationTriggers::setCalculator(int kind, IBackgroundSizeCalculator* calculator) {
    std::lock_guard lock(mutex_);
    const int i = slot(kind);
    calculators_[i] = calculator ? calculator : &none_[i];
}

IBackgroundSizeCalculator& SizeCalculationTriggers::calculator(int kind) {
    std::lock_guard lock(mutex_);
    return *calculators_[slot(kind)];
}

QString SizeCalculationTriggers::flagPath(int kind) const {
    const QString console = host_.consoleUserName ? host_.consoleUserName() : QString();
    if (!cx::isSafePathComponent(console)) return {};
    const QString home = host_.homeOf ? host_.homeOf(console) : QString();
    if (home.isEmpty()) return {};
    return cx::PathRules::fillStandardized(TvLocalizedString(QLatin1String(kFlagKeys[slot(kind)])), {home});
}

QString SizeCalculationTriggers::sizePlistPath(int kind, const QString& user) const {
    const QString console = host_.consoleUserName ? host_.consoleUserName() : QString();
    if (!cx::isSafePathComponent(console) || !cx::isSafePathComponent(user)) return {};
    const QString home = host_.homeOf ? host_.homeOf(console) : QString();
    if (home.isEmpty()) return {};
    QString path = cx::PathRules::fillStandardized(TvLocalizedString(QLatin1String(kSizeKeys[slot(kind)])), {home, user});
    if (slot(kind) == 2 && !path.isEmpty() && host_.typeOfUser) {
        const int type = host_.typeOfUser(user);
        if ((type == 1 || type == 2) && host_.checkDedupStatusFromPlist && host_.checkDedupStatusFromPlist())
            path = QFileInfo(path).path() + QStringLiteral("/NetworkDriveSize.plist");
    }
    return path;
}

QString SizeCalculationTriggers::readFlag(int kind) const {
    const QString path = flagPath(kind);
    if (path.isEmpty()) return {};
    const auto read = cx::platform::readUserFile(path, host_.consoleUserName(), 4096);
    if (!read.ok) return {};
    const QString text = QString::fromUtf8(read.bytes);
    const QString safe = sanitizedSizeFlag(text);
    if (safe.isEmpty() && !text.trimmed().isEmpty())
        daemonTrace(QStringLiteral("Size flag %1 does not name a user; taken as empty").arg(path));
    return safe;
}

bool SizeCalculationTriggers::writeFlag(int kind, const QString& text, int attempts) {
    const QString path = flagPath(kind);
    if (path.isEmpty()) return false;
    const QString console = host_.consoleUserName();
    for (int i = 0; i < attempts; ++i) {
        if (writeUserText(path, console, text.toUtf8())) return true;
        if (i + 1 < attempts) host_.sleepMs(int(cx::platform::Clock::instance().scaledMs(1000)));
    }
    daemonTrace(QStringLiteral("Could not write the size flag %1").arg(path));
    return false;
}

void SizeCalculationTriggers::tick() {
    backupSetDidChange();
    localBackupSetDidChange();
    localExpressBackupSetDidChange();
}

void SizeCalculationTriggers::kindDidChange(int kind) {
    std::lock_guard lock(mutex_);
    const int i = slot(kind);
    IBackgroundSizeCalculator& calc = *calculators_[i];
    const QString flag = readFlag(kind);
    if (flag.isEmpty()) {
        // Only a running calculation is stopped; an idle one costs nothing.
        if (calc.isCalculatingSize()) calc.stopCalculation();
        return;
    }
    if (flag.endsWith(kProgress)) return;
    QString user = flag;
    bool ok = false;
    const QVariant plist = cx::platform::readUserPlist(sizePlistPath(kind, user), host_.consoleUserName(), &ok);
    const QVariantMap sizes = plist.toMap();
    if (!ok || sizes.isEmpty()) {
        if (ok && plist.typeId() != QMetaType::QVariantMap)
            daemonTrace(QStringLiteral("Size plist of %1 is no dictionary; request reset").arg(user));
        unscheduleSizeCalculation(kind);
        return;
    }
    QStringList paths;
    const bool all = calc.shouldCalculateSizeForUIDisplay();
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        if (all || it.value().toString() == QLatin1String("--")) paths << it.key();
    if (paths.isEmpty()) {
        unscheduleSizeCalculation(kind);
        return;
    }
    if (lastStartMs_[i]) {
        const qint64 seconds = (cx::platform::Clock::instance().nowMs() - *lastStartMs_[i]) / 1000;
        lastStartMs_[i].reset();
        if (seconds <= 4) return;
    }
    if (calc.isCalculatingSize()) calc.stopCalculation();
    if (i != 2) {
        // The application may have withdrawn the request meanwhile.
        user = readFlag(kind);
        if (user.isEmpty() || user.endsWith(kProgress)) return;
    }
    writeFlag(kind, user + kProgress);
    const QString console = host_.consoleUserName();
    if (i == 2) calc.initializeExcludeControllerWithUserNameprofileName(user, console);
    calc.calculateSizeForFilePaths(paths, user, console);
    lastStartMs_[i] = cx::platform::Clock::instance().nowMs();
}

void SizeCalculationTriggers::unscheduleSizeCalculation(int kind) { writeFlag(normal(kind), QString()); }

void SizeCalculationTriggers::reStartSizeCalacualtion(int kind) {
    std::lock_guard lock(mutex_);
    const QString flag = readFlag(kind);
    if (flag.endsWith(kProgress)) writeFlag(kind, flag.chopped(kProgress.size()));
}

void SizeCalculationTriggers::CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(const QString& user) {
    std::lock_guard lock(mutex_);
    if (!cx::isSafePathComponent(user)) {
        daemonTrace(QStringLiteral("CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin: no valid account user \"%1\"").arg(user));
        return;
    }
    static const char* const kTraces[3] = {
        "CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin Recalcualte for local backup",
        "CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin Recalcualte for local Express backup",
        "CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin Recalcualte for online backup"};
    for (int kind : {int(SizeKindOnline), int(SizeKindLocal), int(SizeKindExpress)}) {
        IBackgroundSizeCalculator& calc = *calculators_[slot(kind)];
        if (calc.isBackupSetSizeCalculationGoingOn()) continue;
        daemonTrace(QLatin1String(kTraces[slot(kind)]));
        writeFlag(kind, user, 1);
        calc.setShouldBackupsetChanged(false);
        calc.setShouldCalculateSizeForUIDisplay(true);
    }
    daemonTrace(QStringLiteral("CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin"));
}

void SizeCalculationTriggers::StopSizeCalculationOfUIDisplay() {
    std::lock_guard lock(mutex_);
    daemonTrace(QStringLiteral("StopSizeCalculationOfUIDisplay"));
    for (int i : {2, 0, 1}) {
        IBackgroundSizeCalculator& calc = *calculators_[i];
        if (!calc.shouldCalculateSizeForUIDisplay()) continue;
        daemonTrace(i == 2 ? QStringLiteral("StopSizeCalculationOfUIDisplay online backup stop calculation")
                           : QStringLiteral("StopSizeCalculationOfUIDisplay local backup stop calculation"));
        if (calc.isCalculatingSize()) calc.stopCalculation();
    }
    for (auto* calc : calculators_) calc->setShouldCalculateSizeForUIDisplay(false);
}

void SizeCalculationTriggers::stopBackgroundSizeCalculator(int kind) {
    std::lock_guard lock(mutex_);
    const int i = slot(kind);
    static const char* const kTraces[3] = {"stopLocalBackgroundSizeCalculator",
                                           "stopLocalBackgroundSizeCalculator Express",
                                           "stopOnlineBackgroundSizeCalculator"};
    daemonTrace(QLatin1String(kTraces[i]));
    unscheduleSizeCalculation(kind);
    if (calculators_[i]->isCalculatingSize()) calculators_[i]->stopCalculation();
}

void SizeCalculationTriggers::moveBackupSetPlistFilesToPath(const QString& path) {
    const int at = path.indexOf(QStringLiteral("/Library"));
    if (at < 0) return;
    const QString old = path.mid(at);
    const QFileInfo info(old);
    if (!info.exists() || info.isSymLink() || !info.isFile()) return;
    QFile f(old);
    if (!f.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = f.read(4096);
    f.close();
    const QString console = host_.consoleUserName ? host_.consoleUserName() : QString();
    if (writeUserText(path, console, QString(sanitizedSizeFlag(QString::fromUtf8(bytes))).toUtf8())) QFile::remove(old);
}

}  // namespace cx::core
