#pragma once
// Rebuilds an online account's older file database from the server's own
// listing. Web-script accounts: the server is asked to write the listing, the
// daemon waits until the final file is present, downloads it with the older
// utility, reads it into the listing database and merges that into place.
// Storage-server accounts: a search text of the account's root becomes the
// listing database. The older database is replaced only by a listing that was
// received and read whole.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

namespace cx::core {
class IWebRequestServices;
}

namespace cx::localdb {

struct LDBServerListingLinks {
    cx::core::IWebRequestServices* web = nullptr;  // blocking HTTPS requests
    // The older utility's download: exit status (-1 when it did not start).
    std::function<int(const QString& program, const QStringList& args, const QProcessEnvironment& env)> runDownload;
    // Waits `ms` on the platform clock; false when the daemon is ending.
    std::function<bool(qint64 ms)> wait;
    std::function<bool(const QString& user)> isW2Account;
    // The storage server's search text of the account's root path ("" when none).
    std::function<QString(const QString& account, const QString& rootPath)> zebSearchText;
    // Hosts of the older service (empty: no replacement).
    QString mainWebHost1, mainWebHost2, webDAVHost, applicationHost;
};

class LDBServerListing {
public:
    static constexpr int kPresencePasses = 3;
    static constexpr int kFinalFileAttempts = 25;
    static constexpr int kDownloadTries = 4;
    static constexpr int kListingRetries = 6;
    static constexpr qint64 kPresencePauseMs = 300000, kDownloadPauseMs = 180000, kListingRetryPauseMs = 180000;

    explicit LDBServerListing(LDBServerListingLinks links);

    // The listing of the account; true when the older database was replaced.
    bool performListingUsingCGIScript(const QString& account);

    // Hosts as each request picks them (public for tests).
    QString listingHost(const QString& webDAVServer) const;
    QString presenceHost(const QString& webDAVServer) const;
    // The download's argument list.
    static QStringList ldbListingCommand(const QString& account, const QString& user, const QString& serverIP);

private:
    struct Account;
    bool webScriptListing(const Account& a);
    bool zebBasedLDBUpdate(const Account& a);
    void deleteListingFilesFromServer(const Account& a);
    void sendListingRequest(const Account& a);
    bool checkForListingInitiation(const Account& a);
    bool waitForFinalFile(const Account& a);
    bool downloadLDFUsingRSync(const Account& a);
    void deleteListingFilesFromLDB(const Account& a);
    std::optional<QByteArray> post(const QString& host, const QString& path, const QByteArray& body, int timeoutS,
                                   bool userAgent);
    std::optional<QByteArray> get(const QString& url, int timeoutS);
    static bool repliesYes(const std::optional<QByteArray>& reply);
    bool pause(qint64 ms) const;

    LDBServerListingLinks l_;
    std::atomic<bool> isInvalidAccount{false};
};

}  // namespace cx::localdb
