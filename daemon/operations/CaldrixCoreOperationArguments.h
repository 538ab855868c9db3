#pragma once
// The transfer utility's argument vocabulary (option template -> key), the
// argument dictionary of a backup, and the composition of one engine's
// argument list from it.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace cx::operations {

// The 45 template -> key pairs, in table order.
struct ArgumentKey {
    const char* templ;
    const char* key;
};
const QList<ArgumentKey>& argumentKeyTable();
// The key of a template ("--timeout=%d" -> "MTimeoutArgument"); "" when unknown.
QString keyForTemplate(const char* templ);

// What the backup builder reads of the operation, the user record and the manager.
struct BackupArgumentInputs {
    int operationType = 0;      // 0 online, 1 local
    int operationDetailedType = 0;
    int serverType = 0;
    int operationStartType = 0;
    int accountKind = 0;        // typeOfUser
    QString destinationForEngine;
    QString userName, loggedUserName, zebServerIP, port, encodedPwd, encodedPrivKey, deviceID, mpcName;
    bool isDefaultKeyAccount = false;
    bool isSSL = false;
    QString pathForOperationFolder;  // ends with "/"
    QString bandwidthThrottleEngineFilePath;
    QString throttleFileText;        // content of the throttle file (type 3 limit)
    QString proxyArgument;           // "--proxy=" when none
    QString uploadRateArgument;      // "--bwrate=..." or empty
    QString utilityPath;
    // "NonCompressionAccount" of the login plist; null when the plist is missing.
    QString nonCompressionAccount;
};
QVariantMap buildBackupArguments(const BackupArgumentInputs& in);
// ceil(float(p * 327.65)) as "--bwlimit=%.0f".
QString bandwidthLimitArgument(const QString& throttleText);

// What composing an engine's list needs besides the dictionary.
struct EngineListContext {
    int operationType = 0;
    int operationDetailedType = 0;
    int serverType = 0;
    int accountKind = 0;
    bool isRTOEnabled = false, rtoOverWriteEnabled = false, rtoKeepLatestFiles = false, isRTOVersionEnabled = false;
    bool shouldEnumerateForOnlineBackup = false;
    bool validateCheckSumsFiles = true;
    bool smallFileEngine = false;  // Wi-Fi device small-file lists
    QString wifiTempDestination;
    QString userName, zebServerIP, loggedUserName, serverRoot, deviceID;
    bool isSSL = false;
    QString destinationForEngine;
    QString userAtServerArgument;  // "%@@%@::home" for restores
    int versionRestoreType = 0;
};

struct EngineFiles {
    QString input, output, error, argumentFile;
};

// The restore list's first (and for server type 3 last) line, taken once.
struct RestoreListHead {
    bool valid = false;
    QString base;      // the first line
    QString lastLine;  // server type 3
};
// Reads the list, takes its head lines and writes the rest back. A missing or
// empty list gives an invalid head.
RestoreListHead consumeRestoreListHead(const QString& inputPath, int serverType);

// The engine argument list: utility path, "--files-from=", "--o=", "--e=",
// then the engine-specific part (restores: head taken before, from `head`).
// *error gets a reason when the dictionary lacks what the list needs.
QStringList composeEngineArguments(const QVariantMap& dictionary, const EngineFiles& files,
                                   const EngineListContext& ctx, const RestoreListHead& head, QString* error);

// The command line of an argument-file run and the lines of the file.
struct Utf8Command {
    QStringList commandLine;
    QStringList fileArguments;
};
Utf8Command createUTF8CommandArgumentsandCLUPathandArgumentsPath(const QStringList& argumentsWithoutPath,
                                                                const QString& cluPath, const QString& argumentsPath);

// rsync-kind engines: the daemon's environment plus SHELL and the password.
QProcessEnvironment engineEnvironmentForRsync(const QString& password);

}  // namespace cx::operations
