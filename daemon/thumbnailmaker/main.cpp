// The thumbnail maker: decodes one image and writes its three JPEG thumbnails
// to standard output. The daemon starts it for every image, so an image that
// crashes or exhausts a decoder takes this process down, never the daemon.
//
//   CaldrixThumbnailMaker [--uid=N --gid=N [--groups=a,b,...]] [--cpu-seconds=N]
//                         [--memory-bytes=N] [--large=WxH] [--small=WxH]
//                         [--tiny=WxH] <image>
//
// Limits and identity come first: the core-dump, CPU and address-space limits
// are set, then the process becomes the given user for good (groups, gid,
// uid, no new privileges), and only then is the image opened, without
// following a link. Output, per kind: "THUMB <suffix> <width> <height> <bytes>\n"
// and the JPEG bytes. On failure: a line on standard error and exit code
// 3 (usage), 4 (identity), 5 (open), 6 (decode), 7 (output).
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QSize>
#include <QThreadPool>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kMaxImageBytes = 128LL * 1024 * 1024;
constexpr qint64 kMaxImagePixels = 100LL * 1000 * 1000;

[[noreturn]] void fail(int code, const QString& why) {
    std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(code);
}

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

bool parseNumber(const char* s, unsigned long long* out) {
    if (!*s) return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(s, &end, 10);
    return errno == 0 && *end == '\0' && *s != '-';
}

bool parseSize(const char* s, QSize* out) {
    const QList<QByteArray> p = QByteArray(s).split('x');
    if (p.size() != 2) return false;
    bool a = false, b = false;
    const int w = p[0].toInt(&a), h = p[1].toInt(&b);
    if (!a || !b || w < 1 || h < 1 || w > 10000 || h > 10000) return false;
    *out = QSize(w, h);
    return true;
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

QSize fitted(QSize image, QSize box) {
    if (image.width() <= box.width() && image.height() <= box.height()) return image;
    return image.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// JPEG has no transparency: lay the image on white rather than black.
QImage flattened(const QImage& img) {
    if (!img.hasAlphaChannel()) return img.convertToFormat(QImage::Format_RGB32);
    QImage out(img.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    const QImage a = img.convertToFormat(QImage::Format_ARGB32);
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

// Small and tiny: the centre square first when the image is not square and
// its shorter side reaches the box; then fitted, never enlarged.
QImage squareThumbnail(const QImage& decoded, QSize original, QSize box) {
    const int m = qMin(original.width(), original.height());
    if (original.width() != original.height() && box.width() <= m) {
        const int side = qMin(decoded.width(), decoded.height());
        const QImage sq = decoded.copy((decoded.width() - side) / 2, (decoded.height() - side) / 2, side, side);
        return sq.scaled(fitted(sq.size(), box), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QSize target = fitted(decoded.size(), box);
    return target == decoded.size() ? decoded : decoded.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void setLimit(int resource, rlim_t value, const char* what) {
    rlimit r{value, value};
    if (resource == RLIMIT_CPU) r.rlim_max = value + 1;  // SIGXCPU first, SIGKILL a second later
    if (::setrlimit(resource, &r) != 0) fail(3, QStringLiteral("cannot set the %1 limit: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno))));
}

// For good: the saved ids change too, so nothing can turn back to root.
void becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (::geteuid() != 0) {
        // Not root: already that user, or no way to become one.
        if (::getuid() != uid || ::geteuid() != uid) fail(4, QStringLiteral("cannot become uid %1 without root").arg(uid));
        return;
    }
    if (::setgroups(groups.size(), groups.data()) != 0)
        fail(4, QStringLiteral("cannot set the groups: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        fail(4, QStringLiteral("cannot become uid %1: %2").arg(uid).arg(QString::fromLocal8Bit(std::strerror(errno))));
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) fail(4, QStringLiteral("uid %1 not taken on").arg(uid));
}

bool writeAll(const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Decodes the image and answers the output: three records. Ends the process on failure.
QByteArray makeThumbnails(const char* image, QSize large, QSize small, QSize tiny) {
    const QString path = QFile::decodeName(image);
    const QByteArray format = readerFor(path);
    if (format.isEmpty()) fail(6, QStringLiteral("not a supported image"));
    const int fd = ::open(image, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        fail(5, err == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                             : QStringLiteral("%1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes)
        fail(5, QStringLiteral("%1 is not a regular file of at most %2 bytes").arg(path).arg(kMaxImageBytes));
    ::fcntl(fd, F_SETFL, O_RDONLY);  // blocking reads from here on
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) fail(5, QStringLiteral("image cannot be read"));
    if (format == "jpeg" && !jpegLooksWhole(file)) fail(6, QStringLiteral("not a whole JPEG image"));

    QImageReader reader(&file, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (!original.isValid() || original.isEmpty()) fail(6, QStringLiteral("no readable image (%1)").arg(reader.errorString()));
    if (qint64(original.width()) * original.height() > kMaxImagePixels)
        fail(6, QStringLiteral("image of %1x%2 pixels is too large").arg(original.width()).arg(original.height()));
    // One decode at the large size (JPEG scales while it decodes); the small
    // and tiny kinds are cut from it.
    const QSize largeSize = fitted(original, large);
    if (largeSize != original) reader.setScaledSize(largeSize);
    QImage decoded = reader.read();
    if (decoded.isNull()) fail(6, QStringLiteral("image cannot be decoded (%1)").arg(reader.errorString()));
    // A photo stored turned (its orientation tag) comes out turned back.
    QSize shown = original;
    if (decoded.width() != decoded.height() && (decoded.width() > decoded.height()) != (largeSize.width() > largeSize.height()))
        shown.transpose();
    if (decoded.width() > large.width() || decoded.height() > large.height())
        decoded = decoded.scaled(fitted(decoded.size(), large), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage flat = flattened(decoded);
    if (flat.isNull()) fail(6, QStringLiteral("image cannot be converted"));

    struct Kind {
        const char* suffix;
        QSize box;
        int quality;
        bool square;
    };
    const Kind kinds[] = {{"_THINT", large, 62, false}, {"_THSML", small, 62, true}, {"_THTIN", tiny, 80, true}};
    QByteArray out;
    for (const Kind& k : kinds) {
        const QImage t = k.square ? squareThumbnail(flat, shown, k.box) : flat;
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (t.isNull() || !t.save(&buffer, "JPEG", k.quality)) fail(7, QStringLiteral("thumbnail %1 cannot be encoded").arg(k.suffix));
        out += QByteArray("THUMB ") + k.suffix + ' ' + QByteArray::number(t.width()) + ' ' + QByteArray::number(t.height()) +
               ' ' + QByteArray::number(jpeg.size()) + '\n';
        out += jpeg;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long uid = 0, gid = 0, cpu = 30, memory = 1ULL << 30;
    bool haveUid = false, haveGid = false;
    std::vector<gid_t> groups;
    QSize large(1280, 960), small(135, 135), tiny(40, 40);
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        auto value = [&](const char* key) -> const char* {
            return a.startsWith(key) ? argv[i] + std::strlen(key) : nullptr;
        };
        bool ok = true;
        if (const char* v = value("--uid=")) ok = haveUid = parseNumber(v, &uid);
        else if (const char* v = value("--gid=")) ok = haveGid = parseNumber(v, &gid);
        else if (const char* v = value("--groups=")) {
            for (const QByteArray& g : QByteArray(v).split(',')) {
                unsigned long long n = 0;
                if (g.isEmpty()) continue;
                if (!(ok = parseNumber(g.constData(), &n))) break;
                groups.push_back(gid_t(n));
            }
        } else if (const char* v = value("--cpu-seconds=")) ok = parseNumber(v, &cpu) && cpu > 0;
        // Below this Qt itself cannot start the one thread the work runs on.
        else if (const char* v = value("--memory-bytes=")) ok = parseNumber(v, &memory) && memory >= (128ULL << 20);
        else if (const char* v = value("--large=")) ok = parseSize(v, &large);
        else if (const char* v = value("--small=")) ok = parseSize(v, &small);
        else if (const char* v = value("--tiny=")) ok = parseSize(v, &tiny);
        else if (!a.startsWith("--") && !image) image = argv[i];
        else ok = false;
        if (!ok) fail(3, QStringLiteral("bad argument %1").arg(QString::fromLocal8Bit(a)));
    }
    if (!image || haveUid != haveGid) fail(3, QStringLiteral("usage: CaldrixThumbnailMaker [--uid=N --gid=N] <image>"));

    setLimit(RLIMIT_CORE, 0, "core");
    setLimit(RLIMIT_CPU, rlim_t(cpu), "CPU");
    setLimit(RLIMIT_AS, rlim_t(memory), "memory");
    if (haveUid) becomeUser(uid_t(uid), gid_t(gid), groups);

    // Image plugins are found through the application object.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    // Qt scales big pictures on its global pool's threads unless the caller
    // is one of them; near the memory limit such threads may never start and
    // the scaling would wait for them for ever. All the work runs on one pool
    // thread, started now while little memory is in use.
    // One malloc arena: each thread's own arena would reserve 64 MiB of the
    // address space the limit counts.
    ::mallopt(M_ARENA_MAX, 1);
    QThreadPool::globalInstance()->setStackSize(4 << 20);
    QByteArray out;
    const bool started = QThreadPool::globalInstance()->tryStart([&] { out = makeThumbnails(image, large, small, tiny); });
    if (!started) fail(6, QStringLiteral("no thread for the work"));
    QThreadPool::globalInstance()->waitForDone();
    if (!writeAll(out.constData(), out.size())) fail(7, QStringLiteral("thumbnails cannot be written out"));
    return 0;
}
