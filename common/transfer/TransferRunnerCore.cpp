#include "common/transfer/TransferRunnerCore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

#include "common/platform/AtomicFile.h"
#include "common/platform/BackgroundPriority.h"

namespace cx::transfer {

bool isDNSError(const QString& text) { return text.contains(QLatin1StringView(kDNSErrorText), Qt::CaseInsensitive); }

bool handleNetworkErrors(const QString& text) {
    static const char* const texts[] = {"Network is unreachable", "io timeout after", "Operation timed out",
                                        "Network is down"};
    for (const char* t : texts)
        if (text.contains(QLatin1StringView(t), Qt::CaseInsensitive)) return true;
    return false;
}

// ---------------------------------------------------------------- decoding

QString Utf8LineDecoder::fromMacRoman(const char* data, qsizetype size) {
    static const char16_t high[128] = {
        0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
        0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
        0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
        0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
        0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
        0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
        0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
        0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
        0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
        0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};
    QString out(size, Qt::Uninitialized);
    QChar* o = out.data();
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        o[i] = c < 0x80 ? QChar(c) : QChar(high[c - 0x80]);
    }
    return out;
}

QString Utf8LineDecoder::decodeLine(const char* data, qsizetype size) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(QByteArrayView(data, size));
    return d.hasError() ? fromMacRoman(data, size) : s;
}

QString Utf8LineDecoder::decodeLines(QByteArrayView lines) {
    const char* p = lines.data();
    const qsizetype n = lines.size();
    // Fast path: the whole block is valid UTF-8.
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(lines);
    if (!d.hasError()) return s;
    QString out;
    out.reserve(n);
    qsizetype start = 0;
    while (start < n) {
        const char* e = static_cast<const char*>(memchr(p + start, '\n', static_cast<size_t>(n - start)));
        const qsizetype end = e ? e - p : n - 1;
        out += decodeLine(p + start, end - start + 1);
        start = end + 1;
    }
    return out;
}

QString Utf8LineDecoder::feed(const char* data, qsizetype size) {
    if (size <= 0) return QString("");
    const void* nl = memrchr(data, '\n', static_cast<size_t>(size));
    if (!nl) {
        pending_.append(data, size);
        return QString("");
    }
    const qsizetype upto = static_cast<const char*>(nl) - data + 1;
    QString s;
    if (pending_.isEmpty()) {
        s = decodeLines(QByteArrayView(data, upto));
    } else {
        QByteArray block = pending_;
        block.append(data, upto);
        pending_.clear();
        s = decodeLines(block);
    }
    pending_.append(data + upto, size - upto);
    return s;
}

QString Utf8LineDecoder::takeRest() {
    QString s = decodeLine(pending_.constData(), pending_.size());
    pending_.clear();
    return s;
}


// ---------------------------------------------------------------- arguments

bool isCredentialArgument(const QString& a) {
    return a.startsWith(QLatin1StringView(kPasswordFilePrefix)) || a.startsWith(QLatin1StringView(kPvtKeyPrefix));
}

Utf8CommandArguments createUTF8CommandArguments(const QStringList& arguments) {
    Utf8CommandArguments r;
    QStringList keys;
    for (const QString& a : arguments) {
        if (a.startsWith(QLatin1StringView(kPasswordFilePrefix))) r.credentialArguments << a;
        else if (a.startsWith(QLatin1StringView(kPvtKeyPrefix))) keys << a;
        else r.fileArguments << a;
    }
    r.credentialArguments << keys;
    return r;
}

bool writeArgumentFile(const QString& path, const QStringList& arguments, QString* error) {
    QStringList lines;
    for (const QString& a : arguments) {
        if (isCredentialArgument(a)) continue;
        if (a.contains(u'\n') || a.contains(QChar(0))) {
            if (error) *error = QStringLiteral("an argument holds a line feed or NUL: %1").arg(a.left(80));
            return false;
        }
        lines << a;
    }
    if (path.isEmpty()) {
        if (error) *error = QStringLiteral("no argument file path");
        return false;
    }
    if (!cx::platform::writeFileAtomically(path, lines.join(u'\n').toUtf8(), 0600)) {
        if (error) *error = QStringLiteral("cannot write argument file %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

qsizetype indexOfPortArgument(const QStringList& args, const QString& port) {
    const QString needle = QLatin1StringView(kPortPrefix) + (port.isEmpty() ? QLatin1StringView(kDefaultPort) : port);
    for (qsizetype i = 0; i < args.size(); ++i)
        if (args[i].contains(needle)) return i;
    return -1;
}

qsizetype indexOfHost(const QStringList& args, const QString& host) {
    if (host.isEmpty()) return -1;
    for (qsizetype i = 0; i < args.size(); ++i)
        if (args[i].contains(host)) return i;
    return -1;
}

// ---------------------------------------------------------------- credential files

namespace {
std::mutex gCredMutex;
QString gCredFolder;
bool gSweptOnce = false;

bool ensurePrivateFolder(const QString& folder, QString* error) {
    const QByteArray f = QFile::encodeName(folder);
    if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::lstat(f.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        if (error) *error = QStringLiteral("credential folder %1 is not a private folder of this user").arg(folder);
        return false;
    }
    return true;
}
}  // namespace

void setCredentialFolder(const QString& folder) {
    std::lock_guard lock(gCredMutex);
    gCredFolder = folder;
    gSweptOnce = false;
}

QString credentialFolder() {
    std::lock_guard lock(gCredMutex);
    if (!gCredFolder.isEmpty()) return gCredFolder;
    // No folder was set: a fresh one of this process, so nobody can make it first.
    QByteArray tmpl = QFile::encodeName(QDir::tempPath()) + "/cxcred-" + QByteArray::number(::geteuid()) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    gCredFolder = QFile::decodeName(tmpl);
    return gCredFolder;
}

void removeStaleCredentialFiles() {
    const QString folder = credentialFolder();
    DIR* d = ::opendir(QFile::encodeName(folder).constData());
    if (!d) return;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        long pid = 0;
        if (std::sscanf(e->d_name, "cxsecret-%ld-", &pid) != 1 || pid <= 0) continue;
        if (pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

bool CredentialFiles::materialize(const QString& argument, QString* result, QString* error) {
    result->clear();
    const bool isKey = argument.startsWith(QLatin1StringView(kPvtKeyPrefix));
    const qsizetype eq = argument.indexOf(u'=');
    const QString prefix = argument.left(eq + 1);
    const QString value = argument.mid(eq + 1);
    if (value.isEmpty()) return true;
    if (isKey) {
        const QFileInfo fi(value);
        if (fi.isAbsolute() && fi.isFile()) {
            *result = argument;
            return true;
        }
    }
    const QString folder = credentialFolder();
    if (!ensurePrivateFolder(folder, error)) return false;
    bool sweep = false;
    {
        std::lock_guard lock(gCredMutex);
        sweep = !gSweptOnce;
        gSweptOnce = true;
    }
    if (sweep) removeStaleCredentialFiles();
    QByteArray tmpl = QFile::encodeName(folder) + "/cxsecret-" + QByteArray::number(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = QStringLiteral("cannot create a credential file: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const QByteArray bytes = value.toUtf8();
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else {
            p += n;
            left -= n;
        }
    }
    if (::close(fd) != 0) ok = false;
    const QString file = QFile::decodeName(tmpl);
    if (!ok) {
        ::unlink(tmpl.constData());
        if (error) *error = QStringLiteral("cannot write a credential file");
        return false;
    }
    files_ << file;
    *result = prefix + file;
    return true;
}

void CredentialFiles::clear() {
    for (const QString& f : files_) ::unlink(QFile::encodeName(f).constData());
    files_.clear();
}

// ---------------------------------------------------------------- executables

namespace {
bool checkOwnedAndLocked(const QByteArray& path, bool isFile, QString* why) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (why) *why = QStringLiteral("%1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0) {
            if (why) *why = QStringLiteral("%1 is a link not owned by root").arg(QFile::decodeName(path));
            return false;
        }
        return true;  // its target is checked through the resolved path
    }
    if (st.st_uid != 0) {
        if (why) *why = QStringLiteral("%1 is not owned by root").arg(QFile::decodeName(path));
        return false;
    }
    const bool sticky = !isFile && (st.st_mode & S_ISVTX);
    if ((st.st_mode & 022) && !sticky) {
        if (why) *why = QStringLiteral("%1 is writable by other users").arg(QFile::decodeName(path));
        return false;
    }
    if (isFile && !S_ISREG(st.st_mode)) {
        if (why) *why = QStringLiteral("%1 is not a regular file").arg(QFile::decodeName(path));
        return false;
    }
    return true;
}

bool checkChain(const QByteArray& path, QString* why) {
    if (!checkOwnedAndLocked(path, true, why)) return false;
    QByteArray dir = path;
    for (;;) {
        const qsizetype slash = dir.lastIndexOf('/');
        if (slash < 0) break;
        dir.truncate(slash);
        if (!checkOwnedAndLocked(dir.isEmpty() ? QByteArray("/") : dir, false, why)) return false;
        if (dir.isEmpty()) break;
    }
    return true;
}
}  // namespace

bool isTrustedExecutable(const QString& path, QString* why) {
    if (::geteuid() != 0) return true;
    if (!QFileInfo(path).isAbsolute()) {
        if (why) *why = QStringLiteral("%1 is not an absolute path").arg(path);
        return false;
    }
    const QByteArray given = QFile::encodeName(QDir::cleanPath(path));
    if (!checkChain(given, why)) return false;
    char resolved[PATH_MAX];
    if (!::realpath(given.constData(), resolved)) {
        if (why) *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return QByteArray(resolved) == given || checkChain(QByteArray(resolved), why);
}


// ---------------------------------------------------------------- output-file follower

OutputFileFollower::OutputFileFollower(qsizetype chunkBytes) : chunk_(std::max<qsizetype>(1, chunkBytes)) {}

OutputFileFollower::~OutputFileFollower() { close(); }

void OutputFileFollower::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void OutputFileFollower::setPath(const QString& path) {
    reset();
    path_ = path;
}

void OutputFileFollower::reset() {
    close();
    pos_ = 0;
    consumed_ = pendingSize_ = 0;
}

bool OutputFileFollower::readLines(QByteArrayView* lines) {
    *lines = {};
    if (fd_ < 0) {
        if (path_.isEmpty()) return false;
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) return false;  // not written yet: the next read looks again
        pos_ = 0;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    if (st.st_size < pos_) pos_ = 0;  // cut shorter under us: read it again from the start
    // The unfinished line moves to the front; the lines before it were handed
    // out. Room a long line needed is given back.
    if (buffer_.size() > 2 * chunk_ && pendingSize_ <= chunk_) {
        QByteArray shrunk(chunk_ + pendingSize_, Qt::Uninitialized);
        memcpy(shrunk.data(), buffer_.constData() + consumed_, size_t(pendingSize_));
        buffer_.swap(shrunk);
        consumed_ = 0;
    } else if (consumed_ > 0) {
        if (pendingSize_ > 0) memmove(buffer_.data(), buffer_.constData() + consumed_, size_t(pendingSize_));
        consumed_ = 0;
    }
    if (buffer_.size() < pendingSize_ + chunk_) buffer_.resize(pendingSize_ + chunk_);
    char* const at = buffer_.data() + pendingSize_;
    qsizetype got = 0;
    while (got < chunk_) {
        const ssize_t n = ::pread(fd_, at + got, static_cast<size_t>(chunk_ - got), pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        pos_ += n;
    }
    if (got == 0) return false;
    const qsizetype held = pendingSize_ + got;
    peak_ = std::max(peak_, held);
    const void* nl = memrchr(at, '\n', static_cast<size_t>(got));
    if (!nl) {
        pendingSize_ = held;
        return true;
    }
    const qsizetype upto = static_cast<const char*>(nl) - buffer_.constData() + 1;
    *lines = QByteArrayView(buffer_.constData(), upto);
    consumed_ = upto;
    pendingSize_ = held - upto;
    return true;
}

bool OutputFileFollower::readChunk(QString* lines) {
    QByteArrayView bytes;
    const bool read = readLines(&bytes);
    *lines = bytes.isEmpty() ? QString("") : Utf8LineDecoder::decodeLines(bytes);
    return read;
}

QByteArray OutputFileFollower::takeRestBytes() {
    QByteArray rest(buffer_.constData() + consumed_, pendingSize_);
    consumed_ = pendingSize_ = 0;
    return rest;
}

QString OutputFileFollower::takeRest() {
    const QByteArray rest = takeRestBytes();
    return Utf8LineDecoder::decodeLine(rest.constData(), rest.size());
}

// ---------------------------------------------------------------- child processes

struct ChildState {
    std::mutex mutex;
    pid_t pid = 0;
    bool reaped = false;
    bool released = false;
    int status = 0;
    int pidfd = -1;
    ~ChildState() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

namespace {

std::mutex gChildrenMutex;
std::vector<std::shared_ptr<ChildState>> gChildren;  // started, not reaped

void unregister(const ChildState* s) {
    std::lock_guard lock(gChildrenMutex);
    std::erase_if(gChildren, [s](const std::shared_ptr<ChildState>& c) { return c.get() == s; });
}

// Caller holds s.mutex. Reaps without waiting; true once reaped.
bool reapLocked(ChildState& s) {
    if (s.reaped || s.pid <= 0) return s.reaped;
    int status = 0;
    pid_t r;
    do r = ::waitpid(s.pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    s.reaped = true;
    // ECHILD: someone else reaped it; its status is unknown, so it counts as killed.
    s.status = r == s.pid ? status : SIGKILL;
    unregister(&s);
    return true;
}

bool reap(ChildState& s) {
    std::lock_guard lock(s.mutex);
    return reapLocked(s);
}

void signalChild(ChildState& s, int sig) {
    std::lock_guard lock(s.mutex);
    // Only while unreaped: until then the number cannot belong to another process.
    if (s.pid > 0 && !s.reaped && !reapLocked(s)) ::kill(s.pid, sig);
}

// Waits until the deadline (or without one) for the child to end, and reaps.
bool waitState(ChildState& s, std::optional<std::chrono::steady_clock::time_point> deadline) {
    int pause = 1;
    for (;;) {
        if (reap(s)) return true;
        int ms = 50;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            ms = int(std::min<long long>(left, 50));
        }
        if (s.pidfd >= 0) {
            pollfd p{s.pidfd, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, pause)));
            pause = std::min(pause * 2, 20);
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> deadlineIn(int ms) {
    if (ms < 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void reapReleased() {
    std::vector<std::shared_ptr<ChildState>> released;
    {
        std::lock_guard lock(gChildrenMutex);
        for (const auto& c : gChildren)
            if (c->released) released.push_back(c);
    }
    for (const auto& c : released) reap(*c);
}

QByteArray readPipe(int fd, qsizetype max, bool* atEnd) {
    if (atEnd) *atEnd = fd < 0;
    QByteArray out;
    if (fd < 0 || max <= 0) return out;
    out.resize(max);
    qsizetype got = 0;
    while (got < max) {
        const ssize_t n = ::read(fd, out.data() + got, static_cast<size_t>(max - got));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && atEnd) *atEnd = true;
        if (n <= 0) break;
        got += n;
    }
    out.truncate(got);
    return out;
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
    if (isRunning()) stop(kStopGraceMs);
    closePipes();
}

std::shared_ptr<ChildState> ChildProcess::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void ChildProcess::closePipes() {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
}

bool ChildProcess::start(const ChildSpec& childSpec, QString* error) {
    reapReleased();
    if (isRunning()) {
        if (error) *error = QStringLiteral("a child is still running");
        return false;
    }
    closePipes();
    {
        std::lock_guard lock(stateMutex_);
        state_.reset();
    }
    if (childSpec.program.isEmpty()) {
        if (error) *error = QStringLiteral("no executable");
        return false;
    }
    auto fail = [&](int err, const QString& what) {
        if (error) *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(err)));
        return false;
    };
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return fail(errno, QStringLiteral("/dev/null"));
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {devnull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if ((childSpec.output == ChildSpec::Stream::Pipe || childSpec.error == ChildSpec::Stream::ToOutput) &&
        ::pipe2(outPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        closeAll();
        return fail(e, QStringLiteral("pipe"));
    }
    if (childSpec.error == ChildSpec::Stream::Pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        closeAll();
        return fail(e, QStringLiteral("pipe"));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1] >= 0 ? outPipe[1] : devnull, 1);
    if (childSpec.error == ChildSpec::Stream::ToOutput) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    else posix_spawn_file_actions_adddup2(&fa, errPipe[1] >= 0 ? errPipe[1] : devnull, 2);
    const QByteArray dir = QFile::encodeName(childSpec.workingDirectory);
    if (!dir.isEmpty()) posix_spawn_file_actions_addchdir_np(&fa, dir.constData());
    // Nothing of ours but the three streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray program = QFile::encodeName(childSpec.program);
    std::vector<QByteArray> argStore{program};
    for (const QString& a : childSpec.arguments) argStore.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStore;
    std::vector<char*> envp;
    if (childSpec.environment) {
        for (const QString& kv : childSpec.environment->toStringList()) envStore.push_back(kv.toLocal8Bit());
        for (QByteArray& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    auto state = std::make_shared<ChildState>();
    pid_t pid = 0;
    int rc;
    {
        // Registered before anyone can ask for it: a stop-all never misses a child.
        std::lock_guard lock(gChildrenMutex);
        rc = ::posix_spawn(&pid, program.constData(), &fa, &attr, argv.data(),
                           childSpec.environment ? envp.data() : environ);
        if (rc == 0) {
            state->pid = pid;
#ifdef SYS_pidfd_open
            // Set before the state is shared: a stop-all reads it without the state's lock.
            state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
#endif
            gChildren.push_back(state);
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(devnull);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    if (rc != 0) {
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        if (errPipe[0] >= 0) ::close(errPipe[0]);
        return fail(rc, QStringLiteral("execve"));
    }
    // Before it can start threads of its own (they inherit the values).
    if (childSpec.backgroundPriority) cx::platform::lowerProcessPriority(pid);
    for (int fd : {outPipe[0], errPipe[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    std::lock_guard lock(stateMutex_);
    state_ = std::move(state);
    return true;
}

qint64 ChildProcess::pid() const {
    const auto s = state();
    return s ? s->pid : 0;
}
bool ChildProcess::wasStarted() const { return state() != nullptr; }

bool ChildProcess::isRunning() const {
    const auto s = state();
    return s && !reap(*s);
}

bool ChildProcess::poll() {
    const auto s = state();
    return !s || reap(*s);
}

bool ChildProcess::waitForFinished(int ms) {
    const auto s = state();
    return !s || waitState(*s, deadlineIn(ms));
}

void ChildProcess::terminate() {
    if (const auto s = state()) signalChild(*s, SIGTERM);
}

void ChildProcess::kill() {
    if (const auto s = state()) signalChild(*s, SIGKILL);
}

bool ChildProcess::stop(int graceMs) {
    const auto s = state();
    if (!s) return true;
    signalChild(*s, SIGTERM);
    if (waitState(*s, deadlineIn(std::max(0, graceMs)))) return true;
    signalChild(*s, SIGKILL);
    return waitState(*s, std::nullopt);
}

void ChildProcess::release() {
    std::shared_ptr<ChildState> s;
    {
        std::lock_guard lock(stateMutex_);
        s = std::move(state_);
    }
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        s->released = true;
    }
    closePipes();
}

int ChildProcess::exitNotifierFd() const {
    const auto s = state();
    return s ? s->pidfd : -1;
}

int ChildProcess::terminationStatus() const {
    const auto s = state();
    if (!s) return 0;
    std::lock_guard lock(s->mutex);
    if (!s->reaped) return 0;
    const int st = s->status;
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + SIGKILL;
}

bool ChildProcess::crashed() const {
    const auto s = state();
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    return s->reaped && !WIFEXITED(s->status);
}

int ChildProcess::exitCode() const {
    const auto s = state();
    if (!s) return 0;
    std::lock_guard lock(s->mutex);
    return s->reaped && WIFEXITED(s->status) ? WEXITSTATUS(s->status) : 0;
}

QByteArray ChildProcess::readOutput(qsizetype maxBytes, bool* atEnd) { return readPipe(outFd_, maxBytes, atEnd); }
QByteArray ChildProcess::readError(qsizetype maxBytes, bool* atEnd) { return readPipe(errFd_, maxBytes, atEnd); }

void ChildProcess::drainPipes(QByteArray* out, QByteArray* err) {
    for (;;) {
        const QByteArray o = readOutput();
        const QByteArray e = readError();
        if (out) out->append(o);
        if (err) err->append(e);
        if (o.isEmpty() && e.isEmpty()) return;
    }
}

void ChildProcess::pump(int ms, QByteArray* out, QByteArray* err) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (exitNotifierFd() >= 0) fds[n++] = {exitNotifierFd(), POLLIN, 0};
    if (exitNotifierFd() < 0) ms = std::min(ms, 50);  // no exit notice: look again soon
    if (n > 0) {
        if (::poll(fds, n, ms) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    drainPipes(out, err);
    if (poll()) drainPipes(out, err);  // what it wrote just before it ended
}

std::size_t liveChildCount() {
    reapReleased();
    std::lock_guard lock(gChildrenMutex);
    return gChildren.size();
}

std::vector<qint64> liveChildPids() {
    reapReleased();
    std::lock_guard lock(gChildrenMutex);
    std::vector<qint64> pids;
    for (const auto& c : gChildren) pids.push_back(c->pid);
    return pids;
}

bool stopAllChildren(int graceMs) {
    std::vector<std::shared_ptr<ChildState>> children;
    {
        std::lock_guard lock(gChildrenMutex);
        children = gChildren;
    }
    for (const auto& c : children) signalChild(*c, SIGTERM);
    const auto deadline = deadlineIn(std::max(0, graceMs));
    bool all = true;
    for (const auto& c : children) {
        if (waitState(*c, deadline)) continue;
        signalChild(*c, SIGKILL);
        all = waitState(*c, deadlineIn(std::max(1000, graceMs))) && all;
    }
    return all;
}

// ---------------------------------------------------------------- child watch

ChildWatch::ChildWatch(ChildProcess* child, DataHandler onOutput, DataHandler onError, std::function<void()> onFinished)
    : child_(child), onOutput_(std::move(onOutput)), onError_(std::move(onError)), onFinished_(std::move(onFinished)),
      context_(new QObject) {
    outOpen_ = child_->outputFd() >= 0;
    errOpen_ = child_->errorFd() >= 0;
    QObject* ctx = context_;
    if (outOpen_) {
        auto* n = new QSocketNotifier(child_->outputFd(), QSocketNotifier::Read, ctx);
        n->setObjectName(QStringLiteral("out"));
        QObject::connect(n, &QSocketNotifier::activated, ctx, [this] { readPipe(false); });
    }
    if (errOpen_) {
        auto* n = new QSocketNotifier(child_->errorFd(), QSocketNotifier::Read, ctx);
        n->setObjectName(QStringLiteral("err"));
        QObject::connect(n, &QSocketNotifier::activated, ctx, [this] { readPipe(true); });
    }
    if (child_->exitNotifierFd() >= 0) {
        auto* n = new QSocketNotifier(child_->exitNotifierFd(), QSocketNotifier::Read, ctx);
        QObject::connect(n, &QSocketNotifier::activated, ctx, [this, n] {
            n->setEnabled(false);
            checkEnd();
        });
    } else {
        auto* t = new QTimer(ctx);
        QObject::connect(t, &QTimer::timeout, ctx, [this] { checkEnd(); });
        t->start(20);
    }
}

ChildWatch::~ChildWatch() {
    // Nothing fires after this; the objects go once control is back in the event loop.
    for (QObject* o : context_->children()) {
        if (auto* n = qobject_cast<QSocketNotifier*>(o)) n->setEnabled(false);
        if (auto* t = qobject_cast<QTimer*>(o)) t->stop();
        QObject::disconnect(o, nullptr, nullptr, nullptr);
    }
    context_->deleteLater();
}

void ChildWatch::readPipe(bool error) {
    bool atEnd = false;
    const QByteArray bytes = error ? child_->readError(ChildProcess::kReadChunkBytes, &atEnd)
                                   : child_->readOutput(ChildProcess::kReadChunkBytes, &atEnd);
    if (atEnd) {
        // A closed pipe stays readable: stop watching it.
        if (auto* n = context_->findChild<QSocketNotifier*>(error ? QStringLiteral("err") : QStringLiteral("out")))
            n->setEnabled(false);
        (error ? errOpen_ : outOpen_) = false;
    }
    if (!bytes.isEmpty()) {
        const DataHandler& h = error ? onError_ : onOutput_;
        if (h) h(bytes);  // may destroy this watch
    }
}

void ChildWatch::checkEnd() {
    if (ended_ || !child_->poll()) return;
    ended_ = true;
    if (auto* t = context_->findChild<QTimer*>()) t->stop();
    // Whatever the child wrote before it ended comes before the end.
    QByteArray out, err;
    child_->drainPipes(&out, &err);
    std::function<void()> finished = onFinished_;
    const std::weak_ptr<int> alive = alive_;
    if (!out.isEmpty() && onOutput_) onOutput_(out);
    if (alive.expired()) return;
    if (!err.isEmpty() && onError_) onError_(err);
    if (alive.expired()) return;
    if (finished) finished();
}

}  // namespace cx::transfer
