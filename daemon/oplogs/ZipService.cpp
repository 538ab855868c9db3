#include "daemon/oplogs/ZipService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

ZipError posixError(const QString& what, int err) {
    return ZipError{QStringLiteral("NSPOSIXErrorDomain"), err,
                    QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)))};
}

zip_fileinfo infoFor(const struct stat& st) {
    zip_fileinfo info{};
    struct tm t {};
    localtime_r(&st.st_mtime, &t);
    info.tmz_date.tm_sec = uInt(t.tm_sec);
    info.tmz_date.tm_min = uInt(t.tm_min);
    info.tmz_date.tm_hour = uInt(t.tm_hour);
    info.tmz_date.tm_mday = uInt(t.tm_mday);
    info.tmz_date.tm_mon = uInt(t.tm_mon);
    info.tmz_date.tm_year = uInt(t.tm_year + 1900);
    info.external_fa = uLong(st.st_mode & 0777) << 16;
    return info;
}

// Adds the folder open at dirFd under the entry prefix (ending in "/").
bool addFolder(zipFile zf, int dirFd, const QByteArray& prefix, const struct stat& dirStat, std::optional<ZipError>* error) {
    zip_fileinfo dinfo = infoFor(dirStat);
    if (zipOpenNewFileInZip64(zf, prefix.constData(), &dinfo, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) != ZIP_OK ||
        zipCloseFileInZip(zf) != ZIP_OK) {
        *error = ZipError{QStringLiteral("CreateZipErrorDomain"), 1, QStringLiteral("Cannot write the zip entry")};
        return false;
    }
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        *error = posixError(QStringLiteral("Cannot read a folder"), errno);
        return false;
    }
    std::vector<QByteArray> names;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                *error = posixError(QStringLiteral("Cannot open a folder"), errno);
                return false;
            }
            const bool ok = addFolder(zf, sub, prefix + name + '/', st, error);
            ::close(sub);
            if (!ok) return false;
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                *error = posixError(QStringLiteral("Cannot open a file"), errno);
                return false;
            }
            zip_fileinfo info = infoFor(st);
            const QByteArray entry = prefix + name;
            bool ok = zipOpenNewFileInZip64(zf, entry.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                            Z_DEFAULT_COMPRESSION, st.st_size >= 0xffffffffLL ? 1 : 0) == ZIP_OK;
            std::vector<char> buf(1 << 16);
            ssize_t n = 0;
            while (ok && (n = ::read(fd, buf.data(), buf.size())) > 0)
                ok = zipWriteInFileInZip(zf, buf.data(), unsigned(n)) == ZIP_OK;
            if (n < 0) ok = false;
            const int readErr = errno;
            ::close(fd);
            ok = (zipCloseFileInZip(zf) == ZIP_OK) && ok;
            if (!ok) {
                *error = n < 0 ? posixError(QStringLiteral("Cannot read a file"), readErr)
                               : ZipError{QStringLiteral("CreateZipErrorDomain"), 1,
                                          QStringLiteral("Cannot write the zip entry")};
                return false;
            }
        }
        // Links, sockets, devices and pipes are left out.
    }
    return true;
}

}  // namespace

std::optional<QString> ZipService::createZipFromURLtoDestinationURLerror(const QString& source,
                                                                        const QString& destination,
                                                                        std::optional<ZipError>* errorOut) {
    std::optional<ZipError> localError;
    std::optional<ZipError>* error = errorOut ? errorOut : &localError;
    error->reset();
    const QByteArray src = QFile::encodeName(source);
    const int dirFd = ::open(src.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (dirFd >= 0) ::close(dirFd);
        QString url = QUrl::fromLocalFile(source).toString();
        *error = ZipError{QStringLiteral("CreateZipErrorDomain"), 0, QStringLiteral("URL is not a directory: %1").arg(url)};
        return std::nullopt;
    }
    const QFileInfo dest(destination);
    const QString folderName = QFileInfo(QDir::cleanPath(source)).fileName();
    // Built beside the destination, then renamed over it.
    QByteArray tmp = QFile::encodeName(dest.absolutePath() + QStringLiteral("/.") + dest.fileName() + ".XXXXXX");
    const int tmpFd = ::mkstemp(tmp.data());
    if (tmpFd < 0) {
        ::close(dirFd);
        *error = posixError(QStringLiteral("Cannot create the archive"), errno);
        return std::nullopt;
    }
    ::close(tmpFd);
    zipFile zf = zipOpen64(tmp.constData(), APPEND_STATUS_CREATE);
    bool ok = zf != nullptr;
    if (!ok) *error = ZipError{QStringLiteral("CreateZipErrorDomain"), 1, QStringLiteral("Cannot write the archive")};
    if (ok) ok = addFolder(zf, dirFd, (folderName.isEmpty() ? QStringLiteral("folder") : folderName).toUtf8() + '/', st, error);
    if (zf && zipClose(zf, nullptr) != ZIP_OK && ok) {
        ok = false;
        *error = ZipError{QStringLiteral("CreateZipErrorDomain"), 1, QStringLiteral("Cannot write the archive")};
    }
    ::close(dirFd);
    if (ok && ::rename(tmp.constData(), QFile::encodeName(dest.absoluteFilePath()).constData()) != 0) {
        ok = false;
        *error = posixError(QStringLiteral("Cannot move the archive into place"), errno);
    }
    if (!ok) {
        ::unlink(tmp.constData());
        return std::nullopt;
    }
    return dest.absoluteFilePath();
}
