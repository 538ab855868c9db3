#pragma once
// The activity-log day files ("MM-dd-yyyy.xml", "_cdp.xml", "_sync.xml"): the
// one reader and writer that every program uses. A change is a locked
// read-modify-replace: flock on "<day file>.lock", the whole file read, changed,
// written to a temporary file and renamed over the day file. A day file that is
// not XML is moved aside ("<name>.corrupt-<stamp>"), never silently dropped.
// Folders and files are reached descriptor-relative without following links.
#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace cx::activitylog {

struct Field {
    QString name;
    QString value;
    bool cdata = false;  // written as a CDATA section
};

// One "record" element: its children in document order.
struct Record {
    QList<Field> fields;
    QString value(const QString& name) const;  // first child of that name; "" when none
    bool has(const QString& name) const;
    void append(const QString& name, const QString& value, bool cdata = false);
};

enum class DayKind { Operations, ContinuousProtection, Sync };
// "MM-dd-yyyy.xml", "MM-dd-yyyy_cdp.xml", "MM-dd-yyyy_sync.xml".
QString dayFileName(const QDate& day, DayKind kind);

// Text made safe for XML 1.0: characters XML cannot hold are dropped.
QString withoutInvalidXmlChars(const QString& text);
// Element text with &, < and > escaped.
QString escapeText(const QString& text);
// A CDATA section; a "]]>" in the text is split over two sections.
QString cdataSection(const QString& text);

// The records of a day-file document, or nullopt when it is not well-formed
// XML with a "records" root. Unknown children of a record are kept.
std::optional<QList<Record>> parseDocument(const QByteArray& xml);
// Declaration, "records" root, pretty-printed, trailing line feed.
QByteArray serializeDocument(const QList<Record>& records);
// One record as pretty-printed element text (indented by `depth` tabs).
QString serializeRecord(const Record& record, int depth = 1);

struct WriteOptions {
    int fileMode = 0600;
    int folderMode = 0700;       // for folders created on the way
    bool createFolder = true;    // create the day file's folder (and parents) when missing
    bool startFresh = false;     // ignore what the file holds (one-record files)
    bool createIfMissing = true; // false: a missing day file is left missing
};

struct UpdateResult {
    bool ok = false;
    bool written = false;
    QString error;
    QString movedAsideTo;  // path of a non-XML day file that was kept aside
};

// Changes the records of the day file `path` under its lock. `change` answers
// whether anything changed; nothing is written otherwise.
using Change = std::function<bool(QList<Record>& records)>;
UpdateResult updateDayFile(const QString& path, const Change& change, const WriteOptions& options = {});

// Adds one record at the end.
UpdateResult appendRecord(const QString& path, const Record& record, const WriteOptions& options = {});

// Reads the records under a shared lock; nullopt (with `error`) when the file
// is missing, unreadable, a link or not XML.
std::optional<QList<Record>> readDayFile(const QString& path, QString* error = nullptr);

// Files kept beside the day files (session logs and their companions), under
// the same rules: folder reached without links, a link or non-regular file at
// the name refused, new files with `fileMode`.
bool appendToFile(const QString& path, const QByteArray& bytes, const WriteOptions& options = {}, QString* error = nullptr);
bool replaceFile(const QString& path, const QByteArray& bytes, const WriteOptions& options = {}, QString* error = nullptr);
// nullopt when missing, a link, not a regular file or unreadable.
std::optional<QByteArray> readFile(const QString& path, QString* error = nullptr);

// Opens the absolute folder `path` without following links, creating missing
// components with `mode`; the descriptor or -1 (errno set).
int openFolderCreating(const QString& path, int mode);

}  // namespace cx::activitylog
