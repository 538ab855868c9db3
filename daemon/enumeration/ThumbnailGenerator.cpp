#include "daemon/enumeration/ThumbnailGenerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QThread>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <sys/stat.h>

#include "common/platform/Plist.h"
#include "common/platform/FsIdentity.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, false); }

// The reader the extension names; the content never chooses another one.
QByteArray readerFor(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == u"jpg" || ext == u"jpeg" || ext == u"jpe" || ext == u"jfif") return "jpeg";
    if (ext == u"png") return "png";
    if (ext == u"gif") return "gif";
    if (ext == u"bmp" || ext == u"dib" || ext == u"rle") return "bmp";
    if (ext == u"tif" || ext == u"tiff") return "tiff";
    if (ext == u"jp2") return "jp2";
    if (ext == u"psd") return "psd";
    if (ext == u"tga") return "tga";
    return {};
}

// A JPEG cut short still decodes (grey below the cut): ask for its start and end markers.
bool jpegLooksWhole(QFile& f) {
    const qint64 size = f.size();
    if (size < 4) return false;
    char head[2], tail[64];
    const qint64 tailLen = qMin<qint64>(sizeof tail, size - 2);
    if (f.read(head, 2) != 2 || !f.seek(size - tailLen) || f.read(tail, tailLen) != tailLen || !f.seek(0)) return false;
    qint64 end = tailLen;
    while (end > 2 && (tail[end - 1] == '\0' || tail[end - 1] == '\n' || tail[end - 1] == '\r')) --end;
    return uchar(head[0]) == 0xFF && uchar(head[1]) == 0xD8 && uchar(tail[end - 2]) == 0xFF && uchar(tail[end - 1]) == 0xD9;
}

// The image opened with its owner's rights (never root's): not through a
// link, not blocking, a regular file of bounded size. -1 with the reason.
int openImage(const QString& path, const QString& owner, QString* why) {
    std::optional<cx::platform::FsIdentity> id;
    if (!owner.isEmpty()) {
        id = cx::platform::fsIdentityOf(owner);
        if (!id) {
            *why = QStringLiteral("unknown user %1").arg(owner);
            return -1;
        }
    }
    int fd = -1, err = 0;
    {
        cx::platform::ScopedThreadFsIdentity as(id ? &*id : nullptr);
        if (as.failed()) {
            *why = QStringLiteral("cannot act as %1").arg(owner);
            return -1;
        }
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        err = errno;
    }
    if (fd < 0) {
        *why = err == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                            : QStringLiteral("%1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ThumbnailGenerator::kMaxImageBytes) {
        *why = QStringLiteral("%1 is not a regular file of at most %2 bytes").arg(path).arg(ThumbnailGenerator::kMaxImageBytes);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);  // blocking reads from here on
    return fd;
}

QSize fitted(QSize image, QSizeF box) {
    if (image.width() <= box.width() && image.height() <= box.height()) return image;
    QSize s = image.scaled(box.toSize(), Qt::KeepAspectRatio);
    return s.expandedTo(QSize(1, 1));
}

// JPEG has no transparency: lay the image on white rather than black.
QImage flattened(const QImage& img) {
    if (!img.hasAlphaChannel()) return img.convertToFormat(QImage::Format_RGB32);
    QImage a = img.convertToFormat(QImage::Format_ARGB32);
    QImage out(a.size(), QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* src = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int al = qAlpha(src[x]);
            auto mix = [al](int c) { return (c * al + 255 * (255 - al)) / 255; };
            dst[x] = qRgb(mix(qRed(src[x])), mix(qGreen(src[x])), mix(qBlue(src[x])));
        }
    }
    return out;
}

// Written under a temporary name and renamed: the staging folder is scratch
// space, so no sync (each would wait for the disk).
bool saveJpeg(const QImage& img, const QString& path, int quality) {
    const QString part = path + QStringLiteral(".part");
    QFile f(part);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool ok = img.save(&f, "JPEG", quality);
    f.close();
    if (ok && f.error() == QFileDevice::NoError && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    QFile::remove(part);
    return false;
}

// Small and tiny: the centre square first when the image is not square and
// its shorter side reaches the box; then fitted, never enlarged.
QImage squareThumbnail(const QImage& decoded, QSize original, QSizeF box) {
    const int m = qMin(original.width(), original.height());
    if (original.width() != original.height() && box.width() <= m) {
        const int side = qMin(decoded.width(), decoded.height());
        const QImage sq = decoded.copy((decoded.width() - side) / 2, (decoded.height() - side) / 2, side, side);
        return sq.scaled(fitted(sq.size(), box), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QSize target = fitted(decoded.size(), box);
    return target == decoded.size() ? decoded : decoded.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

ThumbnailGenerator::ThumbnailGenerator() = default;

bool ThumbnailGenerator::isSupportedFileType(const QString& path) { return !readerFor(path).isEmpty(); }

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

// Qt converts and scales a large image on its global pool's threads unless the
// caller is one of them. Thumbnails are background work: each image is made on
// one pool thread, so it takes one core, and all of its work stays on a thread
// the sanitizer build can follow.
ThumbnailGenerator::ImageResult ThumbnailGenerator::makeThumbnails(const QString& imagePath,
                                                                   const QString& outputBase) const {
    QThreadPool* pool = QThreadPool::globalInstance();
    if (pool->contains(QThread::currentThread())) return makeThumbnailsHere(imagePath, outputBase);
    std::mutex m;
    std::condition_variable cv;
    std::optional<ImageResult> result;
    pool->start([&] {
        ImageResult r = makeThumbnailsHere(imagePath, outputBase);
        std::lock_guard<std::mutex> g(m);
        result = std::move(r);
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
}

ThumbnailGenerator::ImageResult ThumbnailGenerator::makeThumbnailsHere(const QString& imagePath,
                                                                   const QString& outputBase) const {
    ImageResult r;
    const QByteArray format = readerFor(imagePath);
    if (format.isEmpty()) {
        r.why = QStringLiteral("not a supported image");
        return r;
    }
    QString why;
    const int fd = openImage(imagePath, imageOwner_, &why);
    if (fd < 0) {
        r.why = why;
        return r;
    }
    // The reader reads from the descriptor opened with the owner's rights.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        r.why = QStringLiteral("image cannot be read");
        return r;
    }
    if (format == "jpeg" && !jpegLooksWhole(file)) {
        r.why = QStringLiteral("not a whole JPEG image");
        return r;
    }
    QImageReader reader(&file, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (!original.isValid() || original.isEmpty()) {
        r.why = QStringLiteral("no readable image (%1)").arg(reader.errorString());
        return r;
    }
    if (qint64(original.width()) * original.height() > kMaxImagePixels) {
        r.why = QStringLiteral("image of %1x%2 pixels is too large").arg(original.width()).arg(original.height());
        return r;
    }
    // One decode at the large size (JPEG scales while it decodes); the small
    // and tiny kinds are cut from it.
    const QSize large = fitted(original, size1_);
    if (large != original) reader.setScaledSize(large);
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        r.why = QStringLiteral("image cannot be decoded (%1)").arg(reader.errorString());
        return r;
    }
    // A photo stored turned (its orientation tag) comes out turned back.
    QSize shown = original;
    if (decoded.width() != decoded.height() && (decoded.width() > decoded.height()) != (large.width() > large.height()))
        shown.transpose();
    if (decoded.width() > size1_.width() || decoded.height() > size1_.height())
        decoded = decoded.scaled(fitted(decoded.size(), size1_), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage flat = flattened(decoded);
    struct Kind {
        const char* suffix;
        QSizeF box;
        int quality;
        bool square;
    };
    const Kind kinds[] = {{"_THINT", size1_, 62, false}, {"_THSML", size2_, 62, true}, {"_THTIN", size3_, 80, true}};
    for (const Kind& k : kinds) {
        const QImage t = k.square ? squareThumbnail(flat, shown, k.box) : flat;
        if (saveJpeg(t, outputBase + QLatin1StringView(k.suffix), k.quality)) ++r.thumbnails;
    }
    r.ok = r.thumbnails == 3;
    if (!r.ok) r.why = QStringLiteral("thumbnail files could not be written");
    return r;
}

void ThumbnailGenerator::start() {
    problems_.clear();
    made_ = 0;
    if (delegate_) delegate_->didThumbnailGeneratorStarted(this);
    const QString listPath = destinationFolder_ + QStringLiteral("/source.tvthmtxt");
    bool ok = false;
    const QVariantList list = cx::platform::Plist::readFile(listPath, &ok).toList();
    bool failed = false;
    for (const QVariant& v : list) {
        const QString image = v.toString();
        if (image.isEmpty()) continue;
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
