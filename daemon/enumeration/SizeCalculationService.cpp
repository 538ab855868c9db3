#include "daemon/enumeration/SizeCalculationService.h"

#include "common/SafeNames.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/foundation/TvUtility+AccountState.h"

namespace cx::enumeration {

BackgroundSizeCalculation::BackgroundSizeCalculation(int kind, TvSizeCalculationDelegate::Host host)
    : kind_(kind == 0 || kind == 1 ? kind : 2), delegate_(host), calc_(&delegate_) {
    calc_.setIsBackground(true);
    calc_.setMIsLocalBackup(kind_);
    delegate_.setMIsLocalBackup(kind_);
    calc_.readFlag = host.readFlag;
    calc_.consoleUserName = [this] { return delegate_.consoleUserName(); };
}

BackgroundSizeCalculation::~BackgroundSizeCalculation() {
    calc_.setShouldStopSizeCalculation(true);
    calc_.waitUntilIdle();
}

void BackgroundSizeCalculation::calculateSizeForFilePaths(const QStringList& paths, const QString& user,
                                                          const QString& consoleUser) {
    // The users are the delegate's only while no calculation runs.
    if (calc_.calState() != CxSizeCalculator::Idle) return;
    delegate_.setUserName(user);
    delegate_.setConsoleUserName(consoleUser);
    calc_.calculateSizeForFilePaths(paths);
}

void BackgroundSizeCalculation::setShouldBackupsetChanged(bool changed) {
    if (kind_ == 0) calc_.setShouldLocalBackupsetChanged(changed);
    else if (kind_ == 1) calc_.setShouldLocalExpressBackupsetChanged(changed);
    else calc_.setShouldOnlineBackupsetChanged(changed);
}

SizeCalculationInstallation::SizeCalculationInstallation(CaldrixDaemonController& controller,
                                                         cx::core::SizeCalculationTriggers& triggers,
                                                         ControllerEnumerationHost* host)
    : triggers_(triggers) {
    for (int kind : {0, 1, 2}) {
        TvSizeCalculationDelegate::Host h;
        h.homeOf = [](const QString& user) {
            return cx::isSafePathComponent(user) ? cx::platform::UserDatabase::homeDirectory(user) : QString();
        };
        h.typeOfUser = [&controller](const QString& user) { return int(controller.registry().typeOfUser(user)); };
        h.isThinClient = [] { return TvUtility::isThinClient(); };
        if (host)
            h.updateBackupSetSizeDetails = [host](bool online, const QString& user, const QString& console,
                                                  const QVariantMap& details, bool db, bool batch) {
                host->updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
                    online ? 2 : 0, user, console, details, db, batch);
            };
        h.readFlag = [&triggers](int k) { return triggers.readFlag(k); };
        h.writeFlag = [&triggers](int k, const QString& text) { return triggers.writeFlag(k, text, 3); };
        h.send = [&controller](const QJsonObject& message, const QString& console, const QString& user) {
            controller.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(message, 100, console, user);
        };
        kinds_[kind] = std::make_unique<BackgroundSizeCalculation>(kind, std::move(h));
        triggers_.setCalculator(kind, kinds_[kind].get());
    }
    linked_ = true;
}

SizeCalculationInstallation::~SizeCalculationInstallation() { shutdown(); }

void SizeCalculationInstallation::shutdown() {
    if (linked_) {
        for (int kind : {0, 1, 2}) triggers_.setCalculator(kind, nullptr);
        linked_ = false;
    }
    for (auto& k : kinds_)
        if (k) {
            k->calculator().setShouldStopSizeCalculation(true);
            k->calculator().waitUntilIdle();
        }
}

}  // namespace cx::enumeration
