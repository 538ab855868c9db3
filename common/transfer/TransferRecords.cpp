#include "common/transfer/TransferRecords.h"

#include <cstddef>
#include <cstring>


namespace {
// Inline, character by character: the library's comparison is a call per key.
template <std::size_t N>
bool is(QStringView k, const char (&name)[N]) {
    const char16_t* p = k.utf16();
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (p[i] != char16_t(name[i])) return false;
    return true;
}
template <std::size_t N>
bool is(QByteArrayView k, const char (&name)[N]) {
    return memcmp(k.data(), name, N - 1) == 0;
}

template <typename Key>
FileTransferData::Field fieldOf(Key k) {
    using F = FileTransferData;
    // Every progress line carries some twenty of these: compare by length
    // first instead of hashing each key.
    switch (k.size()) {
    case 3:
        if (is(k, "per")) return F::Per;
        if (is(k, "pct")) return F::Pct;
        if (is(k, "chk")) return F::Chk;
        if (is(k, "mpc")) return F::Mpc;
        break;
    case 4:
        if (is(k, "size")) return F::Size;
        break;
    case 5:
        if (is(k, "fname")) return F::Fname;
        break;
    case 6:
        if (is(k, "offset")) return F::Offset;
        if (is(k, "tot_sz")) return F::TotSz;
        break;
    case 7:
        if (is(k, "version")) return F::Version;
        break;
    case 8:
        if (is(k, "cum_size")) return F::CumSize;
        if (is(k, "rate_trf")) return F::RateTrf;
        if (is(k, "trf_type")) return F::TrfType;
        if (is(k, "file_ver")) return F::FileVer;
        if (is(k, "enc_name")) return F::EncName;
        if (is(k, "file_mdt")) return F::FileMdt;
        break;
    case 9:
        if (is(k, "tottrf_sz")) return F::TottrfSz;
        if (is(k, "folder_id")) return F::FolderId;
        if (is(k, "soft_link")) return F::SoftLink;
        break;
    case 11:
        if (is(k, "remain_time")) return F::RemainTime;
        break;
    case 15:
        if (is(k, "complete_seekid")) return F::CompleteSeekid;
        break;
    case 16:
        if (is(k, "checksum_changed")) return F::ChecksumChanged;
        if (is(k, "initial_checksum")) return F::InitialChecksum;
        break;
    default:
        break;
    }
    return F::FieldCount;
}
}  // namespace

FileTransferData::Field FileTransferData::fieldForKey(QStringView k) { return fieldOf(k); }
FileTransferData::Field FileTransferData::fieldForKey(QByteArrayView k) { return fieldOf(k); }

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
