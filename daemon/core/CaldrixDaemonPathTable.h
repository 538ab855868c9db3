#pragma once
// The daemon controller's own numbering of path-table keys. Home folders are
// always the console user's, user names the account user the controller holds;
// both are read at every call, so a path follows a user switch at the console.
#include <QString>
#include <functional>

class CaldrixDaemonPathTable {
public:
    static constexpr int kLastFileId = 118;
    using NameSource = std::function<QString()>;

    // accountUser: the controller's gCaldrixUserName ("" when not given).
    // consoleUser: the controller's console user (default: the platform's).
    explicit CaldrixDaemonPathTable(NameSource accountUser = {}, NameSource consoleUser = {});

    void setAccountUserSource(NameSource source);
    void setConsoleUserSource(NameSource source);

    // "" for ids outside 0...118, for id 58, and when an argument the id needs
    // is missing or unsafe (no console user with a home, an account or console
    // user name that is not one path component).
    QString pathForApplicationFile(int fileId) const;
    // Id 1 only: "ApplicationUserDefault" filled with the given user's home
    // ("" when that user has none). Every other id answers a null QString.
    QString pathForApplicationFileConsoleUser(int fileId, const QString& user) const;
    // The path-table value of "ApplicationName".
    QString applicationName() const;
    bool isCaldrixApplication() const { return true; }

private:
    QString consoleHome() const;

    NameSource accountUser_;
    NameSource consoleUser_;
};
