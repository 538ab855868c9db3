#pragma once
// The pieces every runner of the transfer utility shares: output decoding into
// complete lines, the argument-file writer, the per-run credential files, the
// retry rewrites of a run description and the check of the executable root runs.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace cx::transfer {

inline constexpr char kAppIdArgument[] = "--app-id=MAC";
inline constexpr char kUtf8CmdPrefix[] = "--utf8-cmd=";
inline constexpr char kPasswordFilePrefix[] = "--password-file=";
inline constexpr char kPvtKeyPrefix[] = "--pvt-key=";
inline constexpr char kPortPrefix[] = "--port=";
inline constexpr char kAlternatePortArgument[] = "--port=4437";
inline constexpr char kDefaultPort[] = "443";
inline constexpr char kDNSErrorText[] = "cxzeb: getaddrinfo";
// Shown as the run's error when the utility cannot be started at all.
inline constexpr char kCannotStartPrefix[] = "cxzeb: cannot start utility: ";

// Name-resolution failure (ignoring case).
bool isDNSError(const QString& text);
// "Network is unreachable", "io timeout after", "Operation timed out", "Network is down" (ignoring case).
bool handleNetworkErrors(const QString& text);

// Turns bytes read from an output or error stream into complete lines. Only
// whole lines are decoded, so a character split between two reads is never
// seen; a line that is not valid UTF-8 is decoded as Mac OS Roman (which
// always succeeds). Work per read is proportional to the new bytes.
class Utf8LineDecoder {
public:
    // Complete lines of the bytes so far, each ending in "\n"; "" when none.
    QString feed(const char* data, qsizetype size);
    QString feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    // The unterminated rest, decoded, and forgotten.
    QString takeRest();
    bool hasPending() const { return !pending_.isEmpty(); }
    void reset() { pending_.clear(); }

    static QString decodeLine(const char* data, qsizetype size);
    static QString fromMacRoman(const char* data, qsizetype size);

private:
    QByteArray pending_;
};

// Splits a run's arguments for an argument-file run: the credential options
// (first every "--password-file=", then every "--pvt-key=") stay off the file.
struct Utf8CommandArguments {
    QStringList fileArguments;
    QStringList credentialArguments;
};
Utf8CommandArguments createUTF8CommandArguments(const QStringList& arguments);

// Writes the argument file: one argument per line, joined by "\n", UTF-8,
// atomically and mode 0600. Credential options are never written. An argument
// holding a line feed or NUL would become extra arguments of the utility, so
// such a list is refused. Returns false with a reason when nothing was written.
bool writeArgumentFile(const QString& path, const QStringList& arguments, QString* error = nullptr);

// Index of the first element containing "--port=<port>" (the account's port,
// "443" when empty); -1 when none.
qsizetype indexOfPortArgument(const QStringList& args, const QString& port = QString());
// Index of the first element containing the host name; -1 when none or empty.
qsizetype indexOfHost(const QStringList& args, const QString& host);

// Where the credential files of the runs live: a 0700 folder of the effective
// user. Defaults to a folder made afresh for the process ("<temp>/cxcred-<euid>-XXXXXX",
// never a name someone else could make first); the daemon and tests choose another.
void setCredentialFolder(const QString& folder);
QString credentialFolder();

// The secrets of one run, each in its own 0600 file named by the option that
// carries it, removed when the set is destroyed or cleared.
class CredentialFiles {
public:
    CredentialFiles() = default;
    CredentialFiles(const CredentialFiles&) = delete;
    CredentialFiles& operator=(const CredentialFiles&) = delete;
    ~CredentialFiles() { clear(); }

    // "--password-file=<secret>" -> "--password-file=<file holding it>"; a
    // "--pvt-key=" that already names a regular file is kept as it is. An empty
    // value gives an empty result (the option is left out). false on failure.
    bool materialize(const QString& argument, QString* result, QString* error);
    void clear();
    QStringList files() const { return files_; }

private:
    QStringList files_;
};
// Removes credential files left behind by processes that no longer run.
void removeStaleCredentialFiles();
bool isCredentialArgument(const QString& argument);

// Root starts programs only from places no other user can change: the file and
// every folder above it (as given and as resolved) owned by root and not
// writable by group or others; a sticky folder (such as /tmp) may be
// world-writable since others cannot replace root's entries there. Always true
// for other users.
bool isTrustedExecutable(const QString& path, QString* why = nullptr);

}  // namespace cx::transfer
