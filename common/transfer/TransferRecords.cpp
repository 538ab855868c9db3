#include "common/transfer/TransferRecords.h"

#include <cstddef>


namespace {
// Inline, character by character: the library's comparison is a call per key.
template <std::size_t N>
bool is(QStringView k, const char (&name)[N]) {
    const char16_t* p = k.utf16();
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (p[i] != char16_t(name[i])) return false;
    return true;
}
}  // namespace

FileTransferData::Field FileTransferData::fieldForKey(QStringView k) {
    // Every progress line carries some twenty of these: compare by length
    // first instead of hashing each key.
    switch (k.size()) {
    case 3:
        if (is(k, "per")) return Per;
        if (is(k, "pct")) return Pct;
        if (is(k, "chk")) return Chk;
        if (is(k, "mpc")) return Mpc;
        break;
    case 4:
        if (is(k, "size")) return Size;
        break;
    case 5:
        if (is(k, "fname")) return Fname;
        break;
    case 6:
        if (is(k, "offset")) return Offset;
        if (is(k, "tot_sz")) return TotSz;
        break;
    case 7:
        if (is(k, "version")) return Version;
        break;
    case 8:
        if (is(k, "cum_size")) return CumSize;
        if (is(k, "rate_trf")) return RateTrf;
        if (is(k, "trf_type")) return TrfType;
        if (is(k, "file_ver")) return FileVer;
        if (is(k, "enc_name")) return EncName;
        if (is(k, "file_mdt")) return FileMdt;
        break;
    case 9:
        if (is(k, "tottrf_sz")) return TottrfSz;
        if (is(k, "folder_id")) return FolderId;
        if (is(k, "soft_link")) return SoftLink;
        break;
    case 11:
        if (is(k, "remain_time")) return RemainTime;
        break;
    case 15:
        if (is(k, "complete_seekid")) return CompleteSeekid;
        break;
    case 16:
        if (is(k, "checksum_changed")) return ChecksumChanged;
        if (is(k, "initial_checksum")) return InitialChecksum;
        break;
    default:
        break;
    }
    return FieldCount;
}

void FileTransferData::DataForKey(const QString& value, const QString& key) {
    const Field f = fieldForKey(key);
    if (f != FieldCount) values_[f] = value;
}

bool FileTransferData::DataForKeyView(QStringView value, QStringView key) {
    const Field f = fieldForKey(key);
    if (f != FieldCount) values_[f] = value.toString();
    return true;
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
