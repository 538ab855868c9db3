#pragma once
// XML item parsers: the attribute maps of every element of a reply (the "item"
// elements of the web services), and the daemon's activity-log records.
// External entities are never resolved.
#include <QByteArray>
#include <QList>
#include <QVariantList>
#include <mutex>
#include <optional>

#include "daemon/foundation/LogNode.h"

class TvXMLParserController {
public:
    explicit TvXMLParserController(const QByteArray& data);
    // Parses the whole document; on malformed XML the maps read so far stay.
    void parseXML();
    QVariantList iTemArray() const;
    void resetItems();
    QVariantList mItemArray() const;
    void setMItemArray(const QVariantList& items);

private:
    QByteArray data_;
    mutable std::mutex mutex_;
    QVariantList items_;  // QVariantMap of attribute name -> value, document order
};

// Parses an activity-log document ("records" / "record" / field elements) on
// creation; parsedData() is nullopt after a parse error.
class LogParseOperation {
public:
    LogParseOperation(const QByteArray& xmlData, void* master);
    const std::optional<QList<LogNode>>& parsedData() const { return parsedData_; }
    void setParsedData(const std::optional<QList<LogNode>>& d) { parsedData_ = d; }
    const QByteArray& xmlData() const { return xmlData_; }
    void setXmlData(const QByteArray& d) { xmlData_ = d; }
    void* master() const { return master_; }
    void setMaster(void* m) { master_ = m; }
    void startParse() {}

private:
    void parse();
    QByteArray xmlData_;
    void* master_ = nullptr;
    std::optional<QList<LogNode>> parsedData_;
};
