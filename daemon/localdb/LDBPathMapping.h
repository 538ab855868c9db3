#pragma once
// Paths of the older file databases: the Mac form ("/a/b") and the database
// form ("\\a\b", quotes doubled, "!%" for a backslash inside a name on
// storage-server accounts), the machine folder of several-machine accounts, and
// the path rule of a local backup's database. Text only; no file is touched.
#include <QString>
#include <optional>

namespace cx::localdb {

// What the conversions depend on; `load` fills it from the daemon's files.
struct LDBPathSettings {
    bool storageServer = false;         // the account has a storage-server user-details file
    bool multipleMacEnabled = false;    // state plist: "EnableMultipleMacBackupKey" = "1"
    QString multiplePCFolderName;       // the controller's field, set when an older-path backup starts
    bool detailsMultiplePCEnabled = false;  // details "ISMultiplePCEnabled"
    QString detailsMultiplePCName;          // details "MultiplePCName"

    // From "ZebUserDetails", "MultiplePCStateFilePath" (entry of `account`) and
    // the account's "LDBDetailsFilePath"; the folder name as the controller holds it.
    static LDBPathSettings load(const QString& account, const QString& controllerFolderName = {});
};

QString ldbWindowsPathWithString(const QString& macPath, bool forBackup, const LDBPathSettings& s);
QString ldbAutosyncPathWithString(const QString& macPath, bool forBackup, const LDBPathSettings& s);
QString ldbMacPathForString(const QString& dbPath, const LDBPathSettings& s);
// The Mac form of a database path when it is the only one the path can stand
// for: nothing for a text no conversion writes (a lone quote) and, on
// storage-server accounts, for a path holding "!%" (a backslash or itself).
std::optional<QString> ldbMacPathIfExact(const QString& dbPath, const LDBPathSettings& s);
QString LDBPathByAddingMultiplePCName(const QString& path, const LDBPathSettings& s);
QString LDBPathByRemovingMultiplePCName(const QString& path, const LDBPathSettings& s);
// The path rule of a local backup's database; no path: the machine root in database form.
QString ldbWindowPathWithString(const std::optional<QString>& path, bool forLocalBackup, const QString& mpcName,
                                bool isDedupServer, const QString& serverRoot);
// "Subaccount Path" of the account's details; nothing when the file is missing.
std::optional<QString> subAccountPathForUser(const QString& account);

}  // namespace cx::localdb
