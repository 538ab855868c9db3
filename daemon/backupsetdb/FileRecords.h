#pragma once
// Typed file records handed to the database writers. The writers bind these
// fields directly; the dictionary forms ({"filePath", ...}, {"CHECKSUM_...", ...})
// stay for callers that still hold dictionaries and are converted once.
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace cx::backupsetdb {

// One file found by the walk of a set without deduplication.
struct EnumeratedFileRecord {
    QString filePath;       // absolute path
    QString lmd;            // "MM-dd-yyyy HH:mm:ss" (local time), "" when unknown
    qint64 fileSize = 0;
    bool isExcluded = false;

    static EnumeratedFileRecord fromMap(const QVariantMap& map);
    QVariantMap toMap() const;
    friend bool operator==(const EnumeratedFileRecord&, const EnumeratedFileRecord&) = default;
};

// One file's checksum record for the batch writer and the update writers.
// Texts are stored as they come; a size that is not a number is kept as text.
struct ChecksumFileRecord {
    QString filePath;           // CHECKSUM_FILENAME
    QString lmd;                // CHECKSUM_FILELMD
    std::optional<qint64> fileSize;  // CHECKSUM_FILESIZE; none: the text below is bound
    QString fileSizeText;       // only when fileSize is none ("" when absent)
    QString checksum;           // CHECKSUM_VALUE
    QString fileSeekId;         // CHECKSUM_FILESEEKID
    QString folderSeekId;       // CHECKSUM_FOLDERSEEKID
    QString fullPathSeekId;     // CHECKSUM_FULLPATHSEEKID
    int backupStatus = 1;       // BACKUP_STATUS
    int isExcluded = 0;         // IS_EXCLUDED
    int considered = 0;         // CONSIDERED
    int cdpConsidered = 0;      // CDP_CONSIDERED
    int linkConsidered = 0;     // LINK_CONSIDERED

    static ChecksumFileRecord fromMap(const QVariantMap& map);
    QVariantMap toMap() const;
    // "KEY=value, ..." in key order, for trace lines about a bad record.
    QString describe() const;
    friend bool operator==(const ChecksumFileRecord&, const ChecksumFileRecord&) = default;
};

using EnumeratedFileRecords = QList<EnumeratedFileRecord>;
using ChecksumFileRecords = QList<ChecksumFileRecord>;

EnumeratedFileRecords enumeratedRecordsFromList(const QVariantList& list);
QVariantList enumeratedRecordsToList(const EnumeratedFileRecords& records);
ChecksumFileRecords checksumRecordsFromList(const QVariantList& list);
QVariantList checksumRecordsToList(const ChecksumFileRecords& records);

}  // namespace cx::backupsetdb
