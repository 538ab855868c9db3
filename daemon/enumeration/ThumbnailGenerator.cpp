#include "daemon/enumeration/ThumbnailGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <sys/stat.h>

#include "common/platform/Plist.h"
#include "common/platform/FsIdentity.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, false); }

// Only the extension picks the reader (the maker never lets the content choose).
bool hasImageExtension(const QString& path) {
    static const QStringList known{"jpg", "jpeg", "jpe", "jfif", "png", "gif", "bmp", "dib", "rle", "tif", "tiff", "jp2", "psd", "tga"};
    return known.contains(QFileInfo(path).suffix().toLower());
}

// Written under a temporary name and renamed: the staging folder is scratch
// space, so no sync (each would wait for the disk).
bool saveFile(const QByteArray& bytes, const QString& path) {
    const QString part = path + QStringLiteral(".part");
    const QByteArray p = QFile::encodeName(part);
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= n;
    }
    const bool ok = ::close(fd) == 0 && left == 0 && ::rename(p.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) ::unlink(p.constData());
    return ok;
}

QString sizeArg(const char* key, QSizeF s) {
    return QStringLiteral("--%1=%2x%3").arg(QLatin1StringView(key)).arg(qRound(s.width())).arg(qRound(s.height()));
}

// Why a maker run gave nothing, from how it ended and the last line it wrote on standard error.
QString endReason(const cx::transfer::ChildProcess& child, bool timedOut, bool tooMuch, int wallMs, const QByteArray& err) {
    const QString said = QString::fromLocal8Bit(err.trimmed()).section(u'\n', -1).left(300);
    if (timedOut) return QStringLiteral("thumbnail maker stopped after %1 s").arg(wallMs / 1000.0);
    if (tooMuch) return QStringLiteral("thumbnail maker wrote more than it may; stopped");
    const int status = child.terminationStatus();
    if (child.crashed()) {
        const int sig = status - 128;
        if (sig == SIGXCPU || sig == SIGKILL) return QStringLiteral("thumbnail maker stopped by its CPU limit (signal %1)").arg(sig);
        return QStringLiteral("thumbnail maker crashed (signal %1%2)").arg(sig).arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    }
    return said.isEmpty() ? QStringLiteral("thumbnail maker failed (exit %1)").arg(status) : said;
}

}  // namespace

ThumbnailGenerator::ThumbnailGenerator() = default;

bool ThumbnailGenerator::isSupportedFileType(const QString& path) { return hasImageExtension(path); }

void ThumbnailGenerator::saveSourceFilesList(const QString& path) {
    if (!isSupportedFileType(path)) return;
    filesListArray_ << path;
    if (filesListArray_.size() >= kBatchSize) writeSourceFilesList();
}

void ThumbnailGenerator::writeSourceFilesList() {
    if (filesListArray_.isEmpty()) return;
    QVariantList list;
    for (const QString& p : filesListArray_) list << p;
    if (!cx::platform::Plist::writeFile(destinationFolder_ + QStringLiteral("/source.tvthmtxt"), list,
                                        cx::platform::PlistFormat::Xml, 0600))
        trace(QStringLiteral("Thumbnail source list not written in %1").arg(destinationFolder_));
    ++fileCounter_;
    filesListArray_.clear();
}

QString ThumbnailGenerator::createDestinationHeirarchy(const QString& imagePath) const {
    QString at = destinationFolder_;
    const QStringList parts = imagePath.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == u"." || parts[i] == u"..") return {};
        at += u'/' + parts[i];
        struct stat st {};
        const QByteArray p = QFile::encodeName(at);
        if (::lstat(p.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return {};
        } else if (::mkdir(p.constData(), 0700) != 0) {
            return {};
        }
    }
    return at + u'/';
}

QString ThumbnailGenerator::defaultMakerProgram() {
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                               : QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
    // Installed beside the daemon; in the build tree, test programs sit in tests/ beside bin/.
    const QString beside = dir + QStringLiteral("/CaldrixThumbnailMaker");
    const QString built = QDir::cleanPath(dir + QStringLiteral("/../bin/CaldrixThumbnailMaker"));
    return QFileInfo(beside).isExecutable() || !QFileInfo(built).isExecutable() ? beside : built;
}

// One maker child per image. The image is opened and decoded only there, as
// its owner and under the limits; the daemon reads the three JPEGs from the
// child's output and writes them into the staging folder.
ThumbnailGenerator::ImageResult ThumbnailGenerator::makeThumbnails(const QString& imagePath, const QString& outputBase) const {
    ImageResult r;
    if (!hasImageExtension(imagePath)) {
        r.why = QStringLiteral("not a supported image");
        return r;
    }
    QStringList args;
    if (!imageOwner_.isEmpty()) {
        const std::optional<cx::platform::FsIdentity> id = cx::platform::fsIdentityOf(imageOwner_);
        if (!id) {
            r.why = QStringLiteral("unknown user %1").arg(imageOwner_);
            return r;
        }
        QStringList groups;
        for (gid_t g : id->groups) groups << QString::number(g);
        args << QStringLiteral("--uid=%1").arg(id->uid) << QStringLiteral("--gid=%1").arg(id->gid)
             << QStringLiteral("--groups=%1").arg(groups.join(u','));
    } else if (::geteuid() == 0) {
        // No user named: the file's owner, never root's rights on a user's file.
        struct stat st {};
        if (::lstat(QFile::encodeName(imagePath).constData(), &st) != 0) {
            r.why = QStringLiteral("%1 cannot be opened: %2").arg(imagePath, QString::fromLocal8Bit(std::strerror(errno)));
            return r;
        }
        args << QStringLiteral("--uid=%1").arg(st.st_uid) << QStringLiteral("--gid=%1").arg(st.st_gid)
             << QStringLiteral("--groups=%1").arg(st.st_gid);
    }
    args << QStringLiteral("--cpu-seconds=%1").arg(limits_.cpuSeconds) << QStringLiteral("--memory-bytes=%1").arg(limits_.memoryBytes)
         << sizeArg("large", size1_) << sizeArg("small", size2_) << sizeArg("tiny", size3_) << imagePath;

    cx::transfer::ChildSpec makerRun;
    makerRun.program = makerProgram_.isEmpty() ? defaultMakerProgram() : makerProgram_;
    makerRun.arguments = args;
    makerRun.output = cx::transfer::ChildSpec::Stream::Pipe;
    makerRun.error = cx::transfer::ChildSpec::Stream::Pipe;
    makerRun.workingDirectory = QStringLiteral("/");
    cx::transfer::ChildProcess child;
    QString error;
    if (!child.start(makerRun, &error)) {
        r.why = QStringLiteral("thumbnail maker %1 cannot be started: %2").arg(makerRun.program, error);
        return r;
    }
    QByteArray out, err;
    bool timedOut = false, tooMuch = false;
    QElapsedTimer clock;
    clock.start();
    const qint64 maxOutput = 3 * (kMaxThumbnailBytes + 128);
    while (!child.poll()) {
        child.pump(100, &out, &err);
        if (err.size() > 64 * 1024) err = err.right(4096);
        if (out.size() > maxOutput) tooMuch = true;
        else if (clock.elapsed() > limits_.wallMs) timedOut = true;
        else continue;
        child.kill();
        child.waitForFinished(-1);
        break;
    }
    child.drainPipes(&out, &err);
    if (timedOut || tooMuch || child.crashed() || child.terminationStatus() != 0) {
        r.why = endReason(child, timedOut, tooMuch, limits_.wallMs, err);
        return r;
    }
    // "THUMB <suffix> <width> <height> <bytes>\n" and the bytes, three times.
    QStringList wanted{QStringLiteral("_THINT"), QStringLiteral("_THSML"), QStringLiteral("_THTIN")};
    qsizetype at = 0;
    while (at < out.size()) {
        const qsizetype eol = out.indexOf('\n', at);
        const QList<QByteArray> f = eol < 0 ? QList<QByteArray>() : out.mid(at, eol - at).split(' ');
        bool ok = f.size() == 5 && f[0] == "THUMB";
        const QString suffix = ok ? QString::fromLatin1(f[1]) : QString();
        const qint64 bytes = ok ? f[4].toLongLong(&ok) : 0;
        if (!ok || !wanted.contains(suffix) || bytes < 4 || bytes > kMaxThumbnailBytes || eol + 1 + bytes > out.size()) {
            r.why = QStringLiteral("thumbnail maker's output cannot be read");
            break;
        }
        const QByteArray jpeg = out.mid(eol + 1, bytes);
        at = eol + 1 + bytes;
        if (uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8) {
            r.why = QStringLiteral("thumbnail maker's output is no JPEG");
            break;
        }
        wanted.removeOne(suffix);
        if (saveFile(jpeg, outputBase + suffix)) ++r.thumbnails;
        else r.why = QStringLiteral("thumbnail files could not be written");
    }
    r.ok = r.thumbnails == 3;
    if (!r.ok && r.why.isEmpty()) r.why = QStringLiteral("thumbnail maker gave %1 of 3 thumbnails").arg(r.thumbnails);
    if (!r.ok)
        for (const char* k : {"_THINT", "_THSML", "_THTIN"}) QFile::remove(outputBase + QLatin1StringView(k));
    return r;
}

namespace {
bool existsNoFollow(const QString& p) {
    struct stat st {};
    return ::lstat(QFile::encodeName(p).constData(), &st) == 0;
}
}  // namespace

bool ThumbnailGenerator::regenarateThumbnailSetWith(const QList<std::pair<QString, QString>>& renames) {
    QStringList lists;
    QDirIterator it(destinationFolder_, {QStringLiteral("*.tvthmtxt")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) lists << it.next();
    lists.sort();
    for (const QString& listPath : lists) {
        if (renames.isEmpty()) return false;
        bool ok = false;
        const QVariantList listed = cx::platform::Plist::readFile(listPath, &ok).toList();
        if (!ok) return false;
        QStringList fresh;
        for (const QVariant& v : listed) {
            const QString image = QDir::cleanPath(v.toString());
            QString found;
            if (existsNoFollow(image)) {
                found = image;
            } else {
                for (const auto& [from, to] : renames) {
                    const QString o = QDir::cleanPath(from);
                    // Whole components only: "/A" maps "/A/x.jpg", never "/AB/x.jpg".
                    if (image != o && !image.startsWith(o.endsWith(u'/') ? o : o + u'/')) continue;
                    const QString mapped = QDir::cleanPath(QDir::cleanPath(to) + image.mid(o.size()));
                    if (existsNoFollow(mapped)) {
                        found = mapped;
                        break;
                    }
                }
            }
            if (found.isEmpty()) {
                trace(QStringLiteral("Thumbnail source list %1 not repaired: %2 is gone").arg(listPath, image));
                return false;
            }
            if (!fresh.contains(found)) fresh << found;
        }
        if (fresh.isEmpty()) continue;
        QVariantList out;
        for (const QString& p : fresh) out << p;
        if (!cx::platform::Plist::writeFile(listPath, out, cx::platform::PlistFormat::Xml, 0600)) return false;
    }
    return true;
}

void ThumbnailGenerator::start() {
    problems_.clear();
    made_ = 0;
    stoppedEarly_ = false;
    if (delegate_) delegate_->didThumbnailGeneratorStarted(this);
    const QString listPath = destinationFolder_ + QStringLiteral("/source.tvthmtxt");
    bool ok = false;
    const QVariantList list = cx::platform::Plist::readFile(listPath, &ok).toList();
    bool failed = false;
    for (const QVariant& v : list) {
        const QString image = v.toString();
        if (image.isEmpty()) continue;
        if (stopCheck_ && stopCheck_()) {
            trace(QStringLiteral("Thumbnail generation in %1 stopped: the daemon is stopping").arg(destinationFolder_));
            stoppedEarly_ = failed = true;
            break;
        }
        struct stat st {};
        if (::lstat(QFile::encodeName(image).constData(), &st) != 0 && errno == ENOENT) {
            // An image gone since the backup ends the list (the folder is dropped).
            trace(QStringLiteral("Thumbnail image %1 no longer exists; batch dropped").arg(image));
            failed = true;
            break;
        }
        const QString folder = createDestinationHeirarchy(image);
        if (folder.isEmpty()) {
            problems_ << QStringLiteral("%1: no thumbnail folder").arg(image);
            continue;
        }
        const ImageResult res = makeThumbnails(image, folder + QFileInfo(image).fileName());
        made_ += res.thumbnails;
        if (!res.ok) {
            problems_ << QStringLiteral("%1: %2").arg(image, res.why);
            trace(QStringLiteral("No thumbnail for %1: %2").arg(image, res.why));
        }
    }
    QFile::remove(listPath);
    if (!delegate_) return;
    if (failed) delegate_->didThumbnailGenerationFailed(this);
    else delegate_->didThumbnailGeneratorFinished(this);
}
