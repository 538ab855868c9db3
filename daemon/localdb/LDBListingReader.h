#pragma once
// Reads a server listing of an account's files into the listing database
// ("<account>.tv" of the listing folder): the listing file of the older
// web-script service, read in chunks of 16 KiB (blocks of a folder header and
// entry lines, separated by an empty line), or a storage-server search text.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBPathMapping.h"

namespace cx::localdb {

class LDBListingReader {
public:
    static constexpr qint64 kChunkBytes = 16384;
    static constexpr int kLinesPerWrite = 1000;

    struct Entry {
        QString name, date;
        qint64 size = 0;
        bool isFolder = false;
    };

    // The listing database must exist in `listingFolder` (made by the listing's start).
    LDBListingReader(const QString& listingFolder, const QString& account, LDBPathSettings settings);

    // Pauses between chunks and before each row (microseconds; 100 by default).
    void setPausesUs(int chunkPauseUs, int rowPauseUs);

    // The folder a block's header line names ("/" for short headers).
    static QString folderOfHeader(const QString& header);
    // The fields of a file's line; nothing for lines without the fields or a name.
    static std::optional<Entry> parseEntryLine(const QString& line);

    // Reads the whole listing file. False when it could not be opened or read,
    // or when its text did not decode whole (bytes left undecodable at its end).
    bool parseAndCreateLDBFile(const QString& listingFile);
    // One chunk; true on the empty chunk that ends the text (the remnant is written).
    bool didReadData(const QByteArray& chunk);
    // Blocks into the pending lines, written every 1,000 lines (after every block for the remnant).
    void writeFolders(const QStringList& blocks, bool isRemnant);
    // The text after the last blank line, written as the last blocks.
    void writeRemnant();
    // The entry lines of each folder into rows; answers the rows written.
    qint64 writeCGIListedFiles(const QMap<QString, QStringList>& lines);
    // Storage-server search text ("[" lines) into rows; answers the rows written.
    qint64 syncSearchTheZebFile(const QString& text, const QString& rootPath);

    // The server answered "Invalid account." (the listing folder was removed).
    bool invalidAccount() const { return invalidAccount_; }
    // Bytes still held because they never decoded.
    qint64 undecodedBytes() const { return unicodeFailedData.size(); }
    qint64 rowsWritten() const { return rowsWritten_; }
    qint64 failedWrites() const { return failedWrites_; }

private:
    bool openListing(CxDatabaseWrapper& db);
    QString listingFolder_, account_;
    LDBPathSettings settings_;
    int chunkPauseUs_ = 100, rowPauseUs_ = 100;
    QMap<QString, QStringList> mListingFileList;
    QString mFolderListRemnant;
    QByteArray unicodeFailedData;
    int insertedFilesCount = 0;
    qint64 rowsWritten_ = 0, failedWrites_ = 0;
    bool invalidAccount_ = false;
};

}  // namespace cx::localdb
