#pragma once
// Records filled by TvSYNCParser from the transfer utility's output lines.
// Values are texts as the utility printed them; a field the line did not carry
// is a null text.
#include <QString>
#include <array>

#include "common/transfer/TvSYNCParser.h"

// One transfer progress line (backup, restore, sync up/down).
class FileTransferData : public DataHandler {
public:
    enum Field {
        Offset, Size, TottrfSz, TotSz, CumSize, Per, Pct, RateTrf, RemainTime, TrfType, Fname,
        FileVer, Version, Mpc, EncName, FolderId, Chk, CompleteSeekid, SoftLink, ChecksumChanged,
        InitialChecksum, FileMdt, FieldCount
    };
    void DataForKey(const QString& value, const QString& key) override;
    bool DataForKeyView(QStringView value, QStringView key) override;
    void ClearData() override { values_ = {}; }
    // FieldCount for a key the record does not keep.
    static Field fieldForKey(QStringView key);
    static Field fieldForKey(QByteArrayView key);

    const QString& value(Field f) const { return values_[f]; }
    QString offset() const { return values_[Offset]; }
    QString size() const { return values_[Size]; }
    QString tottrf_sz() const { return values_[TottrfSz]; }
    QString tot_sz() const { return values_[TotSz]; }
    QString cum_size() const { return values_[CumSize]; }
    QString per() const { return values_[Per]; }
    QString pct() const { return values_[Pct]; }
    QString rate_trf() const { return values_[RateTrf]; }
    QString remain_time() const { return values_[RemainTime]; }
    QString trf_type() const { return values_[TrfType]; }
    // "(null)" when the line named no file, as callers test for that text.
    QString fname() const { return values_[Fname].isNull() ? QStringLiteral("(null)") : values_[Fname]; }
    QString file_ver() const { return values_[FileVer]; }
    QString version() const { return values_[Version]; }
    QString mpc() const { return values_[Mpc]; }
    QString enc_name() const { return values_[EncName]; }
    QString folder_id() const { return values_[FolderId]; }
    QString chk() const { return values_[Chk]; }
    QString complete_seekid() const { return values_[CompleteSeekid]; }
    QString soft_link() const { return values_[SoftLink]; }
    QString checksum_changed() const { return values_[ChecksumChanged]; }
    QString initial_checksum() const { return values_[InitialChecksum]; }
    QString file_mdt() const { return values_[FileMdt]; }

private:
    std::array<QString, FieldCount> values_;
};

// One answer line of a link run.
class LinkFileTransferData : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override;
    void ClearData() override { *this = LinkFileTransferData(); }

    QString fname() const { return fname_.isNull() ? QStringLiteral("(null)") : fname_; }
    QString status() const { return status_; }
    QString checksum() const { return checksum_; }
    QString fileSeekID() const { return fileSeekID_; }
    QString folderSeekID() const { return folderSeekID_; }
    QString fullPathSeekID() const { return fullPathSeekID_; }
    QString mdt() const { return mdt_; }
    QString fileSize() const { return fileSize_; }

private:
    QString fname_, status_, checksum_, fileSeekID_, folderSeekID_, fullPathSeekID_, mdt_, fileSize_;
};

// One line of a deletion run.
class DeleteHandlerData : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override;
    void ClearData() override { *this = DeleteHandlerData(); }

    QString operationStatus() const { return operationStatus_; }
    QString fileName() const { return fileName_; }
    QString totalItemsDeleted() const { return totalItemsDeleted_; }

private:
    QString operationStatus_, fileName_, totalItemsDeleted_;
};

// One row of a remote listing or search.
class ZebFileListHandler : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override;
    void ClearData() override { *this = ZebFileListHandler(); }

    QString fileName() const { return fileName_; }
    QString fileType() const { return fileType_; }
    QString fileSize() const { return fileSize_; }
    QString fileVersion() const { return fileVersion_; }
    QString modificationTime() const { return modificationTime_; }
    QString thumbnail() const { return thumbnail_; }
    QString inTrash() const { return inTrash_; }
    QString refId() const { return refId_; }
    QString refID() const { return refId_; }
    QString rowId() const { return rowId_; }

private:
    QString fileName_, fileType_, fileSize_, fileVersion_, modificationTime_, thumbnail_, inTrash_,
        refId_, rowId_;
};
