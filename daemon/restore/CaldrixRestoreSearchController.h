#pragma once
// Finds the backed-up files under a folder for one restore: through the transfer
// utility's search for online restores (with pages of 5000 for very large
// accounts), through the destination's local file database for local restores.
// Every search runs on the caller's thread and hands its hits in batches.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class CaldrixCoreOperationProcessLib;

namespace cx::restore {

struct RestoreSearchSettings {
    QString utilityPath;
    QString userName, loggedUserName, zebServerIP, serverIP, encodedPwd, encodedPrivKey, deviceID, port;
    QString proxyArgument = QStringLiteral("--proxy=");
    bool isZeb = true;   // storage-server account (XML output); NO for rsync-protocol accounts
    bool isDedup = false;
    int operationDetailedType = 2;
    int trashRestoreType = 0;
    bool isFolderVersionRestore = false;
    qint64 folderVersion = 0;
    QString snapShotEndDate;
    QString operationFolder;     // OUT/ERR files of the search live here (per operation)
    QString rowIndexFilePath;    // quick-search page file (in the profile's home)
    QString profile;             // owner of that home: the file is read and written as this user
    QString password;            // rsync-protocol accounts: the runner hands it over in a 0600 file
};

// The quick-search page file, with the profile user's identity (a file in a
// user's home is never written or removed with root's rights).
QString readRestoreSearchRowIndex(const RestoreSearchSettings& s);
bool writeRestoreSearchRowIndex(const RestoreSearchSettings& s, const QString& text);
void removeRestoreSearchRowIndex(const RestoreSearchSettings& s);

class CaldrixRestoreSearchController {
public:
    using Batch = std::function<void(const QVariantList& hits)>;
    enum class Outcome { Finished, Failed, Cancelled };

    explicit CaldrixRestoreSearchController(RestoreSearchSettings s) : s_(std::move(s)) {}
    ~CaldrixRestoreSearchController();

    void setIsRestoreQuickSearch(bool q) { isRestoreQuickSearch_ = q; }
    bool isRestoreQuickSearch() const { return isRestoreQuickSearch_; }
    void setPathRoot(const QString& r) { mRootPath_ = r; }
    void setSearchKey(const QString& k) { mSearchkey_ = k; }
    void setParentFolderPath(const QString& p) { mParentFolder_ = p; }

    // The argument list of the next online run (first element: the utility).
    QStringList searchArguments();
    // One online run; blocks. *error gets the utility's text on failure.
    Outcome startSearchWithProcessLib(const Batch& onHits, QString* error);
    // Local searches (request kinds of the local database); blocks.
    Outcome startLocalSearch(const QString& dbPath, const QVariantMap& request, const Batch& onHits, QString* error);
    void cancelSearch();
    bool searchWasCancelled() const { return cancelled_.load(); }

    // Paging.
    QStringList updateSearchArgumentsForQuickSearch(const QStringList& args);
    void updateLastRowID(const QString& line);
    bool canContinueRestoreSearch() const;
    bool isRestoreSearchCompleted() const;
    void resetSearchOutputFlags() {}
    QString currentSearchRowIndex() const { return currentSearchRowIndex_; }

    // Output parsing (public for tests): the hits of a batch of lines.
    QVariantList parseSearchOutput(const QStringList& lines);
    QVariantList searchFileInOutput(const QStringList& lines) const;
    // Whether an output text carries one of the utility's error markers.
    static bool outputHasErrorMarker(const QString& text);
    quint64 FileCount() const { return fileCount_.load(); }

private:
    RestoreSearchSettings s_;
    QString mRootPath_ = QStringLiteral("/"), mSearchkey_, mParentFolder_;
    bool isRestoreQuickSearch_ = false;
    QString currentSearchRowIndex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<quint64> fileCount_{0};
    std::mutex runnerMutex_;
    CaldrixCoreOperationProcessLib* runner_ = nullptr;
};

}  // namespace cx::restore
