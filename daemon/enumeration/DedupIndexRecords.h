#pragma once
// One parsed line of a deduplicating account's file-index listing
// (DedupFileIndexData) or server-database listing (DedupSearchData), filled by
// the transfer-utility line parser. Fields are null until set.
#include "common/transfer/TvSYNCParser.h"

#include <QString>
#include <QVariantMap>

class DedupFileIndexData : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override;
    void ClearData() override;

    QString mod_time, size, file_ver, in_trash, thumb, restype, index, fnameold, attrib_ornt, attrib_star, attrib_desc,
        share_id, fname, last_recreate_time, fullpath_seekid, del_indicate;
};

class DedupSearchData : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override;
    void ClearData() override;
    QString description() const;
    // The row of the server-database downloads ("FILE_PATH", "CHECKSUM", ...).
    QVariantMap rowDictionary() const;

    QString fname, checksum, version, repo_number, soft_link, ref_id, fullpath_seekid;
};
