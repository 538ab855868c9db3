#include "daemon/foundation/TvXMLParserController.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>
#include <QXmlStreamReader>

#include "common/ActivityLog.h"
#include "daemon/foundation/TvUtility+Files.h"

QString* LogNode::fieldForKey(const QString& key) {
    static const struct {
        const char* name;
        QString LogNode::*field;
    } kFields[] = {{"datetime", &LogNode::datetime}, {"uname", &LogNode::uname},
                   {"files", &LogNode::files},       {"filesinsync", &LogNode::filesinsync},
                   {"status", &LogNode::status},     {"duration", &LogNode::duration},
                   {"optype", &LogNode::optype},     {"content", &LogNode::content},
                   {"lpath", &LogNode::lpath},       {"logfile", &LogNode::logfile},
                   {"logname", &LogNode::logname},   {"alert", &LogNode::alert},
                   {"size", &LogNode::size},         {"backedupfiles", &LogNode::backedupfiles},
                   {"mpc", &LogNode::mpc}};
    for (const auto& f : kFields)
        if (key == QLatin1String(f.name)) return &(this->*f.field);
    return nullptr;
}

bool LogNode::setValueForKey(const QString& value, const QString& key) {
    QString* f = fieldForKey(key);
    if (!f) return false;
    *f = value;
    return true;
}

TvXMLParserController::TvXMLParserController(const QByteArray& data) : data_(data) {}

void TvXMLParserController::parseXML() {
    QXmlStreamReader xml(data_);
    QVariantList found;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const QXmlStreamAttributes attrs = xml.attributes();
        if (attrs.isEmpty()) continue;
        QVariantMap m;
        for (const QXmlStreamAttribute& a : attrs) m.insert(a.qualifiedName().toString(), a.value().toString());
        found.append(m);
    }
    std::lock_guard lock(mutex_);
    items_ += found;
}

QVariantList TvXMLParserController::iTemArray() const { return mItemArray(); }

void TvXMLParserController::resetItems() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

QVariantList TvXMLParserController::mItemArray() const {
    std::lock_guard lock(mutex_);
    return items_;
}

void TvXMLParserController::setMItemArray(const QVariantList& items) {
    std::lock_guard lock(mutex_);
    items_ = items;
}

LogParseOperation::LogParseOperation(const QByteArray& xmlData, void* master) : xmlData_(xmlData), master_(master) {
    parse();
}

void LogParseOperation::parse() {
    // One reader of the day-file format for every program.
    const auto records = cx::activitylog::parseDocument(xmlData_);
    if (!records) {
        parsedData_.reset();
        return;
    }
    QList<LogNode> nodes;
    for (const cx::activitylog::Record& record : *records) {
        LogNode node;
        for (const cx::activitylog::Field& f : record.fields) {
            const QString name = f.name.toLower();
            if (!node.fieldForKey(name)) continue;
            QString value = f.value;
            // Older records hold log files relative to the home folder.
            // The text tests first: a path in a users' folder needs no stat.
            if (name == QLatin1String("logfile") && !value.contains(QLatin1String("/Users/")) &&
                !value.contains(QLatin1String("/home/")) && !TvUtility::isFileExists(value))
                value = cx::foundation::standardizePath(QLatin1Char('~') + value);
            node.setValueForKey(value, name);
        }
        nodes.append(node);
    }
    parsedData_ = nodes;
}
