#pragma once
// What the user hears when a scheduled job ends or is skipped: a desktop
// notification shown by the monitor ("ShowDesktopNotification") and, as the
// user chose in the scheduler's notification settings, an e-mail report sent
// by the account web server. It also keeps the cancelled-account markers that
// limit the e-mails of a cancelled account to five.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "common/transfer/CaldrixOperationErrorDataModel.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

class CaldrixUserData;
class CaldrixOperationDataModel;

namespace cx::oplogs {

struct CaldrixLogsDataModel;

// The notification-settings keys of a job kind.
struct NotificationKeys {
    const char* notifyMe;
    const char* emailEnable;
    const char* emailIDs;
    const char* desktop;
};
// By detailed operation type; none for kinds without e-mail (their
// notification is always shown).
std::optional<NotificationKeys> notificationKeysFor(int detailedType);

class CaldrixScheduleLogsController {
public:
    // What the controller reaches outside itself; each has a working default.
    struct Host {
        std::function<QString()> consoleUser;                                     // the console user
        std::function<bool(const QString& name, const QString& user)> isRunning;  // process of that user
        std::function<bool(const QString& path, const QString& user)> launch;     // launchAsUser
        std::function<void(int ms)> wait;                                         // blocks the caller
        // A message to the monitor of a profile, or to every client of a user.
        std::function<void(const QJsonObject& message, int code, const QString& profile)> toMonitor;
        std::function<void(const QJsonObject& message, int code, const QString& user)> toClients;
        std::function<QString(const QString& english)> translate;  // the console user's language
        std::function<QDateTime()> now;
    };
    explicit CaldrixScheduleLogsController(Host host = {});

    void setUserObject(std::shared_ptr<CaldrixUserData> u) { userObject_ = std::move(u); }
    void setOperationStatsModel(const CaldrixCoreOperationStatsModel& s) { stats_ = s; }
    void setOpDataModel(std::shared_ptr<CaldrixOperationDataModel> d) { opData_ = std::move(d); }
    void setErrorDataModel(const CaldrixOperationErrorDataModel& e) { error_ = e; }
    // The operation's log record; the e-mail log text is written back into it.
    void setLogsDataModel(CaldrixLogsDataModel* l) { logs_ = l; }

    void createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
    void showScheduleLogsWithDetailsshouldDisplayEmailNotification(const QString& message, bool withDetails, bool email);

    // The steps, public for the daemon's other callers and the tests.
    bool shouldShowDesktopNotification();
    bool isAdministratorBlocked() const;
    QJsonObject constructDetailsforDesktopNotificationWindowForUser(const QString& message, bool withDetails);
    void sendTCPMessageWithDatawithTypetoProfile(const QJsonObject& message, int code, const QString& profile);
    void launchMonitor();
    bool checkForEmailNotification();  // true when an e-mail was posted
    bool sendEmailNotification(const QString& addresses);
    QString getEmailSubjectString() const;
    QString getContentStrForEmail() const;
    static QString emailAddressList(const QString& addresses);  // ";" and blanks -> ","
    void checkForCancelledAccount();
    bool shouldConsiderCancelledAccount();
    bool shouldSendEmailNotificationForCancelledAccount();
    // The next schedule of the job's profile and account, as "scheduleTimeString" writes it; "" when none.
    QString nextScheduledItemText() const;
    static QString scheduleTimeString(const QDateTime& when, bool hours24);
    // Kind: 1 business, 2 personal, 3 unknown.
    int isBusinessUser(const QString& user) const;
    std::pair<double, double> getQuotaDetailsForUser(const QString& user) const;  // used, total (MB)
    QVariantMap notificationDetailsForUser(bool* exists = nullptr) const;
    static bool isCaldrixApplication() { return true; }

private:
    QString tr(const QString& english) const { return host_.translate(english); }
    QString user() const;
    QString profile() const;
    QString deviceName() const;
    int opType() const;
    int detailedType() const;
    int startType() const;
    int cancellationType() const;
    QString userFile(const QString& key) const;

    Host host_;
    std::shared_ptr<CaldrixUserData> userObject_;
    CaldrixCoreOperationStatsModel stats_;
    std::shared_ptr<CaldrixOperationDataModel> opData_;
    CaldrixOperationErrorDataModel error_;
    CaldrixLogsDataModel* logs_ = nullptr;
};

}  // namespace cx::oplogs
