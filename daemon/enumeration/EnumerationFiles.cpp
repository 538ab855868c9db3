#include "daemon/enumeration/EnumerationFiles.h"

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::enumeration {
namespace {

struct Fallback {
    const char* key;
    const char* value;
};
// Keys the enumeration uses that the shipped table may not carry yet.
constexpr Fallback kFallbacks[] = {
    {"FilePathForNewineFilesList", "/var/lib/caldrix/%@/NewlineFilesList.plist"},
    {"PermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/PermissionDeniedFolders.plist"},
    {"OSPermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/OSPermissionDeniedFolders.plist"},
};

}  // namespace

QString homeOfProfile(const QString& profile) {
    if (profile.isEmpty()) return QString();
    return cx::platform::UserDatabase::homeDirectory(profile);
}

QString pathTemplate(const char* key) {
    const QString k = QString::fromLatin1(key);
    const QString v = TvLocalizedString(k);
    if (!v.isEmpty() && v != k) return v;
    for (const Fallback& f : kFallbacks)
        if (qstrcmp(f.key, key) == 0) return QString::fromLatin1(f.value);
    return QString();
}

QString filledPath(const char* key, const QStringList& args) {
    const QString t = pathTemplate(key);
    if (t.isEmpty()) return QString();
    return cx::PathRules::fillStandardized(t, args);
}

QString homeUserPath(const char* key, const QString& profile, const QString& user) {
    const QString home = homeOfProfile(profile);
    if (home.isEmpty()) return QString();
    return filledPath(key, {home, user});
}

QVariant readUserPlist(const QString& profile, const QString& path) {
    if (path.isEmpty()) return {};
    // A regular file of bounded size only, never through a link or a pipe.
    return cx::platform::readUserPlist(path, profile);
}

QVariantMap readUserDictionary(const QString& profile, const QString& path) {
    return readUserPlist(profile, path).toMap();
}

bool writeUserPlist(const QString& profile, const QString& path, const QVariant& value) {
    if (path.isEmpty()) return false;
    ScopedFsIdentity as(profile);
    const QString folder = QFileInfo(path).path();
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder)) return false;
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    return cx::platform::Plist::writeFile(path, value, cx::platform::PlistFormat::Xml, 0600);
}

bool removeUserFile(const QString& profile, const QString& path) {
    if (path.isEmpty()) return false;
    ScopedFsIdentity as(profile);
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

namespace {
std::mutex gUnreadableMutex;
QString unreadableItemsPath(const QString& user) {
    if (!cx::isSafePathComponent(user)) return {};
    const QString list = filledPath("FilePathForNewineFilesList", {user});
    return list.isEmpty() ? QString() : QFileInfo(list).path() + QStringLiteral("/UnreadableItems.plist");
}
}  // namespace

bool recordUnreadableItem(const QString& user, const QString& path, const QString& reason) {
    return recordWalkItems(user, {WalkItem{path, reason, WalkItemKind::Unreadable}});
}

bool recordWalkItems(const QString& user, const QList<WalkItem>& items) {
    if (items.isEmpty()) return true;
    const QString file = unreadableItemsPath(user);
    if (file.isEmpty()) return false;
    std::lock_guard<std::mutex> g(gUnreadableMutex);
    QVariantList all = cx::platform::Plist::readFile(file).toList();
    for (const WalkItem& i : items)
        all << QVariantMap{{QStringLiteral("path"), i.path},
                           {QStringLiteral("reason"), i.reason},
                           {QStringLiteral("kind"), static_cast<int>(i.kind)}};
    QDir().mkpath(QFileInfo(file).path());
    // Binary: refused names may hold control characters that XML cannot carry.
    return cx::platform::Plist::writeFile(file, all, cx::platform::PlistFormat::Binary, 0600);
}

void clearUnreadableItems(const QString& user) {
    const QString file = unreadableItemsPath(user);
    if (file.isEmpty()) return;
    std::lock_guard<std::mutex> g(gUnreadableMutex);
    QFile::remove(file);
}

QList<WalkItem> takeWalkItems(const QString& user) {
    const QString file = unreadableItemsPath(user);
    QList<WalkItem> out;
    if (file.isEmpty()) return out;
    std::lock_guard<std::mutex> g(gUnreadableMutex);
    for (const QVariant& v : cx::platform::Plist::readFile(file).toList()) {
        const QVariantMap m = v.toMap();
        const int kind = m.value(QStringLiteral("kind")).toInt();
        out.append({m.value(QStringLiteral("path")).toString(), m.value(QStringLiteral("reason")).toString(),
                    kind == 1 ? WalkItemKind::RefusedName : kind == 2 ? WalkItemKind::PassedOver : WalkItemKind::Unreadable});
    }
    QFile::remove(file);
    return out;
}

QString lmdText(qint64 seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return QString();
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return QString::fromLatin1(buf, n);
}

}  // namespace cx::enumeration
