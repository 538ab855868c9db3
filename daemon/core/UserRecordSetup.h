#pragma once
// Filling the shared account record from a user's login details and stored
// credentials, moving the passwords a sign-in left in the login plist into the
// credential files, the account-upgrade request with the opening of the page
// it names, and the per-user notification settings.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <optional>

#include <QNetworkReply>

class UserRecordSetup : public QObject {
    Q_OBJECT
public:
    // What these services need of the daemon controller and the client registry.
    struct Host {
        std::function<QString()> getConsoleUserName;
        std::function<bool()> mIsZebUser;
        std::function<QString()> currentDaemonOperationProfile;
        std::function<QString(const QString& profile)> getZebSrvPort;           // client registry
        std::function<QString(const QString& user)> privateKeyValueForUser;     // scheduler
        std::function<void(const QVariantMap& message, long tag)> sendToMonitors;  // every monitor
        std::function<QString()> currentUserName;
        std::function<QString()> currentScheduleProfileName;  // "" when no schedule runs
    };

    explicit UserRecordSetup(Host host, QObject* parent = nullptr);
    ~UserRecordSetup() override;

    void buildUserObjectinProfile(const QString& userName, const QString& profile);
    void updateUserCredentialsWithProfileandUserName(const QString& profile, const QString& userName);

    // Starts the form POST and keeps it as the pending account-upgrade request.
    QNetworkReply* setupConnectionForURLwithHTTPBodywithOutPutFormat(const QUrl& url, const QString& body,
                                                                      int outputFormat);
    void ConnectionDidReceivedDataconnection(const QByteArray& data, QNetworkReply* connection);
    void connectionFailedWithErrorconnection(const QString& error, QNetworkReply* connection);
    QNetworkReply* getAccessTokenConnection() const { return getAccessTokenConnection_; }

    std::optional<QVariantMap> notificationDetailsForUser(const QString& user);

    // The upgrade page for a token: the configured site, percent-encoded token;
    // an empty URL when the site is not an https address.
    static QUrl upgradePageUrl(const QString& token);

signals:
    // The opener has finished and its error file was handled (tests, traces).
    void upgradePageOpenFinished(const QUrl& url, bool openerReportedError);

private:
    void openUpgradePage(const QUrl& url);
    Host host_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> getAccessTokenConnection_;
    int outputFormat_ = 0;
};
