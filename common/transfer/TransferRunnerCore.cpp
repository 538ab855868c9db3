#include "common/transfer/TransferRunnerCore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"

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

QString Utf8LineDecoder::feed(const char* data, qsizetype size) {
    if (size <= 0) return QString("");
    const void* nl = memrchr(data, '\n', static_cast<size_t>(size));
    if (!nl) {
        pending_.append(data, size);
        return QString("");
    }
    const qsizetype upto = static_cast<const char*>(nl) - data + 1;
    QByteArray block;
    const char* p = data;
    qsizetype n = upto;
    if (!pending_.isEmpty()) {
        block = pending_;
        block.append(data, upto);
        p = block.constData();
        n = block.size();
        pending_.clear();
    }
    pending_.append(data + upto, size - upto);
    // Fast path: the whole block is valid UTF-8.
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(QByteArrayView(p, n));
    if (!d.hasError()) return s;
    QString out;
    out.reserve(n);
    qsizetype start = 0;
    while (start < n) {
        const char* e = static_cast<const char*>(memchr(p + start, '\n', static_cast<size_t>(n - start)));
        const qsizetype end = e - p;  // there is always one: the block ends with "\n"
        out += decodeLine(p + start, end - start + 1);
        start = end + 1;
    }
    return out;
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

}  // namespace cx::transfer
