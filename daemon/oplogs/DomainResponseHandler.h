#pragma once
// The proxy domain check asked before every request to the account web
// service and the remote-management server: no proxy -> go; a proxy whose
// address and port passed the pinned check before -> go; otherwise the pinned
// check runs now and a proxy that passes is remembered in the plist of the
// path key "WhitelistedProxySetting".
#include <QString>
#include <QVariantMap>
#include <functional>

class DomainResponseHandler {
public:
    static bool isValidResponse();
    static QVariantMap getProxySettings(const QString& pathKey);
    static bool writeProxySettingsIntoPlistFilewithDict(const QString& pathKey, const QVariantMap& dict);
    static bool isProxyWhiteListed(const QVariantMap& current);
    static bool isCertificateMatchingUsingURLSession();

    // Tests replace the pinned check's set-up (check URL, root); null: the
    // configured one.
    static void setPinningConfigurator(std::function<void(class NSURLSessionPinning&)> configure);
};
