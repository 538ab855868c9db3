#include "daemon/localdb/LDBPathMapping.h"

#include <QFileInfo>
#include <QStringList>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

QString withFolder(const QString& folder, const QString& path) {
    // "/" + folder, the path appended as a path component.
    QString p = path;
    while (p.startsWith(u'/')) p.remove(0, 1);
    return u'/' + folder + (p.isEmpty() ? QString() : u'/' + p);
}

QString toDatabaseForm(QString p, bool storageServer) {
    if (storageServer) p.replace(u'\\', QLatin1String("!%"));
    p.replace(u'/', u'\\');
    p.replace(QLatin1String("'"), QLatin1String("''"));
    return u'\\' + p;
}

}  // namespace

LDBPathSettings LDBPathSettings::load(const QString& account, const QString& controllerFolderName) {
    LDBPathSettings s;
    if (!cx::isSafePathComponent(account)) return s;
    const QString zeb = cx::operations::tablePath(QStringLiteral("ZebUserDetails"), {account});
    s.storageServer = !zeb.isEmpty() && QFileInfo(zeb).isFile();
    const QVariantMap state = cx::platform::Plist::readDictionary(cx::operations::tablePath(QStringLiteral("MultiplePCStateFilePath")));
    const QVariantMap mine = state.value(account).toMap();
    s.multipleMacEnabled = mine.value(QStringLiteral("EnableMultipleMacBackupKey")).toString() == QLatin1String("1");
    s.multiplePCFolderName = controllerFolderName;
    const QVariantMap details =
        cx::platform::Plist::readDictionary(cx::operations::tablePath(QStringLiteral("LDBDetailsFilePath"), {account}));
    s.detailsMultiplePCEnabled = details.value(QStringLiteral("ISMultiplePCEnabled")).toBool();
    s.detailsMultiplePCName = details.value(QStringLiteral("MultiplePCName")).toString();
    return s;
}

QString ldbWindowsPathWithString(const QString& macPath, bool forBackup, const LDBPathSettings& s) {
    QString p = macPath;
    if (forBackup && s.multipleMacEnabled && !s.multiplePCFolderName.isEmpty()) p = withFolder(s.multiplePCFolderName, p);
    p = toDatabaseForm(p, s.storageServer);
    if (p.startsWith(QLatin1String("\\\\\\"))) p.remove(0, 1);
    return p;
}

QString ldbAutosyncPathWithString(const QString& macPath, bool forBackup, const LDBPathSettings& s) {
    QString p = macPath;
    if (forBackup && s.detailsMultiplePCEnabled && !s.detailsMultiplePCName.isEmpty()) p = withFolder(s.detailsMultiplePCName, p);
    return toDatabaseForm(p, s.storageServer);
}

QString ldbMacPathForString(const QString& dbPath, const LDBPathSettings& s) {
    QString p = dbPath;
    p.replace(u'\\', u'/');
    p.replace(QLatin1String("''"), QLatin1String("'"));
    if (s.storageServer) p.replace(QLatin1String("!%"), QLatin1String("\\"));
    return p.mid(1);
}

std::optional<QString> ldbMacPathIfExact(const QString& dbPath, const LDBPathSettings& s) {
    const QString mac = ldbMacPathForString(dbPath, s);
    if (toDatabaseForm(mac, s.storageServer) != dbPath) return std::nullopt;
    // "!%" stands for a backslash or for itself: which file is meant is unknown.
    if (s.storageServer && dbPath.contains(QLatin1String("!%"))) return std::nullopt;
    return mac;
}

QString LDBPathByAddingMultiplePCName(const QString& path, const LDBPathSettings& s) {
    if (!s.detailsMultiplePCEnabled) return path;
    return QStringLiteral("/%1%2").arg(s.detailsMultiplePCName, path);
}

QString LDBPathByRemovingMultiplePCName(const QString& path, const LDBPathSettings& s) {
    if (!s.detailsMultiplePCEnabled) return path;
    QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (!parts.isEmpty()) parts.removeFirst();
    return u'/' + parts.join(u'/');
}

QString ldbWindowPathWithString(const std::optional<QString>& path, bool forLocalBackup, const QString& mpcName,
                                bool isDedupServer, const QString& serverRoot) {
    const QString m = u'/' + mpcName;
    if (!path) {
        QString p = m;
        p.replace(u'/', u'\\');
        p.replace(QLatin1String("'"), QLatin1String("''"));
        return u'\\' + p;
    }
    if (!forLocalBackup) return *path;
    if (isDedupServer) return QStringLiteral("/%1%2").arg(serverRoot, *path);
    if (path->startsWith(m)) return *path;
    if (path->startsWith(mpcName)) return u'/' + *path;
    return m + *path;
}

std::optional<QString> subAccountPathForUser(const QString& account) {
    if (!cx::isSafePathComponent(account)) return std::nullopt;
    const QString path = cx::operations::tablePath(QStringLiteral("LDBDetailsFilePath"), {account});
    if (path.isEmpty() || !QFileInfo(path).isFile()) return std::nullopt;
    return cx::platform::Plist::readDictionary(path).value(QStringLiteral("Subaccount Path")).toString();
}

}  // namespace cx::localdb
