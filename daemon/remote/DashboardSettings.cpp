#include "daemon/remote/DashboardSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/TransportEncoding.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvXMLParserController.h"
#include "daemon/remote/DashboardLogs.h"
#include "daemon/remote/ExclusionMerge.h"

namespace cx::remote {

namespace {

// A drive prefix ("C:") and backslashes go; the rest is a path of this machine's form.
QString cleanPath(QString line) {
    const int slash = line.indexOf(QLatin1Char('/'));
    if (slash < 0) return line;
    const QString prefix = line.left(slash);
    if (!prefix.isEmpty()) line.remove(prefix);
    line.remove(QLatin1Char('\\'));
    return tarvexExtension::standardizedPath(line);
}

QVariantMap firstAttributes(const QString& xml) {
    TvXMLParserController parser(xml.toUtf8());
    parser.parseXML();
    const QVariantList items = parser.iTemArray();
    return items.isEmpty() ? QVariantMap() : items.first().toMap();
}

}  // namespace

QList<QPair<QString, int>> adoptionRecords(const QString& user, const QString& machineId, const QString& profile) {
    const QString u = user.toLower(), m = machineId, p = profile;
    return {{QStringLiteral("%1%2%3%4_%5").arg(u, m, p, QStringLiteral("Default BackupSet"), p), 0},
            {QStringLiteral("%1%2%3LocalBackupSet_%4").arg(u, m, p, p), 1},
            {QStringLiteral("%1%2%3_sch").arg(u, m, p), 3},
            {QStringLiteral("%1%2%3_setting").arg(u, m, p), 2}};
}

QString decompressedStringFromString(const QString& text) {
    const auto bytes = cx::transport::base64DecodeString(text);
    if (!bytes || bytes->isEmpty()) return {};
    const auto plain = gunzip(*bytes, 64LL << 20);
    if (!plain) return {};
    return QString::fromUtf8(*plain);
}

QStringList fullClientPaths(const QString& content) {
    QString text = content;
    text.remove(QStringLiteral("\\\\"));
    QStringList out;
    for (const QString& line : text.split(QStringLiteral("\r\n"))) {
        if (line.isEmpty()) continue;
        out << (line.contains(QLatin1Char('/')) ? cleanPath(line) : tarvexExtension::standardizedPath(line));
    }
    return out;
}

QStringList thinClientPaths(const QString& json) {
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QString path = v.toObject().value(QStringLiteral("path")).toString();
        if (path.isEmpty()) continue;
        out << cleanPath(path);
    }
    return out;
}

QStringList backupSetPaths(const QString& content) {
    const QString thin = decompressedStringFromString(content);
    return thin.isEmpty() ? fullClientPaths(content) : thinClientPaths(thin);
}

std::optional<QVariantMap> settingsForClient(const QString& content, const QStringList& userOwn, const QString& applicationName,
                                             const std::optional<QStringList>& homes) {
    const QVariantMap item = firstAttributes(content);
    if (item.isEmpty()) return std::nullopt;
    QVariantMap a = item;
    a.remove(QStringLiteral("txt_mpc"));
    a.remove(QStringLiteral("lst_partexclude"));
    // Line breaks do not survive the XML parse: the lists come from the raw text.
    if (item.contains(QStringLiteral("lst_partexclude")))
        a.insert(QStringLiteral("lst_partexclude"),
                 mergeCurrentPartialExcludePathsWithPropagatedPaths(getContent(content).value_or(QString()), applicationName));
    if (item.contains(QStringLiteral("lst_fullexclude")))
        a.insert(QStringLiteral("lst_fullexclude"), getContentFullExclude(content).value_or(QString()));
    const QString full = a.value(QStringLiteral("lst_fullexclude")).toString();
    if (full.isEmpty() || full == QLatin1String("0")) {
        a.insert(QStringLiteral("lst_fullexclude"), QString());
    } else {
        QStringList lines = full.split(QStringLiteral("\r\n"));
        lines.removeAll(QString());
        a.insert(QStringLiteral("lst_fullexclude"), mergeFullExcludePaths(lines, userOwn, homes).join(QStringLiteral("\r\n")));
    }
    if (item.contains(QStringLiteral("lst_exclude"))) {
        QStringList items = item.value(QStringLiteral("lst_exclude")).toString().split(QLatin1Char(','));
        items.removeAll(QString());
        a.insert(QStringLiteral("lst_exclude"), mergeNewUIFullExcludePaths(items, userOwn, applicationName).join(QLatin1Char(',')));
        a.insert(QStringLiteral("lst_fullexclude"), QString());
        a.insert(QStringLiteral("lst_partexclude"), QString());
    }
    return a;
}

QVariantList schedulesForClient(const QString& content, const QString& profile) {
    QVariantList out;
    for (const QString& piece : content.split(QStringLiteral("<item "))) {
        QVariantMap d = firstAttributes(QStringLiteral("<item ") + piece);
        if (d.isEmpty()) continue;
        bool notification = false;
        for (const auto& [from, to] : {std::pair{"desknoti", "desknoti_mac"}, std::pair{"misssch", "misssch_mac"}}) {
            if (!d.contains(QLatin1String(from))) continue;
            d.insert(QLatin1String(to), d.take(QLatin1String(from)));
            notification = true;
        }
        if (notification) {
            // Notification settings hold for both sets of the profile.
            for (const char* set : {"Default BackupSet", "LocalBackupSet"}) {
                QVariantMap e = d;
                e.insert(QStringLiteral("bksetname"), QStringLiteral("%1_%2").arg(QLatin1String(set), profile));
                out << e;
            }
            continue;
        }
        const QString set = d.value(QStringLiteral("bksetname")).toString().section(QLatin1Char('_'), 0, 0);
        d.insert(QStringLiteral("bksetname"), QStringLiteral("%1_%2").arg(set, profile));
        out << d;
    }
    return out;
}

}  // namespace cx::remote
