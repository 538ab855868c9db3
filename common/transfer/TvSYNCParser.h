#pragma once
// Reads one output line of the transfer utility into a record: bracketed
// columns ("[v1][v2]...") named by the output kind's column list, or one XML
// element whose attributes become the record's fields.
#include <QVariantMap>
#include <QString>
#include <QStringList>
#include <QByteArrayView>
#include <QStringView>
#include <QVarLengthArray>
#include <cstdint>

// A record the parser fills. Declared in this order on purpose: value first, then clear.
class DataHandler {
public:
    virtual ~DataHandler() = default;
    virtual void DataForKey(const QString& value, const QString& key) = 0;
    virtual void ClearData() = 0;
    // An element's attribute straight from the line (no key text is made for
    // it); false hands the pair to DataForKey instead.
    virtual bool DataForKeyView(QStringView value, QStringView key) { return false; }
};

class TvSYNCParser {
public:
    // The daemon and the sync daemon build the parser with different column
    // lists and a different answer for a "<" that follows other text.
    enum class Variant { Daemon, Sync };

    // Result codes: 0 parsed, -1 too short or too few columns, -2 neither form
    // (or a malformed element: unterminated quote, attribute without "=").
    static constexpr int32_t kParsed = 0;
    static constexpr int32_t kTooShort = -1;
    static constexpr int32_t kNotALine = -2;
    // parseAttributes only: a bracketed-columns line (read it with parseLine).
    static constexpr int32_t kColumns = 1;

    // One attribute of a line's element, as views into the line (entities not decoded).
    struct Attribute {
        QStringView key;
        QStringView value;
        bool hasEntity;
    };
    // The element of a line without any record: kParsed with its attributes in
    // order, kColumns for the bracketed form, or the error parseLine gives (and
    // no attribute).
    static int32_t parseAttributes(QStringView line, QVarLengthArray<Attribute, 32>* out, Variant variant);
    // The same over the line's bytes as written (UTF-8 or not): every byte the
    // element's syntax looks at is ASCII, so the views match the decoded ones.
    struct ByteAttribute {
        QByteArrayView key;
        QByteArrayView value;
        bool hasEntity;
    };
    static int32_t parseAttributes(QByteArrayView line, QVarLengthArray<ByteAttribute, 32>* out, Variant variant);

    // The value the nine-column form of the transfer kinds gets for "cum_size".
    static const QString& missingCumulativeSize();

    // Parses with the program's variant (set once at program start; Daemon by default).
    static int32_t ParseLineStrHandlerColumanOption(const QString& line, DataHandler* handler, int option);
    static int32_t parseLine(QStringView line, DataHandler* handler, int option, Variant variant);

    static QStringList HeadderForType(int option);
    static QStringList headerForType(int option, Variant variant);

    static void setProgramVariant(Variant variant);
    static Variant programVariant();

    // &amp; &lt; &gt; &quot; &apos; and numeric references; unknown or invalid
    // references stay as written.
    static QString decodeXMLEntities(QStringView text);
    // The same over the bytes of valid UTF-8 text, decoded once at the end.
    static QString decodeUtf8WithXMLEntities(QByteArrayView text);
};

// A record that keeps every pair in a dictionary.
class TvSYNCParserDictionaryData : public DataHandler {
public:
    void DataForKey(const QString& value, const QString& key) override { dict_.insert(key, value); }
    void ClearData() override { dict_ = QVariantMap(); }
    const QVariantMap& dataDictionary() const { return dict_; }

private:
    QVariantMap dict_;
};
