#pragma once
// The older, unkeyed file database of an account ("<user>.tv"): one flat table
// of paths in database form (`FILE_TABLE`) and journals ("<time>.tvt.progress"
// -> ".tvt") whose INSERT, DELETE, UPDATE and RENAME rows a merge applies.
#include <QString>
#include <QVariantList>

#include "common/sqlcipher/SqlCipher.h"

namespace cx::localdb {

extern const char kCreateOlderMainTable[];
extern const char kCreateOlderJournalTable[];

class CxDatabaseWrapper {
public:
    CxDatabaseWrapper() = default;
    ~CxDatabaseWrapper() { db_.close(); }
    CxDatabaseWrapper(const CxDatabaseWrapper&) = delete;
    CxDatabaseWrapper& operator=(const CxDatabaseWrapper&) = delete;

    // listingCGI true: "<user>.tv" with `FILE_TABLE`; false: a new journal. The handle stays open.
    bool initializeDatabaseAtPathmainDBNamelistingCGIerror(const QString& folder, const QString& user, bool listingCGI,
                                                            QString* error = nullptr);
    bool openDatabaseAtPathmainDBNameerror(const QString& folder, const QString& fileName, QString* error = nullptr);

    // 8 values (FILE_TABLE order): the main table when listingCGI, else the journal as "INSERT".
    bool insertRecordshouldEncryptlistingCGIerror(const QVariantList& record, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    bool deleteRecordshouldEncryptlistingCGIerror(const QString& path, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    // 9 values with the operation at position 6.
    bool updateRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);
    bool renameRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                  QString* error = nullptr);

    void beginTransaction();
    void commitTransaction();
    void closeDatabase();
    // Closes; a journal becomes a finished journal (".progress" dropped).
    void unInitializeDatabase();
    bool removeDataBaseAtPath(const QString& filePath);
    cx::sql::Database* dataBaseHandle() { return db_.isOpen() ? &db_ : nullptr; }
    QString lastErrorMessage() const { return db_.isOpen() ? db_.lastErrorMessage() : QString(); }
    QString tempFilePath() const { return mTempFilePath_; }

    // Applies the open journal to "<user>.tv" of the folder. NO when the main
    // database cannot be opened or a statement failed otherwise than by an
    // existing row (the caller keeps the journal).
    bool updateMasterDatabasemainDBNameerror(const QString& folder, const QString& user, QString* error = nullptr);
    bool mergeDatabasemasterDBPathmainDBNameerror(const QString& journal, const QString& folder, const QString& user,
                                                  QString* error = nullptr);
    bool cleanupDatabaseAtPathmainDBNameerror(const QString& folder, const QString& user, QString* error = nullptr);

    // Sum of FILE_SIZE (and the count) of the rows under the database-form folder.
    qint64 getFolderSizefolderPathfilesCountmainDBNameshouldEncrypterror(const QString& folder, const QString& dbFolder,
                                                                        qint64* count, const QString& user, bool scramble,
                                                                        QString* error = nullptr);
    double usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror(const QString& user, const QString& folder,
                                                                            const QString& mainDBName, const QString& root,
                                                                            bool scramble, QString* error = nullptr);

    static QString mainDatabasePath(const QString& folder, const QString& user);

private:
    bool journalRow(const QVariantList& row, QString* error);
    cx::sql::Database db_;
    QString mTempFilePath_;
    bool inTransaction_ = false;
};

}  // namespace cx::localdb
