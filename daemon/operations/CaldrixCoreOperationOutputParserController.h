#pragma once
// Turns the output lines of one engine's run into per-file progress records for
// the engine: a record per transfer line, with "syncFile" decided on the line
// that completes the file.
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>
#include <array>
#include <atomic>
#include <optional>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

// What the parser needs of its engine.
class CaldrixOutputParserEngine {
public:
    virtual ~CaldrixOutputParserEngine() = default;
    virtual int engineOperationType() const = 0;
    virtual long engineNumber() const = 0;
    virtual int accountKind() const { return 0; }
    virtual bool containsFileInBackupList(const QString& path) const = 0;
    virtual bool containsFileInSyncList(const QString& path) const = 0;
    // syncFile: set on the completing line (true: already in step), unset on in-progress lines.
    virtual void parserDidReceiveProgressForFileData(const CaldrixCoreOperationProgressModel& record,
                                                     std::optional<bool> syncFile) = 0;
    virtual void addSkippingNonRegularFile(const QString& line) = 0;
    virtual void parserTrace(const QString& text) {}
};

class CaldrixCoreOperationOutputParserController {
public:
    CaldrixCoreOperationOutputParserController() = default;

    void setOpDelegate(CaldrixOutputParserEngine* engine) { opDelegate_ = engine; }
    // Complete lines of a backup or restore run.
    void parseOutputForEngine(const QString& text);
    // The same lines as the utility wrote them (each ending in "\n"), read
    // without decoding them whole: a line that is not valid UTF-8 is read as
    // Mac OS Roman, as the decoder of the output does.
    void parseOutputLinesForEngine(QByteArrayView lines);
    // Link-run answers: lines of 76 characters or more, status per file.
    void parseLinkOutputForEngine(const QString& text);
    void resetParserController() {
        shouldSkipAlreadyProcessedPath_ = false;
        shouldStopParsing_ = false;
    }
    void setShouldSkipAlreadyProcessedPath(bool v) { shouldSkipAlreadyProcessedPath_ = v; }
    void setShouldStopParsing(bool v) { shouldStopParsing_ = v; }
    bool shouldStopParsing() const { return shouldStopParsing_; }
    qint64 linesParsed() const { return linesParsed_; }

    // One transfer line into a record; false when the line is not one.
    static bool recordFromLine(const QString& line, int operationType, CaldrixCoreOperationProgressModel* record,
                               std::optional<bool>* syncFile);
    static bool recordFromLine(QStringView line, int operationType, CaldrixCoreOperationProgressModel* record,
                               std::optional<bool>* syncFile);

    // The texts of one line's element a record has not made yet; views into
    // the line, so they live as long as the line's bytes.
    class LineTexts final : public CaldrixProgressDeferredTexts {
    public:
        void fillDeferredTexts(CaldrixCoreOperationProgressModel* record) const override;
        QString text(FileTransferData::Field f) const;
        // The decoded value (references resolved); views of a plain ASCII value stay bytes.
        QString decoded(FileTransferData::Field f) const;

        QVarLengthArray<TvSYNCParser::ByteAttribute, 32> attributes;
        std::array<const TvSYNCParser::ByteAttribute*, FileTransferData::FieldCount> at{};
        bool utf8 = true;
        bool completed = false;
    };
    // One transfer line's bytes into a record, as recordFromLine() reads its
    // text: the texts counted on every line are made at once, the others stay
    // with `texts` (the record refers to it until it is resolved or reused).
    static bool recordFromBytes(QByteArrayView line, int operationType, CaldrixCoreOperationProgressModel* record,
                                std::optional<bool>* syncFile, LineTexts* texts);
    // A line's bytes as text, as the output decoder would give it.
    static QString decodeLineBytes(QByteArrayView line);

private:
    static bool recordFromColumns(QStringView line, int operationType, CaldrixCoreOperationProgressModel* record,
                                  std::optional<bool>* syncFile);

    CaldrixOutputParserEngine* opDelegate_ = nullptr;
    bool shouldSkipAlreadyProcessedPath_ = false;
    // Set by stopEngine() on the engines' queue while the engine's thread parses.
    std::atomic<bool> shouldStopParsing_{false};
    qint64 linesParsed_ = 0;
    LineTexts lineTexts_;
};
