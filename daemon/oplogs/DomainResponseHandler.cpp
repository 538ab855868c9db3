#include "daemon/oplogs/DomainResponseHandler.h"

#include <mutex>

#include "common/platform/Plist.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/oplogs/NSURLSessionPinning.h"
#include "daemon/oplogs/ProxyController.h"

namespace {
void trace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(
        QStringLiteral("CALDRIX-DOMAIN-CHEDCK :: ") + text, true);
}
std::mutex gConfiguratorMutex;
std::function<void(NSURLSessionPinning&)> gConfigurator;

// The copy holds the stored (scrambled) proxy password: root-only.
QString pathOfKey(const QString& key) { return cx::PathRules::fillStandardized(TvLocalizedString(key), {}); }
}  // namespace

void DomainResponseHandler::setPinningConfigurator(std::function<void(NSURLSessionPinning&)> configure) {
    std::lock_guard lock(gConfiguratorMutex);
    gConfigurator = std::move(configure);
}

QVariantMap DomainResponseHandler::getProxySettings(const QString& pathKey) {
    return cx::platform::Plist::readDictionary(pathOfKey(pathKey));
}

bool DomainResponseHandler::writeProxySettingsIntoPlistFilewithDict(const QString& pathKey, const QVariantMap& dict) {
    return cx::platform::Plist::writeFile(pathOfKey(pathKey), dict, cx::platform::PlistFormat::Xml, 0600);
}

bool DomainResponseHandler::isProxyWhiteListed(const QVariantMap& current) {
    const QVariantMap white = getProxySettings(QStringLiteral("WhitelistedProxySetting"));
    if (white.isEmpty() || !white.contains("ProxyAddress") || !white.contains("ProxyPort") ||
        !current.contains("ProxyAddress") || !current.contains("ProxyPort"))
        return false;
    return white.value("ProxyAddress").toString() == current.value("ProxyAddress").toString() &&
           white.value("ProxyPort").toString() == current.value("ProxyPort").toString();
}

bool DomainResponseHandler::isCertificateMatchingUsingURLSession() {
    NSURLSessionPinning pinning;
    pinning.setRootCertificateData();
    {
        std::lock_guard lock(gConfiguratorMutex);
        if (gConfigurator) gConfigurator(pinning);
    }
    return pinning.synchronousRequest();
}

bool DomainResponseHandler::isValidResponse() {
    const QVariantMap settings = getProxySettings(QStringLiteral("ProxySetting"));
    if (!cx::oplogs::isProxyEnabled(settings)) {
        trace(QStringLiteral("No proxy setting enabled"));
        return true;
    }
    if (isProxyWhiteListed(settings)) {
        trace(QStringLiteral("Already done for current proxy settings"));
        return true;
    }
    const bool ok = isCertificateMatchingUsingURLSession();
    if (ok) {
        writeProxySettingsIntoPlistFilewithDict(QStringLiteral("WhitelistedProxySetting"), settings);
        trace(QStringLiteral("SUCCESSFULL"));
    } else {
        trace(QStringLiteral("FAILED"));
    }
    return ok;
}
