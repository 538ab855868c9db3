#include "daemon/core/DaemonEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/LocalizedBundle.h"
#include "daemon/foundation/TvLocalizedString.h"

std::optional<QString> CopyCurrentConsoleUsername() {
    const QString name = cx::platform::ConsoleUser::current();
    if (!name.isEmpty()) return name;
    const QString last = cx::platform::ConsoleUser::lastLoggedIn();
    return last.isNull() ? QString("") : last;
}

bool checkForRoot() { return getuid() == 0; }

bool ChildLockfile(const char* path, struct flock* lock, int* fd) {
    lock->l_type = F_WRLCK;
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 0;
    lock->l_pid = getpid();
    *fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (*fd < 0) return false;
    return ::fcntl(*fd, F_SETLK, lock) == 0;
}

int cleanuplockfiles(struct flock* lock, int* fd) {
    if (*fd == -1) return -1;
    lock->l_type = F_UNLCK;
    ::fcntl(*fd, F_SETLK, lock);
    ::close(*fd);
    *fd = -1;
    return 1;
}

namespace cx::core {

QString standardizedTablePath(const QString& key) {
    const QString raw = TvLocalizedString(key);
    if (raw.isEmpty() || raw == key || !raw.startsWith('/')) return {};
    return QDir::cleanPath(raw);
}

bool makeFolderPath(const QString& folder) {
    if (folder.isEmpty() || !folder.startsWith('/')) return false;
    QString path;
    for (const QString& part : QDir::cleanPath(folder).split('/', Qt::SkipEmptyParts)) {
        path += '/' + part;
        const QByteArray p = QFile::encodeName(path);
        struct stat st{};
        if (::lstat(p.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // A system link such as /var/run is fine; a link someone else planted is not.
            struct stat target{};
            if (S_ISLNK(st.st_mode) && st.st_uid == 0 && ::stat(p.constData(), &target) == 0 &&
                S_ISDIR(target.st_mode))
                continue;
            return false;
        }
        if (::mkdir(p.constData(), 0755) != 0 && errno != EEXIST) return false;
        ::chmod(p.constData(), 0755);  // whatever the umask
    }
    return true;
}

bool storeDaemonLanguage(const QString& code) {
    const QString path = standardizedTablePath(QStringLiteral("DeamonPreferencePath"));
    if (path.isEmpty()) return false;
    if (!makeFolderPath(QFileInfo(path).absolutePath())) return false;
    QVariantMap prefs = cx::platform::Plist::readDictionary(path);
    prefs.insert(QStringLiteral("AppleLanguages"), QVariantList{code.isEmpty() ? QStringLiteral("en") : code});
    return cx::platform::Plist::writeFile(path, prefs, cx::platform::PlistFormat::Xml, 0644);
}

QString resolvedDaemonLanguage() {
    LanguageManager* manager = LanguageManager::sharedManager();
    if (!LanguageManager::systemPreferredLanguages().isEmpty()) return manager->resolvedLanguageCode();
    const QString id = LocalizedBundle::getSystemPrimaryLanguage();
    return manager->isLanguageSupported(id) ? manager->baseCodeFromIdentifier(id) : QStringLiteral("en");
}

QString waitForConsoleUserName(const std::function<std::optional<QString>()>& ask) {
    for (;;) {
        if (const auto name = ask()) return *name;
        QThread::msleep(static_cast<unsigned long>(cx::platform::Clock::instance().scaledMs(5000)));
    }
}

}  // namespace cx::core
