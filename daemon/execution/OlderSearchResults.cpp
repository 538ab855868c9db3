#include "daemon/execution/OlderSearchResults.h"

namespace cx::execution {

void OlderSearchResults::startFolders(const QStringList& folders, IOlderSearch& search) {
    {
        std::lock_guard<std::mutex> g(lock_);
        folders_ = folders;
        index_ = -1;
        searchFinished_ = folders.isEmpty();
    }
    if (!moveToNextFolder(search)) allFoldersDone();
}

bool OlderSearchResults::isSearchFinished() const {
    std::lock_guard<std::mutex> g(lock_);
    return searchFinished_;
}
quint64 OlderSearchResults::totalBytes() const {
    std::lock_guard<std::mutex> g(lock_);
    return totalBytes_;
}
int OlderSearchResults::folderIndex() const {
    std::lock_guard<std::mutex> g(lock_);
    return index_;
}
bool OlderSearchResults::accountUnderMaintenance() const {
    std::lock_guard<std::mutex> g(lock_);
    return maintenance_;
}

void OlderSearchResults::searchDidStart(IOlderSearch& search) {
    if (host_.trace) host_.trace(QStringLiteral("searchDidStart ...Started %1 search IN CaldrixDaemonController").arg(search.rootPath()));
}

QStringList OlderSearchResults::takeBuffer(bool onlyFull) {
    std::lock_guard<std::mutex> g(lock_);
    if (onlyFull && buffer_.size() < kBatch) return {};
    QStringList out;
    out.swap(buffer_);
    return out;
}

void OlderSearchResults::writeBatch(const QStringList& entries, IOlderSearch& search) {
    if (entries.isEmpty()) return;
    if (host_.storageAccount) {
        QString folder;
        {
            std::lock_guard<std::mutex> g(lock_);
            folder = folderBeingWritten_;
        }
        if (host_.writeRestoreSetToOperationFiles) host_.writeRestoreSetToOperationFiles(entries, folder);
    } else if (host_.writeRestoreSetWithParentFolder) {
        host_.writeRestoreSetWithParentFolder(entries, search.snapshotVersion());
    }
}

void OlderSearchResults::searchDidReceiveDataWithObject(const QVariantList& records, IOlderSearch& search) {
    if (host_.cancelled && host_.cancelled()) {
        search.cancelSearch();
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const QVariant& v : records) {
            const QVariantMap r = v.toMap();
            const QString name = r.value(QStringLiteral("FileName")).toString();
            if (name.isEmpty() || name.endsWith(u'/')) continue;  // folders never reach a list
            buffer_ << (host_.storageAccount ? name : QStringLiteral("%1/%2").arg(search.parentFolder(), name));
            totalBytes_ += r.value(QStringLiteral("FileSize")).toULongLong();
            ++foundInFolder_;
        }
    }
    writeBatch(takeBuffer(true), search);
}

bool OlderSearchResults::moveToNextFolder(IOlderSearch& search) {
    QString folder;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++index_;
        if (index_ >= folders_.size()) return false;
        folder = folders_.at(index_);
        folderBeingWritten_ = folder;
        foundInFolder_ = 0;
    }
    if (host_.storageAccount) {
        search.pointAt(folder + u'/', QString(), QString());
    } else {
        const auto [snapshot, path] = host_.parentFolderAndFilePath ? host_.parentFolderAndFilePath(folder) : std::pair<QString, QString>{};
        search.pointAt(QStringLiteral("%1/%2/").arg(snapshot, path), snapshot, path);
    }
    if (host_.cancelled && host_.cancelled()) {
        search.cancelSearch();
        return false;
    }
    search.startSearch(QString());
    return true;
}

void OlderSearchResults::allFoldersDone() {
    std::lock_guard<std::mutex> g(lock_);
    searchFinished_ = true;
    folders_.clear();
}

void OlderSearchResults::endJob(const QString& report, const QString& traceAfter, bool deleteLists) {
    if (host_.endJob) host_.endJob(report, traceAfter, deleteLists);
}

void OlderSearchResults::searchDidFinishSuccessfully(IOlderSearch& search) {
    qint64 found = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        found = foundInFolder_;
    }
    if (found == 0) {
        const QString t = QStringLiteral("Empty Folder encountered for restore: %1").arg(search.rootPath());
        if (host_.daemonSessionLog) host_.daemonSessionLog(t);
        if (host_.sessionLog) host_.sessionLog(t);
    }
    if (host_.cancelled && host_.cancelled()) return;
    writeBatch(takeBuffer(false), search);
    if (moveToNextFolder(search)) return;
    if (host_.send)
        host_.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("Progress")},
                               {QStringLiteral("data"), QString()},
                               {QStringLiteral("operation"), QStringLiteral("SchRestore")},
                               {QStringLiteral("State"), QStringLiteral("SizeCalculated")}},
                   100, true);
    allFoldersDone();
    if (host_.trace) host_.trace(QStringLiteral("searchDidFinishSuccessfully...Done CaldrixDaemonController"));
    if (host_.listFilesWritten && host_.listFilesWritten() == 0) endJob(QStringLiteral(" "), QStringLiteral("sendNotificationReports 9"), true);
}

void OlderSearchResults::searchDidFailWithError(const QString& error, IOlderSearch& search) {
    if (host_.cancelled && host_.cancelled()) return;
    writeBatch(takeBuffer(true), search);
    qint64 found = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        found = foundInFolder_;
    }
    if (found == 0) {
        struct Verdict {
            QString daemonText, sessionText, report, traceAfter;
            bool deleteLists = true, encryption = false;
        };
        std::optional<Verdict> v;
        const bool err = error.contains(QLatin1String("ERROR:"));
        if (err && error.contains(QLatin1String("password mismatch")))
            v = Verdict{QStringLiteral("Unable to perform restore: Password mismatch."),
                        QStringLiteral("Unable to perform restore operation:  Password mismatch."), host_.passwordMismatchReport,
                        QStringLiteral("sendNotificationReports 9")};
        else if (err && error.contains(QLatin1String("account has been cancelled")))
            v = Verdict{QStringLiteral("Unable to perform restore: account has been cancelled."),
                        QStringLiteral("Unable to perform restore :  Account has been cancelled."),
                        host_.cancelledAccountReport.arg(host_.signedInUser), QStringLiteral("sendNotificationReports 9"), false};
        else if (err && error.contains(QLatin1String("account is under maintenance")))
            v = Verdict{QStringLiteral("Unable to perform restore: account is under maintenance"),
                        QStringLiteral("Unable to perform restore :  account is under maintenance"), host_.maintenanceReport,
                        QStringLiteral("sendNotificationReports 9"), false};
        else if (error.contains(QLatin1String("encryption verification failed")))
            v = Verdict{QStringLiteral("Unable to perform restore: encryption verification failed."),
                        QStringLiteral("Unable to perform restore operation:  encryption verification failed."),
                        QStringLiteral("Unable to perform the restore operation. Reason: Encryption verification failed."),
                        QStringLiteral("sendNotificationReports 10"), true, true};
        if (v) {
            if (err && error.contains(QLatin1String("account is under maintenance")) &&
                !error.contains(QLatin1String("password mismatch")) && !error.contains(QLatin1String("account has been cancelled"))) {
                std::lock_guard<std::mutex> g(lock_);
                maintenance_ = true;
            }
            if (host_.daemonSessionLog) host_.daemonSessionLog(v->daemonText);
            if (host_.sessionLog) host_.sessionLog(v->sessionText);
            if (host_.summaryLog) host_.summaryLog(v->sessionText);
            if (host_.trace) {
                host_.trace(QStringLiteral("Encounterd error while searching for restore is : %1").arg(error));
                host_.trace(QStringLiteral("searchDidFailWithError...Failed to search IN CaldrixDaemonController"));
                host_.trace(QStringLiteral("mBackupsetFileCount is (%1)").arg(host_.listFilesWritten ? host_.listFilesWritten() : 0));
            }
            allFoldersDone();
            endJob(v->report, v->traceAfter, v->deleteLists);
            if (v->encryption && !search.accountUser().isEmpty() && host_.sendToConsoleProfile)
                host_.sendToConsoleProfile(QJsonObject{{QStringLiteral("type"), QStringLiteral("IncorrectEncryptionKey")}}, search.accountUser());
            return;
        }
        // Any other failure counts as an empty folder.
        const QString t = QStringLiteral("Empty Folder encountered for restore: %1").arg(search.rootPath());
        if (host_.daemonSessionLog) host_.daemonSessionLog(t);
        if (host_.sessionLog) host_.sessionLog(t);
    }
    // What the failed folder found is written now, under that folder, not with the next one.
    writeBatch(takeBuffer(false), search);
    if (moveToNextFolder(search)) return;
    allFoldersDone();
    if (host_.trace) host_.trace(QStringLiteral("searchDidFailure: finished search in didFailure daemoncontroller"));
    const bool engines = host_.bothEnginesStarted && host_.bothEnginesStarted();
    const int lists = host_.listFilesWritten ? host_.listFilesWritten() : 0;
    if (found == 0 && !engines && lists == 0) {
        if (host_.trace) host_.trace(QStringLiteral("mBackupsetFileCount is (0)"));
        endJob(QStringLiteral(" "), QStringLiteral("sendNotificationReports 9"), true);
    }
}

void OlderSearchResults::searchDidCancel(IOlderSearch&) {
    if (host_.trace) host_.trace(QStringLiteral("searchDidCancel...Canceled CaldrixDaemonController"));
}

}  // namespace cx::execution
