#pragma once
// One local file database or journal at a time, opened per use: creates the
// main database (schema and root row) or a journal that collects one row per
// inserted or deleted path while a backup runs, writes journal records, and
// answers the read queries through its delegate.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "common/sqlcipher/SqlCipher.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"

namespace cx::localdb {

class LocalCxDatabaseWrapper {
public:
    LocalCxDatabaseWrapper();
    ~LocalCxDatabaseWrapper();
    LocalCxDatabaseWrapper(const LocalCxDatabaseWrapper&) = delete;
    LocalCxDatabaseWrapper& operator=(const LocalCxDatabaseWrapper&) = delete;

    // Account kind of a user name (deduplicating or not); asked when the name
    // is taken from the folder path. Unset: the flag stays as set.
    static void setAccountKindLookup(std::function<bool(const QString& user)> lookup);

    void setDelegate(std::shared_ptr<LocalQueryDelegate> d) { delegate_ = std::move(d); }
    void setIsDedupServer(bool v) { isDedupServer_ = v; }
    bool isDedupServer() const { return isDedupServer_; }
    void setWifdAzedozIndex(int v) { wifdAzedozIndex_ = v; }
    int wifdAzedozIndex() const { return wifdAzedozIndex_; }

    // listingCGI true: create or open the main database "<name>.tvenc" in the
    // folder, then close it; false: a new journal, left open inside a transaction.
    bool initializeDatabaseAtPathmainDBNamelistingCGIerror(const QString& folder, const QString& mainDBName,
                                                            bool listingCGI, QString* error = nullptr);
    // Opens a file of the folder (name with its extension), or the journal when the name is empty.
    bool openDatabaseAtPathmainDBNameerror(const QString& folder, const QString& fileName, QString* error = nullptr);

    // Journal records: 12 values (the columns without OPERATION_TYPE).
    bool insertRecordshouldEncryptlistingCGIerror(const QVariantList& record, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    bool deleteRecordshouldEncryptlistingCGIerror(const QString& path, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    // Complete 13-value rows with their operation at position 6.
    bool updateRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    bool renameRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    bool insertValuesintoTableerror(const QVariantList& values, const QString& table, QString* error = nullptr);

    void beginTransaction();
    void commitTransaction();
    void closeDatabase();
    // Closes and turns the journal into a finished journal (".tvt.progress" -> ".tvt").
    void unInitializeDatabase();
    bool removeDataBaseAtPath(const QString& filePath);
    cx::sql::Database* dataBaseHandle() { return db_.isOpen() ? &db_ : nullptr; }
    QString lastErrorMessage() const { return db_.isOpen() ? db_.lastErrorMessage() : QString(); }
    QString tempFilePath() const { return mTempFilePath_; }
    QString mainDatabasePath() const { return mainPath_; }

    // Pass-through of the caller's own constant statements.
    bool performUpdate(const QString& sql);
    qint64 intForQuery(const QString& sql);
    double doubleForQuery(const QString& sql);

    // --- queries (answers through the delegate unless stated) ---
    void fetchChildrenForPath(const QString& relativeFolder);
    void searchForKeyInsidePath(const QVariantMap& request);
    void searchEncryptedNameForPath(const QString& relativePath);
    void searchEncryptedNameForPaths(const QVariantMap& request);
    void searchEncryptedNameInsidePaths(const QStringList& relativeFolders);
    void searchEncryptedNameInsidePathForFolderVersion(const QVariantMap& request);
    void searchEncryptedNameInsidePathwithRTOEnabled(const QString& folder, bool rto);
    void searchEncryptedNameInsidePath(const QString& folder) { searchEncryptedNameInsidePathwithRTOEnabled(folder, false); }
    std::optional<QStringList> getAllFilesInside(const QString& prefix);
    bool doesFileExistOnPortable(const QString& path);
    void getProperties(const QVariantMap& request);
    void renameFile(const QVariantMap& request);
    void renameFolder(const QVariantMap& request);
    double usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror(const QString& user, const QString& folder,
                                                                            const QString& mainDBName, const QString& root,
                                                                            bool scramble, QString* error = nullptr);

    // --- rows into the main tables ---
    // Direct batch: "Insert" rows in the batch layout of the account kind, or
    // "Delete" paths (trailing "/" = folder). Any other operation writes nothing.
    bool updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(const QString& folder, const QString& user,
                                                                          QString* error, const QVariantList& batch,
                                                                          const QString& operation);
    void insertRecordIntoMainDBandPathuserNameoperationType(const QVariantList& batch, const QString& folder,
                                                           const QString& user, const QString& operation);
    // Applies the journal open on this wrapper to "<user>.tvenc" of the folder:
    // inserts first, then deletes. NO when it did not reach the end (the caller keeps the journal).
    bool updateMasterDatabaseWorkermainDBNameerror(const QString& folder, const QString& user, QString* error = nullptr);
    bool updateMasterDatabasemainDBNameerror(const QString& folder, const QString& user, QString* error = nullptr);
    // Opens the journal file, merges it, closes it.
    bool mergeDatabasemasterDBPathmainDBNameerror(const QString& journal, const QString& folder, const QString& user,
                                                  QString* error = nullptr);
    // Merges every finished journal (".tvt") under the folder and removes those merged; YES when one was found.
    bool cleanupDatabaseAtPathmainDBNameerror(const QString& folder, const QString& user, QString* error = nullptr);
    // Pause after every 50 merge statements, in milliseconds (100; 0 for bulk work).
    static void setMergePauseMs(int ms);

    // --- rebuild from a walk of the destination ---
    bool initializeReIndex();
    void addFolderToDatabase(const QVariantMap& folder);
    void addFilesToDatabasewithParent(const QVariantList& files, const QString& parent);
    void concludeReIndex();

    static QString encryptPath(const QString& p);
    static QString decryptPath(const QString& p);

private:
    bool openMain();
    bool dedupFor(const QString& folder, const QString& user) const;
    bool writeJournalRow(QVariantList row, bool scramble, bool listingCGI, QString* error);
    void deliver(const QVariant& output);
    // Opens the main database, runs `query` on it, closes it, then delivers the answer; nothing when it cannot open.
    template <typename Query>
    void answerFromMain(Query&& query);

    cx::sql::Database db_;
    std::shared_ptr<LocalQueryDelegate> delegate_;
    QString mTempFilePath_, mainPath_;
    QByteArray key_;
    int wifdAzedozIndex_ = -1;
    bool isDedupServer_ = false;
    bool inTransaction_ = false;
};

}  // namespace cx::localdb
