#include "daemon/foundation/LocalizedBundle.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QVariantMap>
#include <mutex>

#include <unicode/locid.h>

#include "common/platform/Bundle.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"

namespace {

std::mutex gMutex;
QString gForcedFolder;

struct CachedTable {
    QDateTime modified;
    qint64 size = -1;
    QVariantMap entries;
};
QHash<QString, CachedTable> gTables;

// The file lies in a user's home: read with that user's rights, no link, no
// FIFO, a small cap (a root daemon asks this at start).
QString localeConfLanguage(const QString& path, const QString& user) {
    const cx::platform::UserFileRead read = cx::platform::readUserFile(path, user, 64 * 1024);
    if (!read.ok) return {};
    QString lang, messages, language;
    for (const QByteArray& raw : read.bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        auto value = [&](const char* key) {
            QString v = line.mid(int(qstrlen(key)) + 1);
            if (v.size() >= 2 && v.front() == QLatin1Char('"') && v.back() == QLatin1Char('"')) v = v.mid(1, v.size() - 2);
            return v;
        };
        if (line.startsWith(QLatin1String("LANGUAGE="))) language = value("LANGUAGE").section(QLatin1Char(':'), 0, 0);
        else if (line.startsWith(QLatin1String("LC_MESSAGES="))) messages = value("LC_MESSAGES");
        else if (line.startsWith(QLatin1String("LANG="))) lang = value("LANG");
    }
    for (const QString& candidate : {language, messages, lang}) {
        const QString id = LanguageManager::identifierFromPosixLocale(candidate);
        if (!id.isEmpty()) return id;
    }
    return {};
}

}  // namespace

QString LocalizedBundle::languageFolderPath(const QString& code) {
    if (code.isEmpty() || code.contains(QLatin1Char('/')) || code.startsWith(QLatin1Char('.'))) return {};
    const QString dir = cx::platform::Bundle::mainBundle().resourceDirectory() + QStringLiteral("/lang/") + code;
    return QFileInfo(dir).isDir() ? dir : QString();
}

void LocalizedBundle::forceLanguage(const QString& code) {
    const QString folder = languageFolderPath(code);
    if (folder.isEmpty()) return;
    std::lock_guard lock(gMutex);
    gForcedFolder = folder;
}

QString LocalizedBundle::forcedLanguageFolder() {
    std::lock_guard lock(gMutex);
    return gForcedFolder;
}

std::optional<QString> LocalizedBundle::translation(const QString& folder, const QString& table, const QString& key) {
    if (folder.isEmpty()) return std::nullopt;
    const QString path = folder + QLatin1Char('/') + (table.isEmpty() ? QStringLiteral("Messages") : table) +
                         QStringLiteral(".plist");
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    std::lock_guard lock(gMutex);
    CachedTable& t = gTables[path];
    if (t.modified != info.lastModified() || t.size != info.size()) {
        t.entries = cx::platform::Plist::readDictionary(path);
        t.modified = info.lastModified();
        t.size = info.size();
    }
    const auto it = t.entries.constFind(key);
    if (it == t.entries.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
    return it->toString();
}

QString LocalizedBundle::localizedStringForKeyvaluetable(const QString& key, const QString& value,
                                                         const QString& table) {
    QString folder = forcedLanguageFolder();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = languageFolderPath(QStringLiteral("en"));
    if (const auto t = translation(folder, table, key)) return *t;
    return value.isEmpty() ? key : value;
}

QString LocalizedBundle::getSystemPrimaryLanguage() {
    const QStringList own = LanguageManager::systemPreferredLanguages();
    if (!own.isEmpty()) return own.first();
    const QString user = TvUtility::getConsoleUserName();
    const QString home = user.isEmpty() ? QDir::homePath() : cx::platform::UserDatabase::homeDirectory(user);
    if (!home.isEmpty()) {
        const QString id = localeConfLanguage(home + QStringLiteral("/.config/locale.conf"), user);
        if (!id.isEmpty()) return id;
    }
    return QStringLiteral("en");
}

QString LocalizedBundle::getSystemPrimaryLanguageCode() {
    const QString id = getSystemPrimaryLanguage();
    if (id.isEmpty()) return QStringLiteral("en");
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(id.toStdString(), status);
    if (U_FAILURE(status)) locale = icu::Locale(id.toLatin1().constData());
    const QString language = QString::fromLatin1(locale.getLanguage());
    return language.isEmpty() ? id : language;
}
