#pragma once
// Paths of the system's files by number for one profile (macOS user), one
// signed-in account and one destination drive. Each id stands for a key of the
// path table and the arguments that fill its template (docs/paths.md).
#include <QString>
#include <functional>

class CxSupportFileManager {
public:
    static constexpr int kLastFileId = 131;

    CxSupportFileManager();

    // Stores the profile and looks up its home folder in the user database. A
    // profile that has none (or a name that cannot be a user name) is traced;
    // ids filled with the home then answer "". A null text is ignored.
    void setProfileName(const QString& profile);
    // Ignored when null.
    void setUserName(const QString& user);
    // Sets both the account user and the second user name. Ignored when null.
    void setCaldrixUserName(const QString& user);
    // The registry's own text: a kept reference sees later changes.
    const QString& caldrixUserName() const { return gCaldrixUserName; }
    // The flag is accepted and not used. Ignored when null.
    void setDestinationDriveisChanged(const QString& drive, bool isChanged);
    const QString& destinationDrive() const { return gDestinationDrive; }

    // The path-table value of "ApplicationFullName".
    QString applicationName() const;
    bool isCaldrixApplication() const { return true; }
    // A value of the last-user login plist of the profile (id 54); "" when the
    // file or the key is missing.
    QString loginDetailForKey(const QString& key) const;
    // "" for ids outside 0...131, for ids without a key, and when an argument
    // the id needs is missing or unsafe (no home, account or console user
    // name that is not one path component, a drive that is not a clean
    // absolute path).
    QString pathForApplicationFile(int fileId) const;

    // Where the "Could not fetch home directory" line goes; an empty sink
    // (the default) writes it to the daemon trace, flushed. Tests replace it.
    using TraceSink = std::function<void(const QString&)>;
    static void setTraceSink(TraceSink sink);

private:
    QString gCaldrixUserName;
    QString guserName;
    QString gDestinationDrive;
    QString profile;
    QString homeDirectory;
};
