#pragma once
// One file's row as a checksum run (or the cache lookup) knows it: typed
// values bound straight into the writer's prepared statements.
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

namespace cx::backupsetdb {

struct ChecksumRow {
    QString path;
    QString checksum;        // "" = none yet (a later run gives it), "NA" = none asked for
    QString lmd;             // "MM-dd-yyyy HH:mm:ss", local time
    qint64 size = 0;
    QString fileSeekId, folderSeekId, fullPathSeekId;
    int considered = 0, linkConsidered = 0, cdpConsidered = 0, excluded = 0, backupStatus = 1;

    // The checksum record of the map-based writers and of the sync check.
    QVariantMap toRecord() const {
        return QVariantMap{{"CHECKSUM_FILENAME", path},          {"CHECKSUM_VALUE", checksum},
                           {"CHECKSUM_FILELMD", lmd},            {"CHECKSUM_FILESIZE", QString::number(size)},
                           {"CHECKSUM_FILESEEKID", fileSeekId},  {"CHECKSUM_FOLDERSEEKID", folderSeekId},
                           {"CHECKSUM_FULLPATHSEEKID", fullPathSeekId}, {"CONSIDERED", considered},
                           {"LINK_CONSIDERED", linkConsidered},  {"CDP_CONSIDERED", cdpConsidered},
                           {"IS_EXCLUDED", excluded},            {"BACKUP_STATUS", backupStatus}};
    }
    static ChecksumRow fromRecord(const QVariantMap& r) {
        ChecksumRow row;
        row.path = r.value("CHECKSUM_FILENAME").toString();
        row.checksum = r.value("CHECKSUM_VALUE").toString();
        row.lmd = r.value("CHECKSUM_FILELMD").toString();
        row.size = r.value("CHECKSUM_FILESIZE").toLongLong();
        row.fileSeekId = r.value("CHECKSUM_FILESEEKID").toString();
        row.folderSeekId = r.value("CHECKSUM_FOLDERSEEKID").toString();
        row.fullPathSeekId = r.value("CHECKSUM_FULLPATHSEEKID").toString();
        row.considered = r.value("CONSIDERED", 0).toInt();
        row.linkConsidered = r.value("LINK_CONSIDERED", 0).toInt();
        row.cdpConsidered = r.value("CDP_CONSIDERED", 0).toInt();
        row.excluded = r.value("IS_EXCLUDED", 0).toInt();
        row.backupStatus = r.value("BACKUP_STATUS", 1).toInt();
        return row;
    }
};

inline QVariantList checksumRecords(const std::vector<ChecksumRow>& rows) {
    QVariantList out;
    out.reserve(qsizetype(rows.size()));
    for (const ChecksumRow& r : rows) out << r.toRecord();
    return out;
}

}  // namespace cx::backupsetdb
