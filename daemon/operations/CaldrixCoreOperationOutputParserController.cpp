#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"

#include <QStringView>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

namespace {

const QLatin1StringView kNonRegular("skipping non-regular file");

QString transferMode(const QString& trfType, bool restore) {
    const QString t = trfType.trimmed();
    if (t.contains(QLatin1StringView("SYNC"), Qt::CaseInsensitive) || t == QLatin1StringView("Sync File"))
        return QStringLiteral("[Sync File]");
    if (t.startsWith(QLatin1StringView("INCREMENTAL"), Qt::CaseInsensitive))
        return restore ? QStringLiteral("[Incremental restore]") : QStringLiteral("[Incremental backup]");
    return restore ? QStringLiteral("[Full restore]") : QStringLiteral("[Full backup]");
}

}  // namespace

bool CaldrixCoreOperationOutputParserController::recordFromLine(const QString& line, int operationType,
                                                                 CaldrixCoreOperationProgressModel* r,
                                                                 std::optional<bool>* syncFile) {
    FileTransferData t;
    if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &t, 0) != TvSYNCParser::kParsed) return false;
    const QString fname = t.fname();
    if (t.value(FileTransferData::Fname).isEmpty() || fname == QLatin1StringView("(null)")) return false;
    const bool restore = cx::operations::isRestoreType(operationType);
    *r = CaldrixCoreOperationProgressModel();
    r->gotParseOutPut = true;
    r->transferedFilePath = fname;
    // Backup lists hold absolute paths; the utility prints them without the root.
    r->filename = !restore && !fname.startsWith(u'/') ? u'/' + fname : fname;
    bool ok = false;
    const quint64 size = t.size().trimmed().toULongLong(&ok);
    if (ok) {
        r->filesize = QVariant::fromValue<quint64>(size);
        r->fileSizeString = TvUtility::formatedFileSizeAsString(r->filesize);
    }
    r->totalBytesTransferred = t.tottrf_sz().trimmed().toDouble();
    r->totalQuotaSize = t.offset().trimmed().toDouble();
    r->transferSpeed = t.rate_trf().trimmed();
    r->tansferMode = transferMode(t.trf_type(), restore);
    r->fileVersionNumber = t.file_ver();
    r->checkSum = t.chk();
    r->version = t.version();
    r->complete_seekid = t.complete_seekid();
    r->soft_link = t.soft_link();
    r->checksum_changed = t.checksum_changed();
    r->initial_checksum = t.initial_checksum();
    r->file_mdt = t.file_mdt();
    r->encFilename = t.enc_name();
    r->mpcName = t.mpc();
    r->folderID = t.folder_id();
    const QString per = t.per().trimmed();
    r->percentageStr = per;
    if (per == QLatin1StringView("100")) {
        r->fileTransferedStatus = QStringLiteral("Done");
        *syncFile = r->tansferMode == QLatin1StringView("[Sync File]");
        if (*syncFile) r->fileVersionNumber = QStringLiteral("-1");
    } else {
        r->fileTransferedStatus = QStringLiteral("Inprogress");
        syncFile->reset();
    }
    return true;
}

void CaldrixCoreOperationOutputParserController::parseOutputForEngine(const QString& text) {
    if (!opDelegate_) return;
    const int type = opDelegate_->engineOperationType();
    for (QStringView raw : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (shouldStopParsing_) return;
        const QString line = (raw.endsWith(u'\r') ? raw.chopped(1) : raw).toString();
        if (line.trimmed().isEmpty()) continue;
        ++linesParsed_;
        CaldrixCoreOperationProgressModel record;
        std::optional<bool> syncFile;
        if (!recordFromLine(line, type, &record, &syncFile)) {
            if (line.contains(kNonRegular)) {
                opDelegate_->parserTrace(QStringLiteral("[%1] parsing failed FOR = %2")
                                             .arg(opDelegate_->engineNumber())
                                             .arg(line));
                opDelegate_->addSkippingNonRegularFile(line.mid(line.indexOf(kNonRegular)));
            }
            continue;
        }
        // A retried run reports again what the earlier run already counted.
        if (shouldSkipAlreadyProcessedPath_ && syncFile &&
            (opDelegate_->containsFileInBackupList(record.transferedFilePath) ||
             opDelegate_->containsFileInSyncList(record.transferedFilePath)))
            continue;
        opDelegate_->parserDidReceiveProgressForFileData(record, syncFile);
    }
}

void CaldrixCoreOperationOutputParserController::parseLinkOutputForEngine(const QString& text) {
    if (!opDelegate_) return;
    for (QStringView raw : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (shouldStopParsing_) return;
        const QString line = (raw.endsWith(u'\r') ? raw.chopped(1) : raw).toString();
        if (line.size() < 76) continue;
        LinkFileTransferData l;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &l, 0) != TvSYNCParser::kParsed) {
            if (line.startsWith(kNonRegular)) opDelegate_->addSkippingNonRegularFile(line);
            continue;
        }
        const QString status = l.status();
        if (l.fname() == QLatin1StringView("(null)") ||
            (status != QLatin1StringView("SUCCESS") && status != QLatin1StringView("FILE IN SYNC")))
            continue;  // failed links arrive through the error parser
        CaldrixCoreOperationProgressModel r;
        r.gotParseOutPut = true;
        r.filename = r.transferedFilePath = l.fname().section(u':', 0, 0);
        r.filesize = QVariant::fromValue<quint64>(l.fileSize().toULongLong());
        r.fileSizeString = TvUtility::formatedFileSizeAsString(r.filesize);
        r.fileTransferedStatus = QStringLiteral("Done");
        r.percentageStr = QStringLiteral("100");
        const bool sync = status == QLatin1StringView("FILE IN SYNC");
        r.tansferMode = sync ? QStringLiteral("[Sync File]") : QStringLiteral("[Full backup]");
        if (opDelegate_->accountKind() == 1) {
            r.checkSum = l.checksum();
            r.complete_seekid = l.fullPathSeekID();
            r.soft_link = QStringLiteral("1");
            r.version = QStringLiteral("NA");
        }
        opDelegate_->parserDidReceiveProgressForFileData(r, sync);
    }
}
