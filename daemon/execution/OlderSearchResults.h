#pragma once
// The older restore's folder searches as the daemon's controller receives
// them: file records buffered and written into restore lists 1,900 at a time,
// the next folder of the restore set searched when one ends, and the job ended
// with its reason when a search fails on an account error or finds nothing at all.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace cx::execution {

// The search the controller re-points at each folder.
class IOlderSearch {
public:
    virtual ~IOlderSearch() = default;
    virtual QString rootPath() const = 0;
    virtual QString parentFolder() const = 0;     // rsync accounts: joined to each file name
    virtual QString snapshotVersion() const = 0;  // rsync accounts: the lists' parent folder
    virtual void pointAt(const QString& rootPath, const QString& snapshotVersion, const QString& parentFolder) = 0;
    virtual void startSearch(const QString& key) = 0;
    virtual void cancelSearch() = 0;
    virtual QString accountUser() const = 0;      // "" when the search has no account
};

struct OlderSearchHost {
    bool storageAccount = true;
    std::function<bool()> cancelled;
    // Storage accounts: entries relative to the folder being written; rsync: with the snapshot as parent.
    std::function<void(const QStringList& entries, const QString& folder)> writeRestoreSetToOperationFiles;
    std::function<void(const QStringList& entries, const QString& parentFolder)> writeRestoreSetWithParentFolder;
    std::function<int()> listFilesWritten;
    std::function<bool()> bothEnginesStarted;
    std::function<void(const QJsonObject& message, int tag, bool toUserClients)> send;
    std::function<void(const QJsonObject& message, const QString& user)> sendToConsoleProfile;
    std::function<void(const QString&)> trace, sessionLog, daemonSessionLog, summaryLog;
    // The restore ends here: the report text, the trace after it, and whether the job's lists go.
    std::function<void(const QString& report, const QString& traceAfter, bool deleteProcessFileList)> endJob;
    // "<snapshot>/<path>" of an rsync folder, split.
    std::function<std::pair<QString, QString>(const QString& folder)> parentFolderAndFilePath;
    // The localized reports of the account errors.
    QString passwordMismatchReport = QStringLiteral("Unable to perform the restore operation. Reason: Password mismatch.");
    QString cancelledAccountReport = QStringLiteral("Unable to connect: the account %1 has been cancelled.");
    QString maintenanceReport = QStringLiteral("Unable to perform the restore operation. Reason: The account is under maintenance.");
    QString signedInUser;
};

class OlderSearchResults {
public:
    static constexpr int kBatch = 1900;  // twice the list size

    explicit OlderSearchResults(OlderSearchHost host) : host_(std::move(host)) {}

    // The restore set's folders, searched in this order; the first is started here.
    void startFolders(const QStringList& folders, IOlderSearch& search);

    void searchDidStart(IOlderSearch& search);
    void searchDidReceiveDataWithObject(const QVariantList& records, IOlderSearch& search);
    void searchDidFinishSuccessfully(IOlderSearch& search);
    void searchDidFailWithError(const QString& error, IOlderSearch& search);
    void searchDidCancel(IOlderSearch& search);
    void searchDidRetry() {}

    bool isSearchFinished() const;
    quint64 totalBytes() const;
    int folderIndex() const;
    bool accountUnderMaintenance() const;

private:
    QStringList takeBuffer(bool onlyFull);
    void writeBatch(const QStringList& entries, IOlderSearch& search);
    bool moveToNextFolder(IOlderSearch& search);  // false: all folders done
    void allFoldersDone();
    void endJob(const QString& report, const QString& traceAfter, bool deleteLists);

    OlderSearchHost host_;
    mutable std::mutex lock_;
    QStringList folders_;
    int index_ = 0;
    QString folderBeingWritten_;
    QStringList buffer_;
    quint64 totalBytes_ = 0;
    qint64 foundInFolder_ = 0;
    bool searchFinished_ = false, maintenance_ = false;
};

}  // namespace cx::execution
