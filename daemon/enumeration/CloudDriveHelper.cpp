#include "daemon/enumeration/CloudDriveHelper.h"

#include "common/LinuxLocations.h"
#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/Volumes.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex gHookMutex;
std::function<void(const QStringList&, const QString&, const QString&, const QString&)> gBackupSetWriter;
std::function<void(const QVariantMap&, const QString&, const QString&)> gClientSender;
QString gStartupVolumePath;

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

QString consoleHome() {
    const QString user = TvUtility::getConsoleUserName();
    return user.isEmpty() ? QString() : cx::enumeration::homeOfProfile(user);
}

QString resolved(const QString& path) {
    const QString r = QFileInfo(path).canonicalFilePath();
    return r;
}

QStringList textsOf(const QVariant& v) {
    QStringList out;
    const QVariant::Type t = static_cast<QVariant::Type>(v.typeId());
    if (t == QVariant::StringList || t == QVariant::List) {
        for (const QVariant& x : v.toList()) {
            const QString s = x.typeId() == QMetaType::QUrl ? x.toUrl().toLocalFile() : x.toString();
            if (!s.isEmpty()) out << s;
        }
    }
    return out;
}

QString textOf(const QVariant& v) {
    if (v.typeId() == QMetaType::QUrl) return v.toUrl().toLocalFile();
    if (v.typeId() == QMetaType::QString) return v.toString();
    return QString();
}

bool isFolder(const QString& p) { return QFileInfo(p).isDir(); }

QString cloudFolderOf(const QString& home) {
    return home.isEmpty() ? QString() : home + '/' + cx::locations::cloudStorageRelativeFolder();
}

QString startupVolume() {
    std::lock_guard<std::mutex> lock(gHookMutex);
    return gStartupVolumePath;
}

}  // namespace

void CloudDriveHelper::setBackupSetWriter(
    std::function<void(const QStringList&, const QString&, const QString&, const QString&)> writer) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gBackupSetWriter = std::move(writer);
}

void CloudDriveHelper::setClientMessageSender(
    std::function<void(const QVariantMap&, const QString&, const QString&)> sender) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gClientSender = std::move(sender);
}

void CloudDriveHelper::setStartupVolumePath(const QString& path) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gStartupVolumePath = path;
}

QVariantList CloudDriveHelper::getOneDrivePaths() {
    const QString home = consoleHome();
    if (home.isEmpty()) return {};
    QVariantList out;
    const QDir cloud(cloudFolderOf(home));
    for (const QString& n : cloud.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString p = cloud.filePath(n);
        if (n.startsWith(QLatin1String("OneDrive")) && isFolder(p))
            out << QVariantMap{{"targetPath", p}, {"symbolicPath", p}};
    }
    const QString entry = home + "/OneDrive";
    const QFileInfo fi(entry);
    if (fi.isDir() && !fi.isSymLink()) out << QVariantMap{{"targetPath", entry}, {"symbolicPath", entry}};
    if (fi.exists() || fi.isSymLink()) {
        const QString r = resolved(entry);
        if (!r.isEmpty() && r != entry) out << QVariantMap{{"targetPath", r}, {"symbolicPath", entry}};
    }
    return out;
}

QString CloudDriveHelper::findVirtualPathFast(const QString& target) {
    if (target.isEmpty()) {
        trace("Invalid target path.");
        return QString("");
    }
    struct stat ts {};
    if (::stat(QFile::encodeName(target).constData(), &ts) != 0) return QString("");
    const QString last = QFileInfo(target).fileName();
    const QString tail = last.section('-', -1);
    if (tail.isEmpty()) return QString("");
    const QString user = TvUtility::getConsoleUserName();
    const QString home = user.isEmpty() ? QString() : cx::enumeration::homeOfProfile(user);
    if (home.isEmpty()) {
        trace(QString("Home directory not found for user: %1").arg(user));
        return QString("");
    }
    const QDir h(home);
    if (!h.exists()) {
        trace(QString("Failed to list contents of %1: %2").arg(home, "not readable"));
        return QString("");
    }
    for (const QString& n : h.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!(n.contains("GoogleDrive") || n.contains("Google Drive"))) continue;
        const QString p = h.filePath(n);
        struct stat ps {};
        if (::stat(QFile::encodeName(p).constData(), &ps) != 0) continue;
        if (ps.st_ino == ts.st_ino && ps.st_dev == ts.st_dev && resolved(p) == target) return p;
    }
    return QString("");
}

QVariantList CloudDriveHelper::scanFileProviderGoogleDrives() {
    const QString home = consoleHome();
    if (home.isEmpty()) return {};
    const QDir cloud(cloudFolderOf(home));
    if (!cloud.exists()) {
        trace(QString("Unable to access CloudStorage folder: %1").arg(cloud.path()));
        return {};
    }
    QVariantList out;
    for (const QString& n : cloud.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString p = cloud.filePath(n);
        if ((n.contains("GoogleDrive") || n.contains("Google Drive")) && QFileInfo::exists(p + "/My Drive"))
            out << QVariantMap{{"targetPath", p}, {"symbolicPath", findVirtualPathFast(p)}};
    }
    return out;
}

QVariantList CloudDriveHelper::getGoogleDrivePaths() {
    QVariantList out;
    for (const QString& name : cx::locations::googleDriveVolumeNames()) {
        const QString mp = cx::platform::Volumes::mountPointForVolumeName(name);
        if (!mp.isEmpty() && isFolder(mp)) out << QVariantMap{{"targetPath", mp}, {"symbolicPath", findVirtualPathFast(mp)}};
    }
    out << scanFileProviderGoogleDrives();
    return out;
}

void CloudDriveHelper::getAllCloudDriveLastPathComponents() {
    QVariantMap state;
    QString oneTarget;
    QStringList oneLinks;
    for (const QVariant& e : getOneDrivePaths()) {
        const QVariantMap m = e.toMap();
        if (oneTarget.isEmpty()) oneTarget = m.value("targetPath").toString();
        const QString l = m.value("symbolicPath").toString();
        if (!l.isEmpty()) oneLinks << l;
    }
    if (!oneTarget.isEmpty()) {
        state.insert("oneDriveTarget", oneTarget);
        if (!oneLinks.isEmpty()) state.insert("oneDriveSymbolicLinks", oneLinks);
    }
    QStringList gTargets, gLinks;
    for (const QVariant& e : getGoogleDrivePaths()) {
        const QVariantMap m = e.toMap();
        if (!m.value("targetPath").toString().isEmpty()) gTargets << m.value("targetPath").toString();
        if (!m.value("symbolicPath").toString().isEmpty()) gLinks << m.value("symbolicPath").toString();
    }
    if (!gTargets.isEmpty()) {
        state.insert("gDriveTarget", gTargets);
        if (!gLinks.isEmpty()) state.insert("gDriveSymbolicLinks", gLinks);
    }
    saveCloudbasedTragetsWithItems(state);
}

void CloudDriveHelper::saveCloudbasedTragetsWithItems(const QVariantMap& state) {
    const QString user = TvUtility::getConsoleUserName();
    const QString home = user.isEmpty() ? QString() : cx::enumeration::homeOfProfile(user);
    if (home.isEmpty()) return;
    const QString path = cx::enumeration::filledPath("CloudLoginFilePath", {home});
    if (path.isEmpty()) return;
    // Written as the console user: the file lies in that user's home, and the
    // application (same user) reads and writes it too.
    cx::enumeration::ScopedFsIdentity as(user);
    const QString folder = QFileInfo(path).path();
    if (!QFileInfo(folder).isDir()) {
        if (!QFileInfo::exists(constructLastUserLoginPlistPathForFolder(user))) return;
        if (!QDir().mkpath(folder)) return;
    }
    cx::platform::Plist::writeFile(path, state, cx::platform::PlistFormat::Xml, 0644);
}

void CloudDriveHelper::fetchCloudDriveSymbolicLink() { getAllCloudDriveLastPathComponents(); }

void CloudDriveHelper::fetchCloudSymbolicLink() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [] { fetchCloudDriveSymbolicLink(); }, Qt::QueuedConnection);
        return;
    }
    fetchCloudDriveSymbolicLink();
}

QVariantMap CloudDriveHelper::readAllCloudDriveLastPathComponents(const QString& profile) {
    if (profile.isEmpty()) return {};
    const QString home = cx::enumeration::homeOfProfile(profile);
    if (home.isEmpty()) return {};
    const QVariant v = cx::enumeration::readUserPlist(profile, cx::enumeration::filledPath("CloudLoginFilePath", {home}));
    if (v.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap f = v.toMap();
    QVariantMap cloud;
    cloud.insert("oneDriveSymbolicLinks", textsOf(f.value("oneDriveSymbolicLinks")));
    const QString t = textOf(f.value("oneDriveTarget"));
    cloud.insert("oneDriveTargetLink", t.isEmpty() ? QVariant() : QVariant(t));
    cloud.insert("gDriveSymbolicLinks", textsOf(f.value("gDriveSymbolicLinks")));
    cloud.insert("gDriveTargetLink", textsOf(f.value("gDriveTarget")));
    return {{profile, cloud}};
}

bool CloudDriveHelper::isPathUnderCloudStorageCloudDictionaryforProfile(const QString& path, const QVariantMap& cloud,
                                                                        const QString& profile) {
    if (path.isEmpty() || cloud.isEmpty()) return false;
    QString r = resolved(path);
    if (r.isEmpty()) r = path;
    auto hit = [&](const QString& c) { return !c.isEmpty() && (r.startsWith(c) || path.startsWith(c)); };
    if (hit(textOf(cloud.value("oneDriveTargetLink")))) return true;
    for (const char* k : {"oneDriveSymbolicLinks", "gDriveSymbolicLinks", "gDriveTargetLink"})
        for (const QString& c : textsOf(cloud.value(k)))
            if (hit(c)) return true;
    const QString home = cx::enumeration::homeOfProfile(profile);
    if (!home.isEmpty()) {
        if (hit(cloudFolderOf(home) + '/')) return true;
        const QString docs = cx::locations::mobileDocumentsRelativeFolder();
        if (!docs.isEmpty() && hit(home + '/' + docs)) return true;
    }
    for (const QString& name : cx::locations::googleDriveVolumeNames()) {
        const QString mp = cx::platform::Volumes::mountPointForVolumeName(name);
        if (hit(mp)) return true;
    }
    return false;
}

QStringList CloudDriveHelper::pathsContainingCloudLinks(const QStringList& paths) {
    const QString user = TvUtility::getConsoleUserName();
    const QVariantMap cloud = readAllCloudDriveLastPathComponents(user).value(user).toMap();
    QStringList out;
    for (const QString& p : paths)
        if (isPathUnderCloudStorageCloudDictionaryforProfile(p, cloud, user)) out << p;
    return out;
}

QString CloudDriveHelper::getPathFromCloupPathcloudDictionaryforProfile(const QString& path, const QVariantMap& cloud,
                                                                        const QString&) {
    if (path.isEmpty()) return path;
    if (cloud.isEmpty()) return QString();
    auto isPrefix = [&](const QString& c) { return !c.isEmpty() && c.size() <= path.size() && path.startsWith(c); };
    const QString oneTarget = textOf(cloud.value("oneDriveTargetLink"));
    const QStringList oneLinks = textsOf(cloud.value("oneDriveSymbolicLinks"));
    if (!oneTarget.isEmpty())
        for (const QString& l : oneLinks)
            if (isPrefix(l)) return oneTarget + path.mid(l.size());
    if (isPrefix(oneTarget) && !oneLinks.isEmpty()) return oneLinks.first() + path.mid(oneTarget.size());
    const QStringList gLinks = textsOf(cloud.value("gDriveSymbolicLinks"));
    const QStringList gTargets = textsOf(cloud.value("gDriveTargetLink"));
    if (!gTargets.isEmpty())
        for (const QString& l : gLinks)
            if (isPrefix(l)) return gTargets.first() + path.mid(l.size());
    if (!gLinks.isEmpty())
        for (const QString& t : gTargets)
            if (isPrefix(t)) return gLinks.first() + path.mid(t.size());
    return path;
}

QString CloudDriveHelper::removeCurrentVolumePathComponent(const QString& path) {
    const QString vol = startupVolume();
    if (vol.isEmpty() || path == QLatin1String("/") || path == vol || path == vol + '/') return path;
    if (path.size() <= vol.size() || !path.contains(vol + '/')) return path;
    if (path.startsWith(vol, Qt::CaseInsensitive)) return path.mid(vol.size());
    return path;
}

QString CloudDriveHelper::getActualPathFromReferncePath(const QString& path) {
    const QFileInfo fi(path);
    QString t = fi.isSymLink() ? fi.symLinkTarget() : fi.canonicalFilePath();
    if (t.isEmpty()) return QString();
    const QString vol = startupVolume();
    if (vol.isEmpty() || t.startsWith(vol)) return t;
    return vol + t;
}

QString CloudDriveHelper::removeCloudStoragePath(const QString& path) {
    const QString marker = '/' + cx::locations::cloudStorageMarker();
    const qsizetype at = path.indexOf(marker);
    if (at < 0) return path;
    const QString head = path.left(at);
    const QString rest = path.mid(at + marker.size());
    QString base;
    if (rest.contains("OneDrive"))
        base = head + "/OneDrive";
    else if (rest.contains("Google Drive"))
        base = head + "/Google Drive";
    else
        return path;
    const qsizetype slash = rest.indexOf('/');
    return slash < 0 ? base : base + rest.mid(slash);
}

QStringList CloudDriveHelper::filteredPathsFromInputwithSet(const QVariantList& items, const QStringList& set) {
    QStringList out;
    for (const QVariant& item : items) {
        QString p;
        if (item.typeId() == QMetaType::QVariantMap)
            p = item.toMap().value("path").toString();
        else if (item.typeId() == QMetaType::QString)
            p = item.toString();
        if (p.isEmpty() || out.contains(p)) continue;
        if (!set.isEmpty() && !set.contains(p)) continue;
        out << p;
    }
    return out;
}

bool CloudDriveHelper::doesPathContainSymbolicLink(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    QString cur;
    for (const QString& c : clean.split('/', Qt::SkipEmptyParts)) {
        cur += '/' + c;
        struct stat st {};
        if (::lstat(QFile::encodeName(cur).constData(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

QStringList CloudDriveHelper::pathsContainingSymbolicLinks(const QStringList& paths) {
    QStringList out;
    for (const QString& p : paths)
        if (doesPathContainSymbolicLink(p)) out << p;
    return out;
}

QVariantMap CloudDriveHelper::getMacUsers() {
    QVariantMap out;
    for (const auto& u : cx::platform::UserDatabase::humanUsers()) {
        if (u.name.isEmpty() || u.name.startsWith('_') || u.name == "nobody" || u.name == "root" ||
            u.name == "daemon" || u.home.isEmpty())
            continue;
        out.insert(u.home, u.name);
    }
    return out;
}

QString CloudDriveHelper::constructLastUserLoginPlistPathForFolder(const QString& profile) {
    const QString home = cx::enumeration::homeOfProfile(profile);
    if (home.isEmpty()) return QString();
    return cx::enumeration::filledPath("LastUserLoginDetailsFilePath", {home});
}

namespace {

QString supportFile(const QString& profile, const QString& user, const QString& name) {
    const QString home = cx::enumeration::homeOfProfile(profile);
    return home + '/' + TvLocalizedString("ApplicationSupportFolderPath") + '/' + user + '/' + name;
}

QString loginUser(const QString& profile, bool* ok) {
    const QVariant v = cx::enumeration::readUserPlist(profile, CloudDriveHelper::constructLastUserLoginPlistPathForFolder(profile));
    *ok = v.typeId() == QMetaType::QVariantMap;
    return v.toMap().value("Username").toString();
}

}  // namespace

void CloudDriveHelper::updateCloudBackupSetUserProfilewithUpdatebackupSetRequired(const QString& profile,
                                                                                   bool tellClients) {
    fetchCloudSymbolicLink();
    QStringList profiles;
    if (!profile.isEmpty())
        profiles << profile;
    else
        for (const QVariant& v : getMacUsers()) profiles << v.toString();
    for (const QString& p : profiles) {
        if (cx::enumeration::homeOfProfile(p).isEmpty()) continue;
        bool ok = false;
        const QString user = loginUser(p, &ok);
        if (!ok || !cx::isSafePathComponent(user)) continue;
        struct Set {
            QString file, kind;
            bool keys;
        };
        const Set sets[] = {{"backupReferenceFile.plist", "OnlineBackupSet", false},
                            {"localBackupSetSizeFile.plist", "LocalBackupSet", true},
                            {"localExpressBackupReferenceFile.plist", "LocalExpressBackupSet", false}};
        for (const Set& s : sets) {
            const QVariant v = cx::enumeration::readUserPlist(p, supportFile(p, user, s.file));
            QStringList list;
            if (s.keys)
                list = v.toMap().keys();
            else
                list = filteredPathsFromInputwithSet(v.toList(), {});
            if (list.isEmpty() || pathsContainingSymbolicLinks(list).isEmpty()) continue;
            QVariantList items;
            for (const QString& x : list) items << x;
            parseBackupSetDataforBackupTypewithProfile(items, s.kind, p);
            std::function<void(const QVariantMap&, const QString&, const QString&)> sender;
            {
                std::lock_guard<std::mutex> lock(gHookMutex);
                sender = gClientSender;
            }
            if (tellClients && sender)
                sender({{"type", "RemoteManage"},
                        {"data", QVariantMap{{"profile", p}, {"UserName", user}, {"ChannelType", s.kind}}}},
                       p, user);
        }
    }
}

void CloudDriveHelper::parseBackupSetDataforBackupTypewithProfile(const QVariantList& items, const QString& kind,
                                                                  const QString& profile) {
    if (cx::enumeration::homeOfProfile(profile).isEmpty()) return;
    bool ok = false;
    const QString user = loginUser(profile, &ok);
    if (!ok || user.isEmpty()) return;
    const QVariantMap cloud = readAllCloudDriveLastPathComponents(profile).value(profile).toMap();
    fetchCloudSymbolicLink();
    QStringList out;
    for (QString p : filteredPathsFromInputwithSet(items, {})) {
        if (!p.contains('/')) {
            out << p;
            continue;
        }
        // Only a non-path prefix before the first "/" is dropped; backslashes are
        // legitimate name characters on this platform and stay.
        const qsizetype slash = p.indexOf('/');
        if (slash > 0) p = p.mid(slash);
        p = removeCurrentVolumePathComponent(p);
        if (isPathUnderCloudStorageCloudDictionaryforProfile(p, cloud, profile)) {
            const QString r = resolved(p);
            if (!r.isEmpty()) p = r;
        }
        p = QDir::cleanPath(p);
        if (!p.startsWith('/') || p.contains(QLatin1String("/../")) || p.endsWith(QLatin1String("/.."))) {
            trace(QString("Backup set entry rejected (not an absolute path): %1").arg(p));
            continue;
        }
        out << p;
    }
    if (kind == QLatin1String("OnlineBackupSet")) updateOnlineBackupsetSizewithProfile(user, profile);
    const QString storedKind = kind == QLatin1String("LocalBackupSet") || kind == QLatin1String("OnlineBackupSet")
                                   ? kind
                                   : QStringLiteral("LocalExpressBackupSet");
    std::function<void(const QStringList&, const QString&, const QString&, const QString&)> writer;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        writer = gBackupSetWriter;
    }
    if (writer) writer(out, storedKind, profile, user);
}

void CloudDriveHelper::updateOnlineBackupsetSizewithProfile(const QString& user, const QString& profile) {
    bool ok = false;
    loginUser(profile, &ok);
    if (!ok) return;
    const QString dedupPath = cx::enumeration::homeUserPath("DedupBackupsetSize", profile, user);
    const QVariantMap dedup = cx::enumeration::readUserDictionary(profile, dedupPath);
    if (dedup.isEmpty() || pathsContainingCloudLinks(dedup.keys()).isEmpty()) return;
    const QString sizePath = cx::enumeration::homeUserPath("BackupsetSizePath", profile, user);
    QVariantMap size = cx::enumeration::readUserDictionary(profile, sizePath);
    if (size.size() == dedup.size()) return;
    for (const QString& k : size.keys())
        if (!dedup.contains(k)) size.remove(k);
    cx::enumeration::writeUserPlist(profile, sizePath, size);
}
