#pragma once
// The stored proxy settings ("ProxySetting" plist, written by the application
// and the monitor; the daemon only reads it): the record, the "--proxy=" option
// for the transfer utility and the one rule by which the daemon's HTTP
// connections get proxy credentials.
#include <QString>
#include <QVariantMap>
#include <optional>

class ProxyData {
public:
    QString userName() const { return mUserName; }
    QString password() const { return mPassword; }
    QString ipaddress() const { return mIpaddress; }
    QString port() const { return mPort; }
    void setUserName(const QString& v) { mUserName = v; }
    void setPassword(const QString& v) { mPassword = v; }
    void setIpaddress(const QString& v) { mIpaddress = v; }
    void setPort(const QString& v) { mPort = v; }
    void clearProxyData();

private:
    QString mUserName, mPassword, mIpaddress, mPort;
};

class ProxyController {
public:
    ProxyController() = default;  // no settings file: empty record
    // Reads the plist once; later changes are seen only by a new controller.
    static ProxyController initWithProxyDetailsFilePath(const QString& path);
    // The controller the daemon uses: the path of the key "ProxySetting".
    static ProxyController fromStoredSettings();

    QVariantMap ProxySetting() const;  // read afresh; empty when none
    const ProxyData& proxyData() const { return mProxyData; }
    void setUserName(const QString& v) { mProxyData.setUserName(v); }
    void setPassword(const QString& v) { mProxyData.setPassword(v); }
    void setIpaddress(const QString& v) { mProxyData.setIpaddress(v); }
    void setPort(const QString& v) { mProxyData.setPort(v); }

    // "--proxy=" | "--proxy=:@host:port" | "--proxy=user:pass@host:port". The
    // text holds the clear password: it belongs in the 0600 argument file only,
    // never on a command line or in a trace.
    QString proxyArgument() const;

private:
    QString mSettingFilePath;
    ProxyData mProxyData;
};

namespace cx::oplogs {

// Path of the stored proxy settings.
QString proxySettingsPath();
// The stored settings, read afresh (empty when missing or unreadable).
QVariantMap readProxySettings();
// "ProxyEnable" 1 or 2 (a missing key reads as 0).
bool isProxyEnabled(const QVariantMap& settings);

// Where the daemon's HTTP connections send their requests through.
struct ConfiguredProxy {
    QString host;
    quint16 port = 0;
};
std::optional<ConfiguredProxy> configuredProxy(const QVariantMap& settings);

struct ProxyCredentials {
    QString user;
    QString password;
};
// The one rule: the plist exists with at least one key, "ProxyEnable" 1 or 2,
// "ProxyAuthEnable" 1 and "ProxyPassword" present -> "ProxyUserName" and the
// deciphered "ProxyPassword"; otherwise none.
std::optional<ProxyCredentials> proxyCredentialsFor(const QVariantMap& settings);
std::optional<ProxyCredentials> storedProxyCredentials();

}  // namespace cx::oplogs
