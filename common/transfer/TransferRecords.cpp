#include "common/transfer/TransferRecords.h"

#include <QHash>

void FileTransferData::DataForKey(const QString& value, const QString& key) {
    static const QHash<QString, int> fields{
        {"offset", Offset}, {"size", Size}, {"tottrf_sz", TottrfSz}, {"tot_sz", TotSz},
        {"cum_size", CumSize}, {"per", Per}, {"pct", Pct}, {"rate_trf", RateTrf},
        {"remain_time", RemainTime}, {"trf_type", TrfType}, {"fname", Fname}, {"file_ver", FileVer},
        {"version", Version}, {"mpc", Mpc}, {"enc_name", EncName}, {"folder_id", FolderId},
        {"chk", Chk}, {"complete_seekid", CompleteSeekid}, {"soft_link", SoftLink},
        {"checksum_changed", ChecksumChanged}, {"initial_checksum", InitialChecksum},
        {"file_mdt", FileMdt}};
    const auto it = fields.constFind(key);
    if (it != fields.constEnd()) values_[*it] = value;
}

void LinkFileTransferData::DataForKey(const QString& value, const QString& key) {
    if (key == u"fname") fname_ = value;
    else if (key == u"status") status_ = value;
    else if (key == u"checksum") checksum_ = value;
    else if (key == u"fileSeekID") fileSeekID_ = value;
    else if (key == u"folderSeekID") folderSeekID_ = value;
    else if (key == u"fullPathSeekID") fullPathSeekID_ = value;
    else if (key == u"mdt") mdt_ = value;
    else if (key == u"fileSize") fileSize_ = value;
}

void DeleteHandlerData::DataForKey(const QString& value, const QString& key) {
    if (key == u"op") operationStatus_ = value;
    else if (key == u"fname") fileName_ = value;
    else if (key == u"tot_items_deleted") totalItemsDeleted_ = value;
}

void ZebFileListHandler::DataForKey(const QString& value, const QString& key) {
    if (key == u"fname") fileName_ = value;
    else if (key == u"restype") fileType_ = value;
    else if (key == u"size") fileSize_ = value;
    else if (key == u"file_ver") fileVersion_ = value;
    else if (key == u"mod_time" || key == u"mdt") modificationTime_ = value;
    else if (key == u"thumb") thumbnail_ = value;
    else if (key == u"in_trash") inTrash_ = value;
    else if (key == u"ref_id") refId_ = value;
    else if (key == u"rowid") rowId_ = value;
}
