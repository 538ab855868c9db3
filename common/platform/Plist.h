#pragma once
// Property lists (XML and binary) <-> QVariant, through libplist.
// dict -> QVariantMap, array -> QVariantList, string -> QString, integer -> qint64,
// real -> double, bool -> bool, date -> QDateTime, data -> QByteArray.
#include <QString>
#include <QVariant>

namespace cx::platform {

enum class PlistFormat { Xml, Binary };

struct Plist {
    // Parses XML or binary plist bytes; ok=false (and an invalid QVariant) when unparsable.
    static QVariant fromData(const QByteArray& bytes, bool* ok = nullptr);
    static QByteArray toData(const QVariant& value, PlistFormat format = PlistFormat::Xml);

    // A missing or unparsable file gives an invalid QVariant and ok=false.
    static QVariant readFile(const QString& path, bool* ok = nullptr);
    // Convenience: the root dictionary, or an empty map.
    static QVariantMap readDictionary(const QString& path, bool* ok = nullptr);

    // Writes atomically (temporary file in the same folder, then rename).
    // mode < 0 keeps the default umask-derived mode.
    static bool writeFile(const QString& path, const QVariant& value,
                          PlistFormat format = PlistFormat::Xml, int mode = -1);
};

}  // namespace cx::platform
