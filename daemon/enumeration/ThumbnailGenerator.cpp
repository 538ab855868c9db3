#include "daemon/enumeration/ThumbnailGenerator.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <sys/stat.h>

#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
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

// A JPEG cut short still decodes (grey below the cut): ask for its end marker.
bool jpegLooksWhole(const QByteArray& b) {
    qsizetype end = b.size();
    while (end > 2 && (b[end - 1] == '\0' || b[end - 1] == '\n' || b[end - 1] == '\r')) --end;
    return end >= 4 && static_cast<uchar>(b[0]) == 0xFF && static_cast<uchar>(b[1]) == 0xD8 &&
           static_cast<uchar>(b[end - 2]) == 0xFF && static_cast<uchar>(b[end - 1]) == 0xD9;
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

bool saveJpeg(const QImage& img, const QString& path, int quality) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (!img.save(&f, "JPEG", quality)) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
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

ThumbnailGenerator::ImageResult ThumbnailGenerator::makeThumbnails(const QString& imagePath,
                                                                   const QString& outputBase) const {
    ImageResult r;
    const QByteArray format = readerFor(imagePath);
    if (format.isEmpty()) {
        r.why = QStringLiteral("not a supported image");
        return r;
    }
    const auto read = cx::platform::readUserFile(imagePath, imageOwner_, kMaxImageBytes);
    if (!read.ok) {
        r.why = read.why;
        return r;
    }
    if (format == "jpeg" && !jpegLooksWhole(read.bytes)) {
        r.why = QStringLiteral("not a whole JPEG image");
        return r;
    }
    QByteArray bytes = read.bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, format);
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
    const QImage decoded = reader.read();
    if (decoded.isNull()) {
        r.why = QStringLiteral("image cannot be decoded (%1)").arg(reader.errorString());
        return r;
    }
    const QImage flat = flattened(decoded);
    struct Kind {
        const char* suffix;
        QSizeF box;
        int quality;
        bool square;
    };
    const Kind kinds[] = {{"_THINT", size1_, 62, false}, {"_THSML", size2_, 62, true}, {"_THTIN", size3_, 80, true}};
    for (const Kind& k : kinds) {
        const QImage t = k.square ? squareThumbnail(flat, original, k.box) : flat;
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
