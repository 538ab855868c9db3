#pragma once
// Classifies the error text of a transfer-utility run, one line at a time, into
// the engine's error record and hands each classified error to the engine.
#include <QString>
#include <QVariantList>
#include <memory>

#include "common/transfer/CaldrixOperationErrorDataModel.h"

class TransferRunner;

// What the classifiers need of an engine operation.
class CaldrixErrorParserEngine {
public:
    virtual ~CaldrixErrorParserEngine() = default;
    virtual void errorParserDidReceiveErrorForFileData(CaldrixOperationErrorDataModel* record) = 0;
    virtual qint64 filePermissionError() const { return 0; }
    virtual void setFilePermissionError(qint64) {}
    virtual void willSendToCollectLinkFailedDetails(const QVariantList& records) {}
};

class CaldrixCoreOperationErrorParserController {
public:
    static constexpr qsizetype kLinkBatch = 4000;

    CaldrixCoreOperationErrorParserController();

    CaldrixErrorParserEngine* opDelegate() const { return opDelegate_; }
    void setOpDelegate(CaldrixErrorParserEngine* engine) { opDelegate_ = engine; }

    // The runner gives the exit status (0 while it runs).
    void parseErrorStringforEngine(const QString& text, const TransferRunner* runner);
    void parseErrorString(const QString& text, int terminationStatus);
    void parseLinkErrorStringforEngine(const QString& text, const TransferRunner* runner);
    void parseLinkErrorString(const QString& text, int terminationStatus);
    void linkFilesFailedDetails(const QVariantList& records);
    void completePendingLinkFilesFailedDetails();
    void resetParserController();
    void setShouldStopParsing(bool v) { shouldStopParsing_ = v; }
    bool shouldStopParsing() const { return shouldStopParsing_; }

    CaldrixOperationErrorDataModel* errorRecord() const { return record_.get(); }
    qsizetype pendingLinkFailures() const { return failedLinks_.size(); }

    // The class one error line gets, applied to the record; false when the line
    // is none of the known kinds (the caller decides by the exit status).
    static bool classifyLine(const QString& line, CaldrixOperationErrorDataModel* record, bool* permission);
    static bool isRetryText(const QString& line);
    static bool isNetworkText(const QString& line);

private:
    void parse(const QString& text, int terminationStatus, bool link);
    void deliver();

    CaldrixErrorParserEngine* opDelegate_ = nullptr;
    std::unique_ptr<CaldrixOperationErrorDataModel> record_;
    QVariantList failedLinks_;
    bool shouldStopParsing_ = false;
};

// The restore search's classifier: an error record for a known failure, or none.
class CaldrixUniversalErrorParserController {
public:
    void setDelegate(void* delegate) { delegate_ = delegate; }
    // Text already lower-cased by the caller.
    std::unique_ptr<CaldrixOperationErrorDataModel> parseErrorWithOutput(const QString& text) const;

private:
    void* delegate_ = nullptr;
};
