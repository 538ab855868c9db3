#pragma once
// The pieces every runner of the transfer utility shares: output decoding into
// complete lines, the output-file follower, the child processes (started
// without a shell, registered until reaped, stoppable with a deadline), the
// argument-file writer, the per-run credential files, the retry rewrites of a
// run description and the check of the executable root runs.
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QObject;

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
    qsizetype pendingSize() const { return pending_.size(); }
    void reset() { pending_.clear(); }

    static QString decodeLine(const char* data, qsizetype size);
    static QString fromMacRoman(const char* data, qsizetype size);
    // Complete lines as feed() decodes them: UTF-8, or Mac OS Roman for a line
    // that is not valid UTF-8.
    static QString decodeLines(QByteArrayView lines);

private:
    QByteArray pending_;
};

// Follows a file another process appends to (the utility's output or error
// file): each read takes at most one chunk of new bytes and hands back the
// complete lines in it, so memory stays at one chunk plus one unfinished line
// however fast the file grows. A file cut shorter is read again from its start.
class OutputFileFollower {
public:
    static constexpr qsizetype kDefaultChunkBytes = 1 << 20;

    explicit OutputFileFollower(qsizetype chunkBytes = kDefaultChunkBytes);
    ~OutputFileFollower();
    OutputFileFollower(const OutputFileFollower&) = delete;
    OutputFileFollower& operator=(const OutputFileFollower&) = delete;

    // Starts over on another file (nothing read yet).
    void setPath(const QString& path);
    QString path() const { return path_; }
    // Complete lines of at most one chunk of new bytes ("" when they end no
    // line); false when nothing new could be read (no file yet, no growth).
    bool readChunk(QString* lines);
    // The same, the lines left as bytes (no decoding): a view valid until the
    // next read, empty when the new bytes end no line.
    bool readLines(QByteArrayView* lines);
    // The unterminated rest, decoded, and forgotten.
    QString takeRest();
    QByteArray takeRestBytes();
    bool hasPending() const { return pendingSize_ > 0; }
    // Closes the file and forgets the position and any unfinished line.
    void reset();
    qint64 position() const { return pos_; }
    // The most bytes held at once (read buffer plus unfinished line).
    qsizetype peakBufferedBytes() const { return peak_; }

private:
    void close();

    QString path_;
    qsizetype chunk_;
    int fd_ = -1;
    qint64 pos_ = 0;
    qsizetype peak_ = 0;
    // The unfinished line stays at the start of buffer_ (after the lines last
    // handed out, until the next read) and a read appends to it: lines are
    // handed out where they were read, never copied.
    QByteArray buffer_;
    qsizetype consumed_ = 0;     // bytes of buffer_ handed out by the last read
    qsizetype pendingSize_ = 0;  // the unfinished line, after consumed_
};

// ---------------------------------------------------------------- child processes

// How one child is started: the program itself (never a shell) with its
// arguments, standard input from the null device.
struct ChildSpec {
    enum class Stream { Null, Pipe, ToOutput };  // ToOutput: standard error onto the output pipe
    QString program;
    QStringList arguments;  // without the program
    std::optional<QProcessEnvironment> environment;  // unset: this process's environment
    QString workingDirectory;
    Stream output = Stream::Null;
    Stream error = Stream::Null;
    // Nice 10 and the idle I/O class, so utility runs yield to the person at
    // the machine; a child someone waits on interactively may keep ours.
    bool backgroundPriority = true;
};

struct ChildState;

// One child process. Every started child is in the registry below until it is
// reaped, so the daemon can stop them all at shutdown. Signals reach the child
// only while it has not been reaped (never a process that reused its number).
// Any thread may signal, wait or reap; reading the pipes belongs to one thread.
class ChildProcess {
public:
    static constexpr int kStopGraceMs = 5000;
    static constexpr qsizetype kReadChunkBytes = 1 << 16;

    ChildProcess();
    // A child still running is stopped (terminate, kill after kStopGraceMs) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // false with the reason when nothing was started.
    bool start(const ChildSpec& childSpec, QString* error = nullptr);
    qint64 pid() const;
    bool wasStarted() const;
    // Started and not yet reaped.
    bool isRunning() const;
    // Reaps the child when it has ended; true once it is reaped.
    bool poll();
    // Waits at most ms (negative: no limit) for the end and reaps; true once reaped.
    bool waitForFinished(int ms);
    void terminate();
    void kill();
    // Terminates, kills once graceMs have passed, reaps; true once reaped.
    bool stop(int graceMs = kStopGraceMs);
    // Hands the child to the registry: it is reaped there when it ends, and
    // stopped by stopAllChildren.
    void release();

    // After the reap: exit code, or 128 + signal for a child ended by a signal.
    int terminationStatus() const;
    bool crashed() const;
    int exitCode() const;

    // Read ends of the pipes (-1 when none), non-blocking.
    int outputFd() const { return outFd_; }
    int errorFd() const { return errFd_; }
    // Readable once the child has ended (-1 when the kernel cannot tell: poll then).
    int exitNotifierFd() const;
    // At most maxBytes that a pipe holds now; *atEnd when the pipe is closed and empty.
    QByteArray readOutput(qsizetype maxBytes = kReadChunkBytes, bool* atEnd = nullptr);
    QByteArray readError(qsizetype maxBytes = kReadChunkBytes, bool* atEnd = nullptr);
    // Everything the pipes hold now, without waiting.
    void drainPipes(QByteArray* out, QByteArray* err);
    // Waits up to ms for pipe data or the end, then reads what is there and reaps
    // when it can. Drives a synchronous run.
    void pump(int ms, QByteArray* out, QByteArray* err);

private:
    void closePipes();
    std::shared_ptr<ChildState> state() const;
    mutable std::mutex stateMutex_;
    std::shared_ptr<ChildState> state_;
    int outFd_ = -1, errFd_ = -1;
};

// Children the core started that have not been reaped.
std::size_t liveChildCount();
std::vector<qint64> liveChildPids();
// Terminates every live child, kills those still running once graceMs have
// passed, and reaps them all. true when every one was reaped.
bool stopAllChildren(int graceMs = ChildProcess::kStopGraceMs);

// Tells the owner's thread about a child: pipe data as it arrives (in chunks),
// then, once the child has ended and the pipes are drained, the end. Callbacks
// run on the thread that made the watch, from its event loop; none after the
// watch is destroyed.
class ChildWatch {
public:
    using DataHandler = std::function<void(const QByteArray&)>;
    ChildWatch(ChildProcess* child, DataHandler onOutput, DataHandler onError, std::function<void()> onFinished);
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

private:
    void readPipe(bool error);
    void checkEnd();
    ChildProcess* child_;
    DataHandler onOutput_, onError_;
    std::function<void()> onFinished_;
    QObject* context_;  // deleted later: a callback may end the watch from inside a signal
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool outOpen_ = false, errOpen_ = false, ended_ = false;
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
