#pragma once
// The one keyed-archive format of every program (docs/keyed-archive.md): an XML
// property list {"$archiver": "CaldrixKeyedArchive", "$version": 1, "$top":
// {key -> value}} where values are plist values and archived objects are
// dictionaries carrying their class name under "$class".
//
// The reader is strict: it accepts only the classes the caller names, no
// other "$" keys, bounded nesting and file size, so a planted file cannot feed
// the reader an unexpected object graph. Files are written atomically with the
// owner, group and mode the caller chooses, and never world-writable.
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <optional>
#include <sys/types.h>

namespace cx::platform {

struct KeyedArchiveAccess {
    int mode = 0644;                // any "other write" bit is always removed
    std::optional<uid_t> owner;     // chown before the file appears
    std::optional<gid_t> group;
};

class KeyedArchive {
public:
    static constexpr char kArchiverName[] = "CaldrixKeyedArchive";
    static constexpr int kVersion = 1;
    static constexpr char kClassKey[] = "$class";
    static constexpr qsizetype kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr int kMaxDepth = 32;

    // An archived object as a map: {"$class": name, field: value, ...}.
    static QVariantMap object(const QString& className, QVariantMap fields);
    static QString classOf(const QVariant& value);  // "" for a plain value

    static QByteArray encode(const QVariantMap& top);
    // nullopt (and a reason) for anything that is not a valid archive holding
    // only the allowed classes.
    static std::optional<QVariantMap> decode(const QByteArray& bytes, const QSet<QString>& allowedClasses,
                                             QString* error = nullptr);

    static bool writeFile(const QString& path, const QVariantMap& top, const KeyedArchiveAccess& access = {});
    static std::optional<QVariantMap> readFile(const QString& path, const QSet<QString>& allowedClasses,
                                               QString* error = nullptr);
};

}  // namespace cx::platform
