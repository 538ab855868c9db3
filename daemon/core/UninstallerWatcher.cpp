#include "daemon/core/UninstallerWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::core {

namespace {

QString parentOf(const QString& path) { return QFileInfo(path).path(); }

}  // namespace

UninstallerSettings UninstallerSettings::fromPathTable(const QString& consoleUser) {
    UninstallerSettings s;
    s.installFolder = cx::PathRules::standardize(TvLocalizedString(QStringLiteral("ApplicationInstallFolderPath")));
    s.supportFolder = cx::PathRules::standardize(TvLocalizedString(QStringLiteral("ApplicationRootFolderPath")));
    s.applicationName = TvLocalizedString(QStringLiteral("ApplicationName"));
    s.fullName = TvLocalizedString(QStringLiteral("ApplicationFullName"));
    for (const auto& u : cx::platform::UserDatabase::humanUsers())
        if (!u.home.isEmpty()) s.trashFolders << cx::PathRules::joinToHome(u.home, QStringLiteral(".local/share/Trash/files"));
    s.consoleUser = consoleUser;
    s.monitorName = TvLocalizedString(QStringLiteral("NewMonitorName"));
    if (s.monitorName == QLatin1String("NewMonitorName")) s.monitorName.clear();
    const QString home = consoleUser.isEmpty() ? QString() : cx::platform::UserDatabase::homeDirectory(consoleUser);
    if (!home.isEmpty())
        s.languageFile = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("ApplicationPrefLangFilePath")), {home});
    return s;
}

QString UninstallerSettings::uninstallerCopy() const {
    return supportFolder + QStringLiteral("/UninstallerSupport/") + applicationName + QStringLiteral("Uninstaller");
}

QString UninstallerSettings::uninstallerSource() const {
    return installFolder + QLatin1Char('/') + applicationName + QStringLiteral("Uninstaller");
}

bool isTrustedRootExecutable(const QString& path, QString* why) {
    auto fail = [why](const QString& text) {
        if (why) *why = text;
        return false;
    };
    if (!QDir::isAbsolutePath(path)) return fail(QStringLiteral("not an absolute path"));
    QString at = QDir::cleanPath(path);
    bool leaf = true;
    for (;;) {
        struct stat st {};
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0) return fail(at + QStringLiteral(": missing"));
        if (S_ISLNK(st.st_mode)) return fail(at + QStringLiteral(": a link"));
        if (st.st_uid != 0) return fail(at + QStringLiteral(": not owned by root"));
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(at + QStringLiteral(": writable by others"));
        if (leaf && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))) return fail(at + QStringLiteral(": not an executable file"));
        if (!leaf && !S_ISDIR(st.st_mode)) return fail(at + QStringLiteral(": not a folder"));
        if (at == QLatin1String("/")) break;
        at = parentOf(at);
        leaf = false;
    }
    return true;
}

void moveCaldrixAppUninstaller(const UninstallerSettings& s) {
    if (s.supportFolder.isEmpty() || s.applicationName.isEmpty()) return;
    const QString folder = s.supportFolder + QStringLiteral("/UninstallerSupport");
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    if (s.installFolder.isEmpty()) return;
    QFile source(s.uninstallerSource());
    if (!source.exists() || QFileInfo(s.uninstallerSource()).isSymLink() || !source.open(QIODevice::ReadOnly)) return;
    // Written as root's own file, executable, writable by nobody else.
    if (!cx::platform::writeFileAtomically(s.uninstallerCopy(), source.readAll(), 0755))
        daemonTrace(QStringLiteral("Could not copy the uninstaller to %1").arg(folder));
}

bool launchDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

bool startUninstaller(const UninstallerSettings& s, const ProgramLauncher& launch) {
    if (s.supportFolder.isEmpty()) return false;
    cx::platform::writeFileAtomically(s.supportFolder + QStringLiteral("/tempUninstallFile.txt"), "1", 0644);
    QString code = QStringLiteral("en");
    const QStringList preferred = LanguageManager::systemPreferredLanguages();
    auto* languages = LanguageManager::sharedManager();
    if (!preferred.isEmpty() && languages->isLanguageSupported(preferred.first()) && !s.languageFile.isEmpty()) {
        const QVariantList list =
            cx::platform::readUserPlist(s.languageFile, s.consoleUser).toMap().value(QStringLiteral("AppleLanguages")).toList();
        if (!list.isEmpty()) code = languages->baseCodeFromIdentifier(list.first().toString());
    }
    cx::platform::writeFileAtomically(s.supportFolder + QStringLiteral("/tempUninstallLanguageFile.txt"), code.toUtf8(), 0644);
    const QString program = s.uninstallerCopy();
    QString why;
    if (!isTrustedRootExecutable(program, &why)) {
        daemonTrace(QStringLiteral("The uninstaller is not started: %1").arg(why));
        return false;
    }
    if (!launch(program, {s.supportFolder, s.fullName})) {
        daemonTrace(QStringLiteral("The uninstaller %1 could not be started").arg(program));
        return false;
    }
    return true;
}

UninstallerWatcher::UninstallerWatcher(UninstallerSettings settings, std::function<void()> onTrashMove)
    : settings_(std::move(settings)), onTrashMove_(std::move(onTrashMove)) {
    settings_.installFolder = settings_.installFolder.isEmpty() ? QString() : QDir::cleanPath(settings_.installFolder);
    for (QString& t : settings_.trashFolders) t = QDir::cleanPath(t);
}

UninstallerWatcher::~UninstallerWatcher() { stop(); }

bool UninstallerWatcher::start() {
    if (thread_.joinable() || settings_.installFolder.isEmpty() || settings_.installFolder == QLatin1String("/")) return false;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0) {
        stop();
        return false;
    }
    QStringList folders{parentOf(settings_.installFolder)};
    folders << settings_.trashFolders;
    for (const QString& f : folders) {
        const int wd = ::inotify_add_watch(inotify_, QFile::encodeName(f).constData(),
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd >= 0) folders_.insert(wd, f);
    }
    if (folders_.isEmpty()) {
        stop();
        return false;
    }
    daemonTrace(QStringLiteral("***** Started watching to %1 uninstall ********").arg(settings_.applicationName));
    thread_ = std::thread([this] { run(); });
    return true;
}

void UninstallerWatcher::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        daemonTrace(QStringLiteral("***** stopWatcher called so Stoping startWatcherThread  ********"));
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    inotify_ = wake_ = -1;
    folders_.clear();
}

void UninstallerWatcher::run() {
    alignas(inotify_event) char buf[16384];
    while (!called_) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) continue;
        std::vector<Event> batch;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            Event ev;
            ev.folder = folders_.value(e->wd);
            ev.name = e->len ? QFile::decodeName(e->name) : QString();
            ev.mask = e->mask;
            ev.cookie = e->cookie;
            batch.push_back(ev);
            p += sizeof(inotify_event) + e->len;
        }
        if (examine(batch) && onTrashMove_) onTrashMove_();
    }
}

bool UninstallerWatcher::examine(const std::vector<Event>& events) {
    if (called_) return false;
    const QString parent = parentOf(settings_.installFolder);
    const QString name = QFileInfo(settings_.installFolder).fileName();
    for (const Event& e : events) {
        if (e.mask & IN_MOVED_FROM) {
            // Halves whose partner never comes (moved out of everything watched) are dropped in time.
            if (movedFrom_.size() > 256) movedFrom_.clear();
            movedFrom_.insert(e.cookie, Pending{e.folder, e.name, (e.mask & IN_ISDIR) != 0});
            continue;
        }
        if (!(e.mask & IN_MOVED_TO)) continue;
        const auto it = movedFrom_.constFind(e.cookie);
        if (it == movedFrom_.cend()) continue;
        const Pending from = *it;
        movedFrom_.erase(it);
        // Only a folder moved to another folder counts; a rename in place does not.
        if (!from.isDir || !(e.mask & IN_ISDIR) || from.folder == e.folder) continue;
        if (from.folder == parent && from.name == name && settings_.trashFolders.contains(e.folder)) {
            called_ = true;
            daemonTrace(QStringLiteral("***** Started uninstaller %1 process ********").arg(settings_.applicationName));
            return true;
        }
    }
    return false;
}

}  // namespace cx::core
