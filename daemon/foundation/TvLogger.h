#pragma once
// Unbuffered one-line loggers: every call opens, appends and closes the file
// at once. Used for plain session-log lines, a few trace lines, the scheduler's
// error log, session-file names and reading the tail of a text file.
#include <QString>
#include <QStringList>

class TvLogger {
public:
    enum Level { Information = 0, Success = 1, Error = 2, Warning = 3 };

    static void initialize();
    static QStringList levelWords();  // "Information", "Success", "Error", "Warning"
    static QString mappedUserName() { return QString(""); }
    static QString actualUserName() { return QString(""); }

    // A null text writes nothing; otherwise the text and "\n" are appended.
    static void logMsgofTypetoFile(const QString& text, int level, const QString& path);
    static void logInfoToFileformat(const QString& path, const QString& text);
    static void logSuccessToFileformat(const QString& path, const QString& text);
    static void logErrorToFileformat(const QString& path, const QString& text);
    static void logWarningToFileformat(const QString& path, const QString& text);

    // "<date> : <text> \n" with the date "EEE LLL d yyyy h:m:s a".
    static void logInteractiveTrace(const QString& text);
    static void logAppInterfaceTrace(const QString& text);
    static void logDaemonTrace(const QString& text);
    static void logMonitorTrace(const QString& text);  // then applies the size limit

    static void logDaemonSession(const QString& text);
    static void logTarvexSession(const QString& text);  // then applies the size limit
    static void writeSessionLogToFile(const QString& text, const QString& path);

    // Empties a file larger than 512,000 bytes (no retain setting is consulted).
    static void clearLogs(const QString& path);
    // Prepends the continuous-protection session file's lines to the target file.
    static void insertCDPSessionLogFiletoFile(const QString& cdpFile, const QString& targetFile);
    // "Backup<LL-d-yyyy-H-m-s>" and the other kinds 1..11; "" for any other kind.
    static QString constructSessionFileNameforOperarion(int kind);

    static void clearErrorLogForScheduledBackup();
    static void writeErrorMessageForScheduledBackup(const QString& text);
    static QString getErrorLogContentForScheduledBackup();
    // The last 13,312 characters of a UTF-8 text file; "" when unreadable or not UTF-8.
    static QString getUTT8StringFromFile(const QString& path);
};

// The same operations for the client logger of an operation controller: it
// writes plain lines only to the archive helper's log, traces without a size
// limit, and uses the date formats unchanged.
class ClientTvLogger {
public:
    static void initialize();
    static QString mappedUserName() { return QString(""); }
    static QString actualUserName() { return QString(""); }

    static void logMsgofTypetoFile(const QString& text, int level, const QString& path);
    static void logInfoToFileformat(const QString& path, const QString& text);
    static void logSuccessToFileformat(const QString& path, const QString& text);
    static void logErrorToFileformat(const QString& path, const QString& text);
    static void logWarningToFileformat(const QString& path, const QString& text);

    static void logInteractiveTrace(const QString& text);
    static void logAppInterfaceTrace(const QString& text);
    static void logDaemonTrace(const QString& text);
    static void logMonitorTrace(const QString& text);

    static void logDaemonSession(const QString& text);
    static void logTarvexSession(const QString& text);
    static void writeSessionLogToFile(const QString& text, const QString& path);

    static void insertCDPSessionLogFiletoFile(const QString& cdpFile, const QString& targetFile);
    static QString constructSessionFileNameforOperarion(int kind);

    static void clearErrorLogForScheduledBackup();
    static void writeErrorMessageForScheduledBackup(const QString& text);
    static QString getErrorLogContentForScheduledBackup();
    static QString getUTT8StringFromFile(const QString& path);
};
