#include "common/ActivityLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <cerrno>
#include <cstring>

#include "common/platform/NoFollowFs.h"

namespace cx::activitylog {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

QString errnoText(const QString& what) { return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)); }

bool readAllFd(int fd, QByteArray* out) {
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, n);
    }
}

bool writeAllFd(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// The day file's folder and name; the folder opened without following links.
struct Place {
    Fd dir;
    QByteArray name;
    QString error;
};

bool openPlace(const QString& path, bool create, int folderMode, Place* place) {
    const QFileInfo info(path);
    const QString folder = info.path();
    place->name = info.fileName().toUtf8();
    if (!QFileInfo(path).isAbsolute() || place->name.isEmpty() || place->name == "." || place->name == "..") {
        place->error = QStringLiteral("Not an absolute day-file path: %1").arg(path);
        return false;
    }
    place->dir.reset(create ? openFolderCreating(folder, folderMode) : cx::platform::openFolderNoFollow(folder));
    if (!place->dir.valid()) {
        place->error = errnoText(QStringLiteral("Day-file folder %1 refused").arg(folder));
        return false;
    }
    return true;
}

// Opens "<name>.lock" in the folder and takes the lock.
bool lockPlace(const Place& place, int lockKind, int mode, Fd* lock, QString* error) {
    const QByteArray lockName = place.name + ".lock";
    int fd;
    do {
        fd = ::openat(place.dir.get(), lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    lock->reset(fd);
    struct stat st {};
    if (!lock->valid() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = errnoText(QStringLiteral("Lock file %1 refused").arg(QString::fromUtf8(lockName)));
        lock->reset();
        return false;
    }
    while (::flock(fd, lockKind) != 0) {
        if (errno == EINTR) continue;
        *error = errnoText(QStringLiteral("Lock of %1 failed").arg(QString::fromUtf8(lockName)));
        return false;
    }
    return true;
}

enum class ReadState { Missing, Read, Refused };

ReadState readPlace(const Place& place, QByteArray* bytes, QString* error) {
    Fd fd(::openat(place.dir.get(), place.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return ReadState::Missing;
        *error = errnoText(QStringLiteral("Day file %1 refused").arg(QString::fromUtf8(place.name)));
        return ReadState::Refused;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("Day file %1 is not a regular file").arg(QString::fromUtf8(place.name));
        return ReadState::Refused;
    }
    if (!readAllFd(fd.get(), bytes)) {
        *error = errnoText(QStringLiteral("Day file %1 unreadable").arg(QString::fromUtf8(place.name)));
        return ReadState::Refused;
    }
    return ReadState::Read;
}

bool replacePlace(const Place& place, const QByteArray& bytes, int mode, QString* error) {
    QByteArray tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = "." + place.name + ".tmp-" + QByteArray::number(::getpid()) + "-" +
              QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::openat(place.dir.get(), tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = errnoText(QStringLiteral("Temporary day file not created"));
        return false;
    }
    Fd guard(fd);
    // The creation mode is masked by the umask; the day file gets exactly `mode`.
    const bool ok = ::fchmod(fd, mode_t(mode)) == 0 && writeAllFd(fd, bytes) && ::fsync(fd) == 0;
    if (!ok || ::renameat(place.dir.get(), tmp.constData(), place.dir.get(), place.name.constData()) != 0) {
        *error = errnoText(QStringLiteral("Day file %1 not replaced").arg(QString::fromUtf8(place.name)));
        ::unlinkat(place.dir.get(), tmp.constData(), 0);
        return false;
    }
    ::fsync(place.dir.get());
    return true;
}

// Keeps a day file that is not XML beside the new one.
bool moveAside(const Place& place, QString* movedName, QString* error) {
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1();
    for (int i = 0; i < 100; ++i) {
        QByteArray aside = place.name + ".corrupt-" + stamp;
        if (i) aside += "-" + QByteArray::number(i);
        struct stat st {};
        if (::fstatat(place.dir.get(), aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (::renameat(place.dir.get(), place.name.constData(), place.dir.get(), aside.constData()) == 0) {
            *movedName = QString::fromUtf8(aside);
            return true;
        }
        break;
    }
    *error = errnoText(QStringLiteral("Day file %1 could not be moved aside").arg(QString::fromUtf8(place.name)));
    return false;
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

QString Record::value(const QString& name) const {
    for (const Field& f : fields)
        if (f.name == name) return f.value;
    return {};
}

bool Record::has(const QString& name) const {
    for (const Field& f : fields)
        if (f.name == name) return true;
    return false;
}

void Record::append(const QString& name, const QString& value, bool cdata) { fields.append(Field{name, value, cdata}); }

QString dayFileName(const QDate& day, DayKind kind) {
    const QString base = day.toString(QStringLiteral("MM-dd-yyyy"));
    switch (kind) {
    case DayKind::ContinuousProtection:
        return base + QStringLiteral("_cdp.xml");
    case DayKind::Sync:
        return base + QStringLiteral("_sync.xml");
    case DayKind::Operations:
        break;
    }
    return base + QStringLiteral(".xml");
}

QString withoutInvalidXmlChars(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t cp = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (isXmlChar(cp)) out.append(c).append(text.at(i + 1));
            ++i;
            continue;
        }
        if (c.isSurrogate()) continue;  // unpaired half
        if (isXmlChar(c.unicode())) out.append(c);
    }
    return out;
}

QString escapeText(const QString& text) {
    const QString clean = withoutInvalidXmlChars(text);
    QString out;
    out.reserve(clean.size() + 16);
    for (const QChar c : clean) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '\r': out += QLatin1String("&#13;"); break;  // a bare CR would be read back as LF
        default: out += c;
        }
    }
    return out;
}

QString cdataSection(const QString& text) {
    QString clean = withoutInvalidXmlChars(text);
    clean.replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"));
    return QLatin1String("<![CDATA[") + clean + QLatin1String("]]>");
}

std::optional<QList<Record>> parseDocument(const QByteArray& xml) {
    QXmlStreamReader r(xml);
    QList<Record> records;
    bool sawRoot = false;
    int depth = 0;  // 1 root, 2 record, 3 field, deeper: text of the field only
    Record current;
    Field field;
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::DTD:
            return std::nullopt;  // day files never carry one; entities stay unexpanded
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1) {
                if (r.name() != QLatin1String("records")) return std::nullopt;
                sawRoot = true;
            } else if (depth == 2) {
                current = Record{};
            } else if (depth == 3) {
                field = Field{r.name().toString(), QString(), false};
            }
            break;
        case QXmlStreamReader::Characters:
            if (depth >= 3) {
                if (r.isCDATA()) field.cdata = true;
                field.value += r.text();
            }
            break;
        case QXmlStreamReader::EndElement:
            if (depth == 3) current.fields.append(field);
            if (depth == 2 && r.name() == QLatin1String("record")) records.append(current);
            --depth;
            break;
        default:
            break;
        }
    }
    if (r.hasError() || !sawRoot) return std::nullopt;
    return records;
}

QString serializeRecord(const Record& record, int depth) {
    const QString indent(depth, QLatin1Char('\t'));
    QString out = indent + QLatin1String("<record>\n");
    for (const Field& f : record.fields) {
        const QString name = withoutInvalidXmlChars(f.name);
        out += indent + QLatin1Char('\t') + QLatin1Char('<') + name + QLatin1Char('>');
        out += f.cdata ? cdataSection(f.value) : escapeText(f.value);
        out += QLatin1String("</") + name + QLatin1String(">\n");
    }
    out += indent + QLatin1String("</record>\n");
    return out;
}

QByteArray serializeDocument(const QList<Record>& records) {
    QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    if (records.isEmpty()) {
        out += QLatin1String("<records/>\n");
        return out.toUtf8();
    }
    out += QLatin1String("<records>\n");
    for (const Record& r : records) out += serializeRecord(r, 1);
    out += QLatin1String("</records>\n");
    return out.toUtf8();
}

int openFolderCreating(const QString& path, int mode) {
    if (!path.startsWith(QLatin1Char('/'))) {
        errno = EINVAL;
        return -1;
    }
    Fd dir(::open("/", kFolderFlags));
    if (!dir.valid()) return -1;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) {
            errno = EINVAL;
            return -1;
        }
        const QByteArray name = part.toUtf8();
        int next = ::openat(dir.get(), name.constData(), kFolderFlags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.constData(), mode_t(mode)) != 0 && errno != EEXIST) return -1;
            next = ::openat(dir.get(), name.constData(), kFolderFlags);
        }
        if (next < 0) return -1;
        dir.reset(next);
    }
    return dir.release();
}

UpdateResult updateDayFile(const QString& path, const Change& change, const WriteOptions& options) {
    UpdateResult result;
    Place place;
    if (!openPlace(path, options.createFolder, options.folderMode, &place)) {
        result.error = place.error;
        return result;
    }
    Fd lock;
    if (!lockPlace(place, LOCK_EX, options.fileMode, &lock, &result.error)) return result;
    QByteArray bytes;
    const ReadState state = readPlace(place, &bytes, &result.error);
    if (state == ReadState::Refused) return result;
    if (state == ReadState::Missing && !options.createIfMissing) {
        result.ok = true;
        return result;
    }
    QList<Record> records;
    bool keepAside = false;
    if (state == ReadState::Read && !options.startFresh && !bytes.trimmed().isEmpty()) {
        auto parsed = parseDocument(bytes);
        if (parsed) records = *parsed;
        else keepAside = true;
    }
    if (!change(records)) {
        result.ok = true;
        return result;
    }
    if (keepAside) {
        QString moved;
        if (!moveAside(place, &moved, &result.error)) return result;
        result.movedAsideTo = QFileInfo(path).path() + QLatin1Char('/') + moved;
    }
    if (!replacePlace(place, serializeDocument(records), options.fileMode, &result.error)) return result;
    result.ok = result.written = true;
    return result;
}

UpdateResult appendRecord(const QString& path, const Record& record, const WriteOptions& options) {
    return updateDayFile(
        path,
        [&](QList<Record>& records) {
            records.append(record);
            return true;
        },
        options);
}

std::optional<QList<Record>> readDayFile(const QString& path, QString* error) {
    QString why;
    Place place;
    if (!openPlace(path, false, 0700, &place)) {
        if (error) *error = place.error;
        return std::nullopt;
    }
    // A reader may not be allowed to create the lock file; it then reads without it.
    Fd lock;
    QString lockWhy;
    lockPlace(place, LOCK_SH, 0600, &lock, &lockWhy);
    QByteArray bytes;
    const ReadState state = readPlace(place, &bytes, &why);
    if (state != ReadState::Read) {
        if (error) *error = state == ReadState::Missing ? QStringLiteral("Day file %1 missing").arg(path) : why;
        return std::nullopt;
    }
    auto parsed = parseDocument(bytes);
    if (!parsed && error) *error = QStringLiteral("Day file %1 is not an activity-log document").arg(path);
    return parsed;
}

bool appendToFile(const QString& path, const QByteArray& bytes, const WriteOptions& options, QString* error) {
    Place place;
    if (!openPlace(path, options.createFolder, options.folderMode, &place)) {
        if (error) *error = place.error;
        return false;
    }
    Fd fd(::openat(place.dir.get(), place.name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   options.fileMode));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = errnoText(QStringLiteral("File %1 refused").arg(path));
        return false;
    }
    if (!writeAllFd(fd.get(), bytes)) {
        if (error) *error = errnoText(QStringLiteral("File %1 not written").arg(path));
        return false;
    }
    return true;
}

bool replaceFile(const QString& path, const QByteArray& bytes, const WriteOptions& options, QString* error) {
    Place place;
    if (!openPlace(path, options.createFolder, options.folderMode, &place)) {
        if (error) *error = place.error;
        return false;
    }
    // A link or a folder at the name is never replaced.
    struct stat st {};
    if (::fstatat(place.dir.get(), place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (error) *error = QStringLiteral("File %1 is not a regular file").arg(path);
        return false;
    }
    QString why;
    const bool ok = replacePlace(place, bytes, options.fileMode, &why);
    if (!ok && error) *error = why;
    return ok;
}

std::optional<QByteArray> readFile(const QString& path, QString* error) {
    Place place;
    if (!openPlace(path, false, 0700, &place)) {
        if (error) *error = place.error;
        return std::nullopt;
    }
    QByteArray bytes;
    QString why;
    if (readPlace(place, &bytes, &why) != ReadState::Read) {
        if (error) *error = why.isEmpty() ? QStringLiteral("File %1 missing").arg(path) : why;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace cx::activitylog
