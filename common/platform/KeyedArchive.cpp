#include "common/platform/KeyedArchive.h"

#include <QFile>

#include "common/platform/AtomicFile.h"
#include "common/platform/Plist.h"

namespace cx::platform {
namespace {

bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

bool validate(const QVariant& v, const QSet<QString>& allowed, int depth, QString* error) {
    if (depth > KeyedArchive::kMaxDepth) return fail(error, QStringLiteral("nesting too deep"));
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
    case QMetaType::QDateTime:
    case QMetaType::QByteArray:
        return true;
    case QMetaType::QVariantList:
        for (const QVariant& e : v.toList())
            if (!validate(e, allowed, depth + 1, error)) return false;
        return true;
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            if (it.key().startsWith('$')) {
                if (it.key() != QLatin1String(KeyedArchive::kClassKey))
                    return fail(error, QStringLiteral("unexpected key %1").arg(it.key()));
                if (it.value().typeId() != QMetaType::QString || !allowed.contains(it.value().toString()))
                    return fail(error, QStringLiteral("class not accepted: %1").arg(it.value().toString()));
                continue;
            }
            if (!validate(it.value(), allowed, depth + 1, error)) return false;
        }
        return true;
    }
    default:
        return fail(error, QStringLiteral("unsupported value type"));
    }
}

}  // namespace

QVariantMap KeyedArchive::object(const QString& className, QVariantMap fields) {
    fields.insert(QLatin1String(kClassKey), className);
    return fields;
}

QString KeyedArchive::classOf(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap) return QString("");
    return value.toMap().value(QLatin1String(kClassKey)).toString();
}

QByteArray KeyedArchive::encode(const QVariantMap& top) {
    QVariantMap root;
    root.insert(QStringLiteral("$archiver"), QLatin1String(kArchiverName));
    root.insert(QStringLiteral("$version"), qint64(kVersion));
    root.insert(QStringLiteral("$top"), top);
    return Plist::toData(root, PlistFormat::Xml);
}

std::optional<QVariantMap> KeyedArchive::decode(const QByteArray& bytes, const QSet<QString>& allowedClasses,
                                                QString* error) {
    if (bytes.size() > kMaxFileBytes) {
        fail(error, QStringLiteral("archive too large"));
        return std::nullopt;
    }
    bool ok = false;
    const QVariant root = Plist::fromData(bytes, &ok);
    if (!ok || root.typeId() != QMetaType::QVariantMap) {
        fail(error, QStringLiteral("not a property list dictionary"));
        return std::nullopt;
    }
    const QVariantMap m = root.toMap();
    if (m.value(QStringLiteral("$archiver")).toString() != QLatin1String(kArchiverName) ||
        m.value(QStringLiteral("$version")).typeId() != QMetaType::LongLong ||
        m.value(QStringLiteral("$version")).toLongLong() != kVersion ||
        m.value(QStringLiteral("$top")).typeId() != QMetaType::QVariantMap || m.size() != 3) {
        fail(error, QStringLiteral("not a keyed archive of this version"));
        return std::nullopt;
    }
    const QVariantMap top = m.value(QStringLiteral("$top")).toMap();
    for (auto it = top.constBegin(); it != top.constEnd(); ++it) {
        if (it.key().startsWith('$')) {
            fail(error, QStringLiteral("unexpected key %1").arg(it.key()));
            return std::nullopt;
        }
        if (!validate(it.value(), allowedClasses, 1, error)) return std::nullopt;
    }
    return top;
}

bool KeyedArchive::writeFile(const QString& path, const QVariantMap& top, const KeyedArchiveAccess& access) {
    if (path.isEmpty()) return false;
    // Owner and mode are set on the hidden file, so the archive never appears with wrong rights.
    return writeFileAtomically(path, encode(top), FileAccess{access.mode & 07775, access.owner, access.group});
}

std::optional<QVariantMap> KeyedArchive::readFile(const QString& path, const QSet<QString>& allowedClasses,
                                                  QString* error) {
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        fail(error, QStringLiteral("cannot read file"));
        return std::nullopt;
    }
    if (f.size() > kMaxFileBytes) {
        fail(error, QStringLiteral("archive too large"));
        return std::nullopt;
    }
    return decode(f.read(kMaxFileBytes + 1), allowedClasses, error);
}

}  // namespace cx::platform
