#include "common/SandboxPathTable.h"

#include <QDir>

#include "common/platform/Plist.h"

namespace cx {

QVariantMap sandboxPathTable(const QVariantMap& shipped, const QString& root, const QVariantMap& overrides) {
    QString prefix = root;
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    QVariantMap out;
    for (auto it = shipped.constBegin(); it != shipped.constEnd(); ++it) {
        const QVariant& v = it.value();
        if (v.typeId() == QMetaType::QString && v.toString().startsWith(QLatin1Char('/')))
            out.insert(it.key(), prefix + v.toString());
        else
            out.insert(it.key(), v);
    }
    for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it) out.insert(it.key(), it.value());
    return out;
}

bool writeSandboxPathTable(const QString& shippedPlistPath, const QString& root, const QString& outDir,
                           const QVariantMap& overrides) {
    bool ok = false;
    const QVariant shipped = platform::Plist::readFile(shippedPlistPath, &ok);
    if (!ok || shipped.typeId() != QMetaType::QVariantMap) return false;
    if (!QDir().mkpath(outDir)) return false;
    const QVariantMap table = sandboxPathTable(shipped.toMap(), root, overrides);
    return platform::Plist::writeFile(QDir(outDir).filePath("Localizable.plist"), table);
}

}  // namespace cx
