#include "daemon/oplogs/ProxyController.h"

#include "common/platform/Plist.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::foundation::integerValue;

void ProxyData::clearProxyData() {
    mUserName.clear();
    mPassword.clear();
    mIpaddress.clear();
    mPort.clear();
}

ProxyController ProxyController::initWithProxyDetailsFilePath(const QString& path) {
    ProxyController c;
    c.mSettingFilePath = path;
    const QVariantMap s = c.ProxySetting();
    if (cx::oplogs::isProxyEnabled(s)) {
        c.mProxyData.setIpaddress(s.value("ProxyAddress").toString());
        c.mProxyData.setPort(s.value("ProxyPort").toString());
        if (integerValue(s.value("ProxyAuthEnable")) == 1) {
            c.mProxyData.setUserName(s.value("ProxyUserName").toString());
            c.mProxyData.setPassword(tarvexExtension::decryptedString(s.value("ProxyPassword").toString()));
        }
    }
    return c;
}

ProxyController ProxyController::fromStoredSettings() {
    return initWithProxyDetailsFilePath(cx::oplogs::proxySettingsPath());
}

QVariantMap ProxyController::ProxySetting() const {
    if (mSettingFilePath.isEmpty()) return {};
    return cx::platform::Plist::readDictionary(mSettingFilePath);
}

QString ProxyController::proxyArgument() const {
    const ProxyData& d = mProxyData;
    if (d.userName().isEmpty() && d.ipaddress().isEmpty()) return QStringLiteral("--proxy=");
    if (d.userName().isEmpty()) return QStringLiteral("--proxy=:@%1:%2").arg(d.ipaddress(), d.port());
    return QStringLiteral("--proxy=") + d.userName() + ':' + d.password() + '@' + d.ipaddress() + ':' + d.port();
}

namespace cx::oplogs {

QString proxySettingsPath() {
    return cx::PathRules::standardize(TvLocalizedString("ProxySetting"));
}

QVariantMap readProxySettings() {
    return cx::platform::Plist::readDictionary(proxySettingsPath());
}

bool isProxyEnabled(const QVariantMap& settings) {
    const long long e = integerValue(settings.value("ProxyEnable"));
    return e == 1 || e == 2;
}

std::optional<ConfiguredProxy> configuredProxy(const QVariantMap& settings) {
    if (!isProxyEnabled(settings)) return std::nullopt;
    const QString host = settings.value("ProxyAddress").toString().trimmed();
    const long long port = integerValue(settings.value("ProxyPort"));
    if (host.isEmpty() || port <= 0 || port > 65535) return std::nullopt;
    return ConfiguredProxy{host, quint16(port)};
}

std::optional<ProxyCredentials> proxyCredentialsFor(const QVariantMap& settings) {
    if (settings.isEmpty() || !isProxyEnabled(settings) || integerValue(settings.value("ProxyAuthEnable")) != 1 ||
        !settings.contains("ProxyPassword"))
        return std::nullopt;
    return ProxyCredentials{settings.value("ProxyUserName").toString(),
                            tarvexExtension::decryptedString(settings.value("ProxyPassword").toString())};
}

std::optional<ProxyCredentials> storedProxyCredentials() {
    return proxyCredentialsFor(readProxySettings());
}

}  // namespace cx::oplogs
