#pragma once
// Stored credentials: the run-time credential files of each local user and
// account, the removal of credentials from the login plists, the migration of
// older stored forms, and credential requests.
//
// Files are replaced atomically (the old file stays until the new one is in
// place) with mode 0600; work inside a user's home runs with that user's
// file-system identity. Account and profile names are checked before they
// fill a path. Traces name files and steps, never their contents.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class CxUserUtility {
public:
    // Home folder -> user name of every person's account (no system accounts,
    // no "root", "daemon", "nobody" or names beginning with "_").
    static QVariantMap getMacUsers();

    static void saveCredentialsWithPasswordePasswordusernameprofileuserInfoData(const QString& password,
                                                                                const QString& ePassword,
                                                                                const QString& userName,
                                                                                const QString& profile,
                                                                                const QVariantMap& userInfoData);
    static void updateCredentialskeyprofileuserName(const QString& value, const QString& key, const QString& profile,
                                                    const QString& userName);
    // The two halves of updateCredentials: store one value in its run-time file
    // (true when stored), and take the credentials out of the login plists.
    static bool storeCredentialkeyprofileuserName(const QString& value, const QString& key, const QString& profile,
                                                  const QString& userName);
    static void removeCredentialsFromLoginPlistsprofileuserName(const QString& profile, const QString& userName);
    static bool saveUserDataWithValuetoPathtoType(const QString& value, const QString& path, const QString& type);
    static void removeUnwantedkeys(const QString& userName);
    static void removeKeyFromPlistkey(const QString& path, const QString& key);
    static QString constructLastUserLoginPlistPathForFolder(const QString& profile);
    static void removeSensitiveKeysfromLoginPlistfromLastLoginPlist(const QStringList& keys,
                                                                   const QString& lastUserLoginPlist,
                                                                   const QString& accountLoginPlist);
    // A null profile means every user of getMacUsers.
    static void updateUserProfileVulnerableKeys(const QString& profile);
    // {"UserName", "profileName", "credentialKey" 0-3} -> the stored text, or "".
    static QString getUserCredentialsFromDictionary(const QVariant& request);

    // The per-account login plist beside the last-user one.
    static QString accountLoginPlistPath(const QString& lastUserLoginPlist, const QString& userName);
    // The keys taken out of the login plists once credentials are stored.
    static const QStringList& sensitiveKeys();
    // The run-time credential file of a kind ("RunTimeDataFilePath" or
    // "RunTimeEDataFilePath") for a profile and account; "" when a name is unusable.
    static QString runTimeFilePath(const QString& key, const QString& profile, const QString& userName);
};
