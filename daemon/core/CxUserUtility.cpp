#include "daemon/core/CxUserUtility.h"

#include <optional>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::platform::Plist;

namespace {

constexpr int kCredentialMode = 0600;

void trace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true);
}

QString homeOf(const QString& profile) {
    if (!cx::isSafePathComponent(profile)) return QString();
    return cx::platform::UserDatabase::homeDirectory(profile);
}

// File operations in the current user's identity (see ScopedUserFileAccess).
QVariant readPlistFile(const QString& path, bool* ok) {
    // A regular file of bounded size, never through a link or a pipe.
    return cx::platform::readUserPlist(path, cx::core::ScopedUserFileAccess::currentProfile(), ok);
}

bool writeAtomic(const QString& path, const QByteArray& data, int mode) {
    cx::core::FsIdentityGuard fs;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return cx::platform::writeFileAtomically(path, data, mode);
}

bool fileExists(const QString& path) {
    cx::core::FsIdentityGuard fs;
    return !path.isEmpty() && QFile::exists(path);
}

bool chmodFile(const QString& path, int mode) {
    cx::core::FsIdentityGuard fs;
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

int existingMode(const QString& path, int fallback) {
    cx::core::FsIdentityGuard fs;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return fallback;
    return static_cast<int>(st.st_mode & 0777);
}

// Rewrites a plist that no longer holds what was taken out, keeping its mode.
bool writePlistKeepingMode(const QString& path, const QVariantMap& dict) {
    const QByteArray data = Plist::toData(dict, cx::platform::PlistFormat::Xml);
    if (data.isEmpty()) return false;
    return writeAtomic(path, data, existingMode(path, kCredentialMode));
}

bool writeLoginPlist(const QString& path, const QByteArray& data) {
    if (!writeAtomic(path, data, kCredentialMode)) {
        trace(QStringLiteral("------Utility Data: Error at key save -----"));
        return false;
    }
    trace(chmodFile(path, kCredentialMode)
              ? QStringLiteral("------Utility Data: chmod succeeded -----")
              : QStringLiteral("------Utility Data: chmod failed -----"));
    return true;
}

// The login details as they are stored once credentials live in their own files.
QByteArray serializedLoginDetails(QVariantMap details) {
    for (const QString& k : CxUserUtility::sensitiveKeys()) details.remove(k);
    details.insert(QStringLiteral("auth"), 1);
    return Plist::toData(details, cx::platform::PlistFormat::Xml);
}

// Old scramble -> key cipher; null when no cipher key can be had.
QString reencipher(const QString& oldForm) {
    return tarvexExtension::newEncryptString(tarvexExtension::decryptedString(oldForm));
}

bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Bool: case QMetaType::Long: case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

}  // namespace

const QStringList& CxUserUtility::sensitiveKeys() {
    static const QStringList keys{"CaldrixPassword", "TarvexUserName", "CaldrixUsername", "pvtkey",
                                  "encpvtkey",       "EPassword",      "Password"};
    return keys;
}

QVariantMap CxUserUtility::getMacUsers() {
    QVariantMap out;
    for (const auto& rec : cx::platform::UserDatabase::humanUsers()) {
        if (rec.name.startsWith('_') || rec.name == "nobody" || rec.name == "root" || rec.name == "daemon") continue;
        if (!rec.home.isEmpty()) out.insert(rec.home, rec.name);
    }
    return out;
}

QString CxUserUtility::runTimeFilePath(const QString& key, const QString& profile, const QString& userName) {
    const QString home = homeOf(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(userName)) return QString();
    return cx::PathRules::fillStandardized(TvLocalizedString(key), {home, userName, userName});
}

QString CxUserUtility::constructLastUserLoginPlistPathForFolder(const QString& profile) {
    const QString home = homeOf(profile);
    if (home.isEmpty()) return QString();
    return cx::PathRules::fillStandardized(TvLocalizedString("LastUserLoginDetailsFilePath"), {home});
}

QString CxUserUtility::accountLoginPlistPath(const QString& lastUserLoginPlist, const QString& userName) {
    if (lastUserLoginPlist.isEmpty() || !cx::isSafePathComponent(userName)) return QString();
    QString p = lastUserLoginPlist;
    return p.replace(QStringLiteral("CxLoginDetails.plist"), userName + QStringLiteral("/CxLoginDetails.plist"));
}

bool CxUserUtility::saveUserDataWithValuetoPathtoType(const QString& value, const QString& path, const QString& type) {
    // Replaced in one step: a failed write keeps the stored credential.
    if (path.isEmpty() || !writeAtomic(path, value.toUtf8(), kCredentialMode)) {
        trace(QStringLiteral("UserSupport: Error saving to file: %1").arg(type));
        return false;
    }
    trace(QStringLiteral("Daemon UserSupport: %1 File path created successfully").arg(type));
    return true;
}

void CxUserUtility::saveCredentialsWithPasswordePasswordusernameprofileuserInfoData(const QString& password,
                                                                                    const QString& ePassword,
                                                                                    const QString& userName,
                                                                                    const QString& profile,
                                                                                    const QVariantMap& userInfoData) {
    if (password.isEmpty() || ePassword.isEmpty()) {
        TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(QStringLiteral("usersupport: key is empty"), true);
        return;
    }
    const QString dataPath = runTimeFilePath("RunTimeDataFilePath", profile, userName);
    const QString ePath = runTimeFilePath("RunTimeEDataFilePath", profile, userName);
    const QString lastLogin = constructLastUserLoginPlistPathForFolder(profile);
    const QString accountLogin = accountLoginPlistPath(lastLogin, userName);
    if (dataPath.isEmpty() || ePath.isEmpty() || accountLogin.isEmpty()) {
        trace(QStringLiteral("UserSupport: invalid profile or user name"));
        return;
    }
    cx::core::ScopedUserFileAccess asUser(profile);
    // The login plists lose their credentials only once both files hold them.
    if (!saveUserDataWithValuetoPathtoType(password, dataPath, "RunTimeDataFilePath") ||
        !saveUserDataWithValuetoPathtoType(ePassword, ePath, "RunTimeEDataFilePath"))
        return;
    const QByteArray data = serializedLoginDetails(userInfoData);
    if (data.isEmpty()) {
        trace(QStringLiteral("Error serializing user data: %1").arg("property list could not be built"));
        return;
    }
    if (!writeLoginPlist(lastLogin, data)) return;
    if (!writeLoginPlist(accountLogin, data)) return;
    removeUnwantedkeys(userName);
}

bool CxUserUtility::storeCredentialkeyprofileuserName(const QString& value, const QString& key,
                                                      const QString& profile, const QString& userName) {
    if (value.isEmpty()) {
        trace(QStringLiteral("UserSupport: write plist is empty"));
        return false;
    }
    const bool isPassword = key == QLatin1String("Password");
    const QString type = isPassword ? QStringLiteral("RunTimeDataFilePath") : QStringLiteral("RunTimeEDataFilePath");
    const QString path = runTimeFilePath(type, profile, userName);
    const QString stored = isPassword ? reencipher(value) : value;
    cx::core::ScopedUserFileAccess asUser(profile);
    if (path.isEmpty() || stored.isEmpty() || !saveUserDataWithValuetoPathtoType(stored, path, type)) {
        trace(QStringLiteral("%1 has not been saved").arg(isPassword ? "UserSupportP" : "UserSupportE"));
        return false;
    }
    return true;
}

void CxUserUtility::removeCredentialsFromLoginPlistsprofileuserName(const QString& profile, const QString& userName) {
    trace(QStringLiteral("UserSupport: File path Removed Process Initiated.."));
    removeUnwantedkeys(userName);
    cx::core::ScopedUserFileAccess asUser(profile);
    const QString lastLogin = constructLastUserLoginPlistPathForFolder(profile);
    removeSensitiveKeysfromLoginPlistfromLastLoginPlist(sensitiveKeys(), lastLogin,
                                                        accountLoginPlistPath(lastLogin, userName));
}

void CxUserUtility::updateCredentialskeyprofileuserName(const QString& value, const QString& key,
                                                        const QString& profile, const QString& userName) {
    if (storeCredentialkeyprofileuserName(value, key, profile, userName))
        removeCredentialsFromLoginPlistsprofileuserName(profile, userName);
}

void CxUserUtility::removeUnwantedkeys(const QString& userName) {
    if (!cx::isSafePathComponent(userName)) return;
    cx::core::ScopedUserFileAccess asDaemon{QString()};  // these files are the daemon's own
    for (const char* key : {"LDBDetailsFilePath", "LDBDetailsLocalFilePath", "UserInfoPath"})
        removeKeyFromPlistkey(cx::PathRules::fillStandardized(TvLocalizedString(key), {userName}), "Password");
}

void CxUserUtility::removeKeyFromPlistkey(const QString& path, const QString& key) {
    if (path.isEmpty()) return;
    bool ok = false;
    const QVariant root = readPlistFile(path, &ok);
    if (!ok || root.typeId() != QMetaType::QVariantMap) return;
    QVariantMap dict = root.toMap();
    if (!dict.contains(key)) return;
    dict.remove(key);
    if (!writePlistKeepingMode(path, dict))
        trace(QStringLiteral(" Utility Data: Failed to remove keys  from plist: %1").arg(QFileInfo(path).fileName()));
}

void CxUserUtility::removeSensitiveKeysfromLoginPlistfromLastLoginPlist(const QStringList& keys,
                                                                       const QString& lastUserLoginPlist,
                                                                       const QString& accountLoginPlist) {
    if (lastUserLoginPlist.isEmpty() || accountLoginPlist.isEmpty()) return;
    bool ok1 = false, ok2 = false;
    const QVariant a = readPlistFile(lastUserLoginPlist, &ok1);
    const QVariant b = readPlistFile(accountLoginPlist, &ok2);
    if (!ok1 || !ok2 || a.typeId() != QMetaType::QVariantMap || b.typeId() != QMetaType::QVariantMap) return;
    QVariantMap last = a.toMap(), account = b.toMap();
    bool removed = false;
    for (const QString& k : keys) {
        removed |= last.remove(k) > 0;
        removed |= account.remove(k) > 0;
    }
    if (!removed) return;
    if (!writePlistKeepingMode(lastUserLoginPlist, last) || !writePlistKeepingMode(accountLoginPlist, account))
        trace(QStringLiteral(" Utility Data: Failed to remove keys  from plist: %1").arg("CxLoginDetails.plist"));
}

void CxUserUtility::updateUserProfileVulnerableKeys(const QString& profile) {
    const QStringList profiles = profile.isNull() ? [] {
        QStringList names;
        for (const QVariant& v : getMacUsers()) names << v.toString();
        return names;
    }() : QStringList{profile};
    for (const QString& p : profiles) {
        if (homeOf(p).isEmpty()) continue;
        const QString lastLogin = constructLastUserLoginPlistPathForFolder(p);
        cx::core::ScopedUserFileAccess asUser(p);
        bool ok = false;
        const QVariant root = readPlistFile(lastLogin, &ok);
        if (!ok || root.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap details = root.toMap();
        const QString userName = details.value("Username").toString();
        if (userName.isEmpty() || !cx::isSafePathComponent(userName)) continue;
        const QString accountLogin = accountLoginPlistPath(lastLogin, userName);
        const QString password = details.value("Password").toString();
        const QString ePassword = details.value("EPassword").toString();

        if (!password.isEmpty() && !ePassword.isEmpty()) {
            trace(QStringLiteral("OLD Utility Data: Started profile : '%1'").arg(p));
            const QString stored = reencipher(password);
            if (stored.isEmpty()) {
                trace(QStringLiteral("OLD Utility Data: no cipher key, profile left as it is : '%1'").arg(p));
                continue;
            }
            saveCredentialsWithPasswordePasswordusernameprofileuserInfoData(stored, ePassword, userName, p, details);
            // Only once both run-time files exist may the plists lose the old copies.
            if (!fileExists(runTimeFilePath("RunTimeDataFilePath", p, userName)) ||
                !fileExists(runTimeFilePath("RunTimeEDataFilePath", p, userName)))
                continue;
            removeSensitiveKeysfromLoginPlistfromLastLoginPlist(sensitiveKeys(), lastLogin, accountLogin);
            const QString home = homeOf(p);
            const QString sync = cx::PathRules::fillStandardized(TvLocalizedString("SyncDetailsUserPath"), {home, userName});
            removeKeyFromPlistkey(sync, "Caldrix password");
            removeKeyFromPlistkey(sync, "Caldrix privateKey");
            const QString lastSync =
                cx::PathRules::fillStandardized(TvLocalizedString("LastSyncUserLoginDetailsFilePath"), {home});
            removeKeyFromPlistkey(lastSync, "Caldrix password");
            removeKeyFromPlistkey(lastSync, "Caldrix privateKey");
            trace(QStringLiteral("Utility Data: completed profile : '%1'").arg(p));
        } else if (details.contains("auth") && cx::foundation::integerValue(details.value("auth")) == 0) {
            const QString old = getUserCredentialsFromDictionary(
                QVariantMap{{"UserName", userName}, {"profileName", p}, {"credentialKey", 0}});
            trace(QStringLiteral("New Utility Data: Started profile : '%1'").arg(p));
            const QString stored = reencipher(old);
            if (stored.isEmpty()) {
                trace(QStringLiteral("New Utility Data: nothing to convert for profile : '%1'").arg(p));
                continue;
            }
            if (!saveUserDataWithValuetoPathtoType(stored, runTimeFilePath("RunTimeDataFilePath", p, userName),
                                                   "RunTimeDataFilePath"))
                return;
            const QByteArray data = serializedLoginDetails(details);
            if (data.isEmpty()) {
                trace(QStringLiteral("Error serializing user data: %1").arg("property list could not be built"));
                return;
            }
            if (!writeLoginPlist(lastLogin, data) || !writeLoginPlist(accountLogin, data)) return;
        }
    }
}

QString CxUserUtility::getUserCredentialsFromDictionary(const QVariant& request) {
    try {
        auto fail = [](const QString& line) {
            trace(line);
            return QString("");
        };
        if (request.typeId() != QMetaType::QVariantMap || request.toMap().isEmpty())
            return fail(QStringLiteral(" Utility Data:Invalid or empty input dictionary"));
        const QVariantMap d = request.toMap();
        const QVariant userVar = d.value("UserName");
        if (!cx::foundation::isText(userVar) || userVar.toString().isEmpty())
            return fail(QStringLiteral("Utility Data:  Missing or invalid 'userName'"));
        const QString userName = userVar.toString();
        const QVariant keyVar = d.value("credentialKey");
        if (!isNumber(keyVar)) return fail(QStringLiteral(" Utility Data: Missing or invalid 'Key'"));
        QString profile = cx::foundation::isText(d.value("profileName")) ? d.value("profileName").toString() : QString();
        if (profile.isEmpty()) {
            profile = TvUtility::getConsoleUserName();
            if (profile.isEmpty()) return fail(QStringLiteral(" Utility Data: Unable to resolve profile user"));
        }
        if (homeOf(profile).isEmpty()) return fail(QStringLiteral("Utility Data: Resolved profile path is empty"));
        const long long kind = cx::foundation::integerValue(keyVar);
        if (kind < 0 || kind > 3) return fail(QStringLiteral(" Utility Data: Unknown  key %1").arg(kind));
        QString path;
        if (cx::isSafePathComponent(userName)) {
            if (kind == 0) path = runTimeFilePath("RunTimeDataFilePath", profile, userName);
            else if (kind == 1) path = runTimeFilePath("RunTimeEDataFilePath", profile, userName);
            else
                path = QStringLiteral("%1/%2/%3").arg(TvLocalizedString("ApplicationRootFolderPath"), userName,
                                                      kind == 2 ? "C4Y5L7I5W6P1Y7Q9" : "P6R6V5T8Z9Q5V6J5TZFJ");
        }
        if (path.isEmpty()) return fail(QStringLiteral(" Utility Data: path could not be constructed"));
        // Files in the user's home are read as that user.
        cx::core::ScopedUserFileAccess asUser(kind <= 1 ? profile : QString());
        if (!fileExists(path)) return fail(QStringLiteral(" Utility Data: File not found"));
        std::optional<QByteArray> content;
        {
            cx::core::FsIdentityGuard fs;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly)) content = f.readAll();
        }
        if (!content) return fail(QStringLiteral("Utility Data: Failed to read file"));
        const QByteArray& bytes = *content;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) return fail(QStringLiteral("Utility Data: Failed to read file"));
        return text.isNull() ? QString("") : text;
    } catch (...) {
        trace(QStringLiteral("Utility Data: Exception caught by not able to read  file."));
        return QString("");
    }
}
