#pragma once
// The daemon's three background size calculators (local, express, online),
// each a CxSizeCalculator with its TvSizeCalculationDelegate, given to the
// size triggers of the job-side services: the triggers start and stop them
// from the flag files, the delegates write the sizes and send "UpdateFileSize".
#include <QJsonObject>
#include <array>
#include <memory>

#include "daemon/core/SizeCalculationTriggers.h"
#include "daemon/enumeration/CxSizeCalculator.h"

class CaldrixDaemonController;

namespace cx::enumeration {

class ControllerEnumerationHost;

class BackgroundSizeCalculation final : public cx::core::IBackgroundSizeCalculator {
public:
    // `kind`: 0 local, 1 express, 2 online. `readFlag`: the kind's flag text.
    BackgroundSizeCalculation(int kind, TvSizeCalculationDelegate::Host host);
    ~BackgroundSizeCalculation() override;  // stops and joins the calculation

    bool isCalculatingSize() const override { return calc_.isCalculatingSize(); }
    bool isBackupSetSizeCalculationGoingOn() const override { return calc_.isBackupSetSizeCalculationGoingOn(); }
    void stopCalculation() override { calc_.setShouldStopSizeCalculation(true); }
    void calculateSizeForFilePaths(const QStringList& paths, const QString& user, const QString& consoleUser) override;
    void initializeExcludeControllerWithUserNameprofileName(const QString& user, const QString& profile) override {
        calc_.initializeExcludeControllerWithUserNameprofileName(user, profile);
    }
    void setShouldBackupsetChanged(bool changed) override;
    bool shouldCalculateSizeForUIDisplay() const override { return delegate_.shouldCalculateSizeForUIDisplay(); }
    void setShouldCalculateSizeForUIDisplay(bool on) override { delegate_.setShouldCalculateSizeForUIDisplay(on); }

    CxSizeCalculator& calculator() { return calc_; }
    TvSizeCalculationDelegate& delegate() { return delegate_; }

private:
    const int kind_;
    TvSizeCalculationDelegate delegate_;
    CxSizeCalculator calc_;  // after the delegate: ends (and joins) first
};

// Builds the three calculators over the controller and links them to the
// triggers; unlinks and joins them when it goes (or at shutdown()).
class SizeCalculationInstallation {
public:
    SizeCalculationInstallation(CaldrixDaemonController& controller, cx::core::SizeCalculationTriggers& triggers,
                                ControllerEnumerationHost* host = nullptr);
    ~SizeCalculationInstallation();
    SizeCalculationInstallation(const SizeCalculationInstallation&) = delete;
    SizeCalculationInstallation& operator=(const SizeCalculationInstallation&) = delete;

    // Unlinks the calculators from the triggers, stops them and waits for their threads.
    void shutdown();
    BackgroundSizeCalculation& kind(int kind) { return *kinds_[kind == 0 ? 0 : kind == 1 ? 1 : 2]; }

private:
    cx::core::SizeCalculationTriggers& triggers_;
    std::array<std::unique_ptr<BackgroundSizeCalculation>, 3> kinds_;
    bool linked_ = false;
};

}  // namespace cx::enumeration
