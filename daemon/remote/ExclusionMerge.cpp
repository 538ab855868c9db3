#include "daemon/remote/ExclusionMerge.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include "common/LinuxLocations.h"
#include "common/platform/UserDatabase.h"

namespace cx::remote {

namespace {

QStringList unique(const QStringList& in) {
    QStringList out;
    QSet<QString> seen;
    for (const QString& s : in)
        if (!seen.contains(s)) {
            seen.insert(s);
            out << s;
        }
    return out;
}

QString stripFlag(const QString& entry) { return entry.isEmpty() ? entry : entry.chopped(1); }

QStringList personHomes() {
    QStringList out;
    for (const auto& u : cx::platform::UserDatabase::humanUsers())
        if (!u.home.isEmpty()) out << QDir::cleanPath(u.home);
    return out;
}

bool isOtherDiskPath(const QString& path) {
    return path.startsWith(QLatin1String("/Volumes")) || cx::locations::isUnderVolumesRoot(path);
}

// Components as the platform splits them: "/" is the first.
QStringList components(const QString& path) {
    QStringList out;
    if (path.startsWith(QLatin1Char('/'))) out << QStringLiteral("/");
    for (const QString& p : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) out << p;
    return out;
}

}  // namespace

QStringList filterBackupset(const QStringList& first, const QStringList& second) {
    const QStringList list = first + second;
    QStringList result;
    QStringList considered = list;
    if (list.contains(QStringLiteral("/"))) {
        result << QStringLiteral("/");
        considered.clear();
        for (const QString& p : list)
            if (p != QLatin1String("/") && isOtherDiskPath(p)) considered << p;
    }
    for (const QString& path : considered) {
        QString chosen = path;
        for (const QString& e : list) {
            if (!e.isEmpty() && e != QLatin1String("/") && path.startsWith(e + QLatin1Char('/'))) {
                chosen = e;
                break;
            }
        }
        result << chosen;
    }
    return unique(result);
}

bool checkForDefaultExcludeContainsObject(const QString& path, const std::optional<QStringList>& homes) {
    if (path == QLatin1String("/Library/Caches") || path == QLatin1String("/Library/Logs")) return true;
    static const QStringList desktopEnds{"/Library/Caches",
                                         "/Library/Cookies",
                                         "/Library/VoiceTrigger/SAT",
                                         "/Library/Containers/com.apple.mail/Data/DataVaults",
                                         "/Library/Logs",
                                         "/Library/Saved Application State",
                                         "/Library/Application Support/com.apple.LaunchServicesTemplateApp.dv"};
    if (path.startsWith(QLatin1String("/Users/")) && path.split(QLatin1Char('/')).size() >= 4)
        for (const QString& end : desktopEnds)
            if (path.endsWith(end)) return true;
    // The Linux forms: system cache and log folders, a home's caches and trash.
    if (cx::locations::profileDefaultExclusions(QString()).contains(path)) return true;
    for (const QString& home : homes ? *homes : personHomes())
        if (path.startsWith(home + QLatin1Char('/')) && cx::locations::profileDefaultExclusions(home).contains(path)) return true;
    return false;
}

std::optional<QString> getContentFullExclude(const QString& raw) {
    static const QRegularExpression re(QStringLiteral("lst_fullexclude\\s?=\"([^\"]+)\""),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(raw);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

std::optional<QString> getContent(const QString& raw) {
    static const QRegularExpression re(QStringLiteral("lst_partexclude\\s?=\"([^\"]+)\""),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(raw);
    if (!m.hasMatch()) return std::nullopt;
    QString out;
    for (const QString& line : m.captured(1).split(QStringLiteral("\r\n")))
        if (!line.isEmpty()) out += QStringLiteral("\r\n") + line;
    return out;
}

QStringList getDefaultPartialExclude(const QString& app) {
    return {app + QStringLiteral("Local1"), app + QStringLiteral("forMac1"), app + QStringLiteral("-Sync1"),
            app + QStringLiteral(" Downloads1"), QStringLiteral("Backups.backupdb1"), QStringLiteral("Cloud-Drive1"),
            QStringLiteral(".previous1")};
}

QStringList getCurrentUserSpecifiedFullExcludePaths(const QVariantMap& settings, const QString& user) {
    if (!settings.contains(user)) return {};
    const QVariantMap mine = settings.value(user).toMap();
    QStringList out;
    for (const char* key : {"User specified Exclusion", "User Profile Default Exclusion"}) {
        const QVariantMap m = mine.value(QLatin1String(key)).toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it) out << it.key() + it.value().toString();
    }
    return out;
}

QString mergeCurrentPartialExcludePathsWithPropagatedPaths(const QString& partial, const QString& app) {
    QString text = partial;
    text.remove(QLatin1Char('\\'));
    QStringList pieces = text.isEmpty() ? QStringList()
                         : text.contains(QStringLiteral("\r\n")) ? text.split(QStringLiteral("\r\n"))
                                                                 : text.split(QLatin1Char('\n'));
    QSet<QString> names;
    for (const QString& p : pieces)
        if (!p.isEmpty()) names.insert(stripFlag(p));
    for (const QString& d : getDefaultPartialExclude(app))
        if (!names.contains(stripFlag(d))) pieces << d;
    return pieces.join(QStringLiteral("\r\n"));
}

QStringList mergeFullExcludePaths(const QStringList& propagated, const QStringList& userOwn,
                                  const std::optional<QStringList>& homes) {
    QStringList kept = userOwn;
    if (!userOwn.isEmpty()) {
        QSet<QString> paths;
        for (const QString& l : propagated)
            if (!l.isEmpty()) paths.insert(stripFlag(l));
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const QString& e) { return paths.contains(stripFlag(e)); }),
                   kept.end());
    }
    QStringList added;
    for (const QString& line : propagated) {
        if (line.size() < 2) continue;
        const QString p = stripFlag(line), flag = line.right(1);
        const bool slash = p.endsWith(QLatin1Char('/'));
        const QString pn = slash ? p.chopped(1) : p;
        if (!checkForDefaultExcludeContainsObject(pn, homes)) {
            added << (slash ? pn + flag : line);
            continue;
        }
        if (flag == QLatin1String("1")) continue;
        if (kept.removeAll(pn + QLatin1String("1")) > 0) continue;
        // The dashboard includes a default-excluded folder of another home:
        // the same folder of the local home is taken out of the user's list.
        if (!p.contains(QLatin1String("Library")) || userOwn.size() < 2 || !userOwn.first().contains(QLatin1String("/Library")))
            continue;
        const QString localHome = userOwn.first().left(userOwn.first().indexOf(QLatin1String("/Library")));
        const qsizetype first = p.indexOf(QLatin1String("Library"));
        const qsizetype second = p.indexOf(QLatin1String("Library"), first + 1);
        QString tail = second < 0 ? p.mid(first + 7) : p.mid(first + 7, second - first - 7);
        if (slash && tail.endsWith(QLatin1Char('/'))) tail.chop(1);
        kept.removeAll(localHome + QLatin1String("/Library") + tail + QLatin1Char('1'));
    }
    return unique(added + kept);
}

QStringList mergeNewUIFullExcludePaths(const QStringList& items, const QStringList& userOwn, const QString& app) {
    QStringList candidates;
    for (const QString& e : userOwn + getDefaultPartialExclude(app)) candidates << stripFlag(e);
    QStringList taken;
    for (const QString& i : items)
        if (!i.isEmpty()) taken << (i.endsWith(QLatin1Char('/')) ? i.chopped(1) : i);
    for (const QString& c : candidates) {
        const QStringList cc = components(c);
        if (cc.size() < 2) continue;
        const QString cTail = cc.mid(cc.size() - 2).join(QLatin1Char('/'));
        for (QString& t : taken) {
            const QStringList tc = components(t);
            if (tc.size() == cc.size() && tc.mid(tc.size() - 2).join(QLatin1Char('/')) == cTail) {
                t = c;
                break;
            }
        }
    }
    return unique(taken);
}

}  // namespace cx::remote
