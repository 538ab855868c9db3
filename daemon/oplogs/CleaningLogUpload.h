#pragma once
// The cleaning runs' record and session files go to the account's log folder
// through one shared online-log writer, with the account's upload details.
#include <QString>
#include <functional>
#include <memory>

class CaldrixDaemonController;

namespace cx::oplogs {

struct CleaningUploadAccount {
    QString user, password, privateKey, serverName, serverIP, port, executerPath;
    bool isDefaultKey = false;
    bool singleSessionFilePerDay = false;  // a continuous-protection backup runs
};
using CleaningUploadAccountLookup = std::function<CleaningUploadAccount(const QString& account)>;

// The account's details as the daemon knows them (credential store, last-login plist, path table).
CleaningUploadAccountLookup cleaningUploadAccountsOf(CaldrixDaemonController& controller);

// Installs the upload for the local databases' cleaning records; uninstalls it when it goes.
class CleaningLogUpload {
public:
    explicit CleaningLogUpload(CleaningUploadAccountLookup lookup);
    ~CleaningLogUpload();
    CleaningLogUpload(const CleaningLogUpload&) = delete;
    CleaningLogUpload& operator=(const CleaningLogUpload&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cx::oplogs
