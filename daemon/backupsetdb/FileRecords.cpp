#include "daemon/backupsetdb/FileRecords.h"

#include <QStringList>

namespace cx::backupsetdb {

namespace {

QVariant valueOf(const QVariantMap& map, const QString& key) {
    auto it = map.constFind(key);
    return it == map.cend() ? QVariant() : *it;
}

// Flags come as numbers, booleans or number texts; absent ones take the column default.
int flagOf(const QVariantMap& map, const QString& key, int fallback) {
    const QVariant v = valueOf(map, key);
    if (!v.isValid()) return fallback;
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : fallback;
}

}  // namespace

EnumeratedFileRecord EnumeratedFileRecord::fromMap(const QVariantMap& map) {
    EnumeratedFileRecord r;
    r.filePath = valueOf(map, QStringLiteral("filePath")).toString();
    r.lmd = valueOf(map, QStringLiteral("LMD")).toString();
    r.fileSize = valueOf(map, QStringLiteral("fileSize")).toLongLong();
    r.isExcluded = valueOf(map, QStringLiteral("isExcluded")).toBool();
    return r;
}

QVariantMap EnumeratedFileRecord::toMap() const {
    return QVariantMap{{"filePath", filePath}, {"LMD", lmd}, {"fileSize", fileSize}, {"isExcluded", isExcluded}};
}

ChecksumFileRecord ChecksumFileRecord::fromMap(const QVariantMap& map) {
    ChecksumFileRecord r;
    r.filePath = valueOf(map, QStringLiteral("CHECKSUM_FILENAME")).toString();
    r.lmd = valueOf(map, QStringLiteral("CHECKSUM_FILELMD")).toString();
    const QVariant size = valueOf(map, QStringLiteral("CHECKSUM_FILESIZE"));
    bool ok = false;
    const qint64 n = size.isValid() ? size.toLongLong(&ok) : 0;
    if (ok) {
        r.fileSize = n;
    } else {
        r.fileSizeText = size.toString();
    }
    r.checksum = valueOf(map, QStringLiteral("CHECKSUM_VALUE")).toString();
    r.fileSeekId = valueOf(map, QStringLiteral("CHECKSUM_FILESEEKID")).toString();
    r.folderSeekId = valueOf(map, QStringLiteral("CHECKSUM_FOLDERSEEKID")).toString();
    r.fullPathSeekId = valueOf(map, QStringLiteral("CHECKSUM_FULLPATHSEEKID")).toString();
    r.backupStatus = flagOf(map, QStringLiteral("BACKUP_STATUS"), 1);
    r.isExcluded = flagOf(map, QStringLiteral("IS_EXCLUDED"), 0);
    r.considered = flagOf(map, QStringLiteral("CONSIDERED"), 0);
    r.cdpConsidered = flagOf(map, QStringLiteral("CDP_CONSIDERED"), 0);
    r.linkConsidered = flagOf(map, QStringLiteral("LINK_CONSIDERED"), 0);
    return r;
}

QVariantMap ChecksumFileRecord::toMap() const {
    return QVariantMap{{"CHECKSUM_FILENAME", filePath},
                       {"CHECKSUM_FILELMD", lmd},
                       {"CHECKSUM_FILESIZE", fileSize ? QString::number(*fileSize) : fileSizeText},
                       {"CHECKSUM_VALUE", checksum},
                       {"CHECKSUM_FILESEEKID", fileSeekId},
                       {"CHECKSUM_FOLDERSEEKID", folderSeekId},
                       {"CHECKSUM_FULLPATHSEEKID", fullPathSeekId},
                       {"BACKUP_STATUS", backupStatus},
                       {"IS_EXCLUDED", isExcluded},
                       {"CONSIDERED", considered},
                       {"CDP_CONSIDERED", cdpConsidered},
                       {"LINK_CONSIDERED", linkConsidered}};
}

QString ChecksumFileRecord::describe() const {
    const QVariantMap m = toMap();
    QStringList shown;
    for (auto it = m.cbegin(); it != m.cend(); ++it) shown << it.key() + QLatin1Char('=') + it->toString();
    return shown.join(QStringLiteral(", "));
}

EnumeratedFileRecords enumeratedRecordsFromList(const QVariantList& list) {
    EnumeratedFileRecords out;
    out.reserve(list.size());
    for (const QVariant& v : list) out << EnumeratedFileRecord::fromMap(v.toMap());
    return out;
}

QVariantList enumeratedRecordsToList(const EnumeratedFileRecords& records) {
    QVariantList out;
    out.reserve(records.size());
    for (const auto& r : records) out << r.toMap();
    return out;
}

ChecksumFileRecords checksumRecordsFromList(const QVariantList& list) {
    ChecksumFileRecords out;
    out.reserve(list.size());
    for (const QVariant& v : list) out << ChecksumFileRecord::fromMap(v.toMap());
    return out;
}

QVariantList checksumRecordsToList(const ChecksumFileRecords& records) {
    QVariantList out;
    out.reserve(records.size());
    for (const auto& r : records) out << r.toMap();
    return out;
}

}  // namespace cx::backupsetdb
