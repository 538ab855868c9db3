#include "daemon/transfer/CaldrixCoreOperationErrorParserController.h"

#include <QDateTime>
#include <QStringList>
#include <QVariantMap>
#include <utility>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

using Model = CaldrixOperationErrorDataModel;

bool hasAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.contains(QLatin1StringView(n), Qt::CaseInsensitive)) return true;
    return false;
}

const std::initializer_list<const char*> kNetworkTexts = {"Network is unreachable", "io timeout after",
                                                          "Operation timed out", "Network is down",
                                                          "cxzeb: getaddrinfo", "unable to process the request"};
const std::initializer_list<const char*> kRetryTexts = {
    "cxzeb error", "Operation timed out", "nodename nor servname provided, or not known",
    "hostname nor servname provided, or not known", "failed to connect", "connection refused",
    "software caused connection abort"};
// Per-file texts whose file is skipped rather than failed.
const std::initializer_list<const char*> kSkipTexts = {"No such file or directory", "Path not Found",
                                                       "WARNING RTO:", "skipping non-regular"};
const std::initializer_list<const char*> kFailureTexts = {
    "file name too long", "device or resource busy", "mount device busy", "error in file write",
    "some files could not be transferred", "device is not connected", "failed verification",
    "syntax or usage error", "Permission denied", "operation not permitted", "IOERROR", "SFERROR",
    "out of memory", "error in file IO", "mkstemp", "Not a directory"};

enum class Kind { Unknown, Dropped, Classified };

Kind classify(const QString& line, Model* r, bool* permission) {
    // A reused record must not carry the previous error's file or code.
    *r = Model();
    if (line.contains(QLatin1StringView("cancelled by request"), Qt::CaseInsensitive)) return Kind::Dropped;
    if (Model::isCriticalError(line)) {
        r->erroCodeAndDescriptionForCriticalError(line);
        r->setFailureType(r->errorCode() == 1010 || r->errorCode() == 1016 ? Model::EFailureAbort
                                                                            : Model::EFailureCritical);
        return Kind::Classified;
    }
    if (hasAny(line, kNetworkTexts)) {
        r->errorDescriptionForNetworkErros(line);
        r->setFailureType(Model::EFailureRetry);
        return Kind::Classified;
    }
    if (hasAny(line, kRetryTexts)) {
        r->setFailureType(Model::EFailureRetry);
        return Kind::Classified;
    }
    const bool skip = hasAny(line, kSkipTexts);
    if (!skip && !hasAny(line, kFailureTexts)) return Kind::Unknown;
    if (line.contains(QLatin1StringView("operation not permitted"), Qt::CaseInsensitive)) *permission = true;
    r->errorDescriptionForKnownErrors(line);
    if (r->errorDescription().isEmpty()) r->setErrorDescription(line);
    QString file = Model::getZebOutFileNameWithoutBrackets(line);
    const qsizetype w = line.indexOf(QLatin1StringView("WARNING: "));
    const qsizetype fv = line.indexOf(QLatin1StringView(" failed verification"));
    if (file.isEmpty() && w >= 0 && fv > w) file = line.mid(w + 9, fv - w - 9);
    if (file.startsWith(u'"') && file.endsWith(u'"') && file.size() >= 2) file = file.mid(1, file.size() - 2);
    r->setErrorFileName(file);
    if (line.contains(QLatin1StringView("WARNING RTO:"))) r->setSpecialErrorCase(1001);
    r->setFailureType(skip ? Model::EFailureSkip : Model::EFailureFailure);
    return Kind::Classified;
}

QVariantMap rebuildLinkRecord(const QString& fname) {
    // "<path>:<checksum>$<mtime>$<size>$<file seek>$<folder seek>$<full-path seek>";
    // the checksum holds no ":", so the path is everything before the last one.
    const qsizetype colon = fname.lastIndexOf(u':');
    const QStringList f = fname.mid(colon + 1).split(u'$');
    QVariantMap m;
    m.insert("FILE_PATH", colon < 0 ? fname : fname.left(colon));
    m.insert("CHECKSUM_VALUE", f.value(0));
    bool ok = false;
    const qint64 secs = f.value(1).toLongLong(&ok);
    m.insert("CHECKSUM_FILELMD",
             ok ? QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")) : QString(""));
    m.insert("FILE_SIZE", f.value(2).toLongLong());
    m.insert("CHECKSUM_FILESEEKID", f.value(3));
    m.insert("CHECKSUM_FOLDERSEEKID", f.value(4));
    m.insert("CHECKSUM_FULLPATHSEEKID", f.value(5));
    m.insert("BACKUP_STATUS", "1");
    return m;
}

}  // namespace

CaldrixCoreOperationErrorParserController::CaldrixCoreOperationErrorParserController()
    : record_(std::make_unique<CaldrixOperationErrorDataModel>()) {}

bool CaldrixCoreOperationErrorParserController::classifyLine(const QString& line, CaldrixOperationErrorDataModel* record,
                                                             bool* permission) {
    bool p = false;
    const bool r = classify(line, record, &p) == Kind::Classified;
    if (permission) *permission = p;
    return r;
}

bool CaldrixCoreOperationErrorParserController::isRetryText(const QString& line) { return hasAny(line, kRetryTexts); }
bool CaldrixCoreOperationErrorParserController::isNetworkText(const QString& line) { return hasAny(line, kNetworkTexts); }

void CaldrixCoreOperationErrorParserController::parseErrorStringforEngine(const QString& text,
                                                                          const TransferRunner* runner) {
    parse(text, runner ? runner->terminationStatus() : 0, false);
}
void CaldrixCoreOperationErrorParserController::parseErrorString(const QString& text, int status) {
    parse(text, status, false);
}
void CaldrixCoreOperationErrorParserController::parseLinkErrorStringforEngine(const QString& text,
                                                                              const TransferRunner* runner) {
    parse(text, runner ? runner->terminationStatus() : 0, true);
}
void CaldrixCoreOperationErrorParserController::parseLinkErrorString(const QString& text, int status) {
    parse(text, status, true);
}

void CaldrixCoreOperationErrorParserController::deliver() {
    if (opDelegate_) opDelegate_->errorParserDidReceiveErrorForFileData(record_.get());
}

void CaldrixCoreOperationErrorParserController::parse(const QString& text, int status, bool link) {
    if (shouldStopParsing_) return;
    bool classifiedAny = false, unknownAny = false;
    for (const QString& raw : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QString line = raw.endsWith(u'\r') ? raw.chopped(1) : raw;
        if (line.trimmed().isEmpty()) continue;
        if (link) {
            LinkFileTransferData l;
            if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &l, 0) == TvSYNCParser::kParsed &&
                !l.status().isEmpty() && l.status() != u"SUCCESS" && l.status() != u"FILE IN SYNC") {
                TvBackupProgressLogger::progressLogger()->logOperationTraceflush(
                    QStringLiteral("Linking Failed for file : [%1] with status : [%2]").arg(l.fname(), l.status()), false);
                linkFilesFailedDetails({rebuildLinkRecord(l.fname())});
                classifiedAny = true;
                continue;
            }
        }
        bool permission = false;
        switch (classify(line, record_.get(), &permission)) {
        case Kind::Classified:
            classifiedAny = true;
            if (permission && opDelegate_) opDelegate_->setFilePermissionError(opDelegate_->filePermissionError() + 1);
            deliver();
            break;
        case Kind::Dropped:
            classifiedAny = true;
            break;
        case Kind::Unknown:
            unknownAny = true;
            break;
        }
    }
    // Text nobody knows, from a run that failed: try again.
    if (!classifiedAny && unknownAny && status != 0) {
        *record_ = CaldrixOperationErrorDataModel();
        record_->setFailureType(CaldrixOperationErrorDataModel::EFailureRetry);
        deliver();
    }
}

void CaldrixCoreOperationErrorParserController::linkFilesFailedDetails(const QVariantList& records) {
    failedLinks_ += records;
    if (failedLinks_.size() < kLinkBatch) return;
    const QVariantList batch = std::exchange(failedLinks_, QVariantList());
    TvBackupProgressLogger::progressLogger()->logOperationTraceflush(
        QStringLiteral("Sending Link Failed files for backup : [%1]").arg(batch.size()), true);
    if (opDelegate_) opDelegate_->willSendToCollectLinkFailedDetails(batch);
}

void CaldrixCoreOperationErrorParserController::completePendingLinkFilesFailedDetails() {
    if (failedLinks_.isEmpty()) return;
    const QVariantList rest = std::exchange(failedLinks_, QVariantList());
    TvBackupProgressLogger::progressLogger()->logOperationTraceflush(
        QStringLiteral("Sending Link Failed files for backup : [%1]").arg(rest.size()), true);
    if (opDelegate_) opDelegate_->willSendToCollectLinkFailedDetails(rest);
}

void CaldrixCoreOperationErrorParserController::resetParserController() {
    record_ = std::make_unique<CaldrixOperationErrorDataModel>();
    shouldStopParsing_ = false;
}

std::unique_ptr<CaldrixOperationErrorDataModel> CaldrixUniversalErrorParserController::parseErrorWithOutput(
    const QString& text) const {
    auto r = std::make_unique<CaldrixOperationErrorDataModel>();
    bool permission = false;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts))
        if (classify(line, r.get(), &permission) == Kind::Classified) return r;
    return nullptr;
}
