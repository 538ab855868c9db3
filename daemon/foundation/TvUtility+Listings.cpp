#include "daemon/foundation/TvUtility+Listings.h"

#include <QHash>
#include <QRegularExpression>
#include <QVariantMap>
#include <atomic>
#include <mutex>

#include "common/platform/Plist.h"

namespace {

// The caches are shared by parser threads; a lock keeps the maps consistent.
std::mutex gCacheMutex;
QHash<QString, QString> gSizeChecklist;
QHash<QString, QString> gDirectoryChecklist;
QVariantList gServerFiles;
std::atomic<bool> gShowHidden{false};

const QString kDirectory = QStringLiteral("directory");
const QString kNotDirectory = QStringLiteral("not directory");
const QString kSnapshotPrefix = QStringLiteral("BackUp_nightly");

void recordSize(const QString& path, const QString& size) {
    std::lock_guard lock(gCacheMutex);
    gSizeChecklist.insert(path, size);
}
void recordKind(const QString& path, const QString& kind) {
    std::lock_guard lock(gCacheMutex);
    gDirectoryChecklist.insert(path, kind);
}

// A bracketed field: the text after the first "[" (the whole part without one).
QString field(QStringView part) {
    const qsizetype i = part.indexOf(QLatin1Char('['));
    return (i < 0 ? part : part.mid(i + 1)).toString();
}

// A name from part `first` (0-based) on: its field, then "]" + each further part up to the last but one.
bool nameFrom(const QList<QStringView>& parts, qsizetype first, QString* out) {
    if (first >= parts.size()) return false;
    QString n = field(parts[first]);
    for (qsizetype j = first + 1; j <= parts.size() - 2; ++j) {
        n += QLatin1Char(']');
        n += parts[j];
    }
    *out = n;
    return true;
}

QList<QStringView> splitView(QStringView s, QChar sep) {
    QList<QStringView> out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype i = s.indexOf(sep, start);
        if (i < 0) {
            out.append(s.mid(start));
            return out;
        }
        out.append(s.mid(start, i - start));
        start = i + 1;
    }
}

// Non-empty blank-separated fields with their start offsets.
QList<QPair<qsizetype, QStringView>> blankFields(QStringView line) {
    QList<QPair<qsizetype, QStringView>> out;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        while (i < n && line[i] == QLatin1Char(' ')) ++i;
        if (i >= n) break;
        const qsizetype start = i;
        while (i < n && line[i] != QLatin1Char(' ')) ++i;
        out.append({start, line.mid(start, i - start)});
    }
    return out;
}

QString lastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    return p.mid(p.lastIndexOf('/') + 1);
}

QString greedyMatch(const QString& line, const QRegularExpression& re) {
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? m.captured(0) : QString("");
}

QVariantMap entry(const QString& name) { return QVariantMap{{QStringLiteral("filePath"), name}}; }

}  // namespace

namespace cx::foundation {
void setListingShowsHiddenFiles(bool show) { gShowHidden = show; }
}  // namespace cx::foundation

namespace TvUtility {

QString remoteFullPath(const QString& parent, const QString& name) {
    return parent == QLatin1String("/") ? QStringLiteral("/%1").arg(name) : QStringLiteral("%1/%2").arg(parent, name);
}

QString remoteFileSize(const QString& fullPath) {
    std::lock_guard lock(gCacheMutex);
    const auto it = gSizeChecklist.constFind(fullPath);
    return it == gSizeChecklist.constEnd() ? QString() : it.value();
}

void setRemoteSizeforFile(const QString& size, const QString& fullPath) { recordSize(fullPath, size); }

bool isRemoteDirectory(const QString& fullPath) {
    std::lock_guard lock(gCacheMutex);
    return gDirectoryChecklist.value(fullPath) == kDirectory;
}

void setRemoteDirectoryStateforFile(const QString& state, const QString& fullPath) { recordKind(fullPath, state); }

void setDirNodesizeforFilewithParentFile(const QString& type, const QString& size, const QString& name,
                                         const QString& parent) {
    const QString full = remoteFullPath(parent, name);
    recordSize(full, size);
    const bool dir = type.startsWith('d') || type.startsWith('0') || type.startsWith('D');
    recordKind(full, dir ? kDirectory : kNotDirectory);
}

void resetRemoteFileSize() {}
void printRemoteDirectoryCheckList() {}
QVariantList serverFiles() { return {}; }

QVariantList lastCollectedServerFiles() {
    std::lock_guard lock(gCacheMutex);
    return gServerFiles;
}

QVariantList collectFixedColumnListing(const QString& folder, const QStringList& lines) {
    QVariantList out;
    for (const QString& line : lines) {
        if (line.contains(QLatin1String("/BackUp_nightly."))) {
            const QStringList parts = line.split('/');
            if (parts.size() < 2) continue;
            QString name = parts[1];
            const qsizetype q = name.indexOf('"');
            if (q >= 0) name.truncate(q);
            QVariantMap e = entry(name);
            e.insert(QStringLiteral("fileSize"), QStringLiteral(" "));
            e.insert(QStringLiteral("fileModificationDate"), QStringLiteral(" "));
            recordKind(remoteFullPath(folder, name), kDirectory);
            out.append(e);
            continue;
        }
        const bool isDir = line.startsWith('d');
        if (!isDir && !line.startsWith('-')) continue;
        if (line.size() < 44) continue;  // no name
        const QString name = line.mid(43);
        if (name.startsWith('.')) continue;
        QVariantMap e = entry(name);
        const QString full = remoteFullPath(folder, name);
        if (isDir) {
            recordKind(full, kDirectory);
        } else {
            recordKind(full, kNotDirectory);
            recordSize(full, line.mid(10, 13));
        }
        if (line.size() >= 24) e.insert(QStringLiteral("fileModificationDate"), line.mid(23, 19));
        if (line.size() >= 12) e.insert(QStringLiteral("fileSize"), line.mid(11, 12));
        out.append(e);
    }
    return out;
}

QVariantList collectServerFilesinFileisSnapshotEnabled(const QString& folder, const QString& listingPlistPath,
                                                       bool) {
    QStringList lines;
    for (const QVariant& v : cx::platform::Plist::readFile(listingPlistPath).toList())
        if (v.typeId() == QMetaType::QString) lines.append(v.toString());
    QVariantList out = collectFixedColumnListing(folder, lines);
    std::lock_guard lock(gCacheMutex);
    gServerFiles = out;
    return out;
}

QVariantList collectZebServerFilesinFile(const QString& folder, const QString& listingText) {
    QVariantList out;
    for (QStringView line : splitView(listingText, QLatin1Char('\n'))) {
        if (line.isEmpty()) continue;
        const QList<QStringView> parts = splitView(line, QLatin1Char(']'));
        if (parts.size() < 6) continue;
        const QString t = field(parts[0]), s = field(parts[1]), v = field(parts[2]), d = field(parts[3]);
        if (!t.startsWith('d') && !t.startsWith('-')) continue;
        QString n;
        nameFrom(parts, 4, &n);
        if (n.contains('/')) n = n.section('/', 1, 1);
        if (n.startsWith('.') || lastComponent(n) == QLatin1String("backup_restore_logs_do_not_delete") ||
            n.endsWith(QLatin1String(".idxlist")))
            continue;
        QVariantMap e = entry(n);
        e.insert(QStringLiteral("Version"), v);
        const QString full = remoteFullPath(folder, n);
        if (t.startsWith('d')) {
            recordKind(full, kDirectory);
        } else {
            recordKind(full, kNotDirectory);
            e.insert(QStringLiteral("fileSize"), s);
            recordSize(full, s);
        }
        if (line.size() > 23) e.insert(QStringLiteral("fileModificationDate"), d);
        out.append(e);
    }
    return out;
}

QVariantList collectServerFilesforUser(const QString& listingText, const QString&) {
    static const QStringList kSkipped = {"filelist_final.ldb", "filelist.ldb", "Encrypted_Data",
                                         "backup_restore_logs_do_not_delete"};
    QVariantList out;
    for (const QString& record : listingText.split(QStringLiteral("||"), Qt::SkipEmptyParts)) {
        const QStringList halves = record.split(QStringLiteral("//"));
        if (halves.size() < 2) continue;
        const QStringList f = halves[1].split('|');
        if (f.size() != 4) continue;
        const QString& name = f[0];
        const QString full = QStringLiteral("/") + name;
        const QString last = lastComponent(name);
        if (!gShowHidden && last.startsWith('.')) continue;
        if (kSkipped.contains(last) || last.endsWith(QLatin1String(".idxlist"))) continue;
        QVariantMap e = entry(last);
        e.insert(QStringLiteral("fileSize"), f[1]);
        e.insert(QStringLiteral("fileModificationDate"), f[2]);
        recordSize(full, f[1]);
        recordKind(full, f[3].startsWith('4') ? kDirectory : kNotDirectory);
        out.append(e);
    }
    std::lock_guard lock(gCacheMutex);
    gServerFiles = out;
    return out;
}

void parsedEntriesForInfofileSizefilePath(const QString& line, QString* size, QString* path) {
    const auto f = blankFields(line);
    if (f.size() < 4) {
        if (path) *path = line;
        if (f.size() >= 2 && size) *size = f[1].second.toString();
        return;
    }
    if (size) *size = f[1].second.toString();
    const qsizetype afterFourth = f[3].first + f[3].second.size() + 1;
    if (path) *path = line.mid(afterFourth);
}

void parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDate(const QString& line, QString* size,
                                                                      QString* path, QString* date) {
    const auto f = blankFields(line);
    if (f.size() >= 2 && size) *size = f[1].second.toString();
    if (f.size() >= 3 && date) *date = f[2].second.toString();
    if (f.size() >= 5 && path) *path = line.mid(f[4].first);
}

void parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDateVersion1filePermissionVersion2forZebUser(
    const QString& line, QString* size, QString* path, QString* date, QString* version1, QString* permission,
    QString* version2, bool zebUser) {
    (void)version2;  // never written
    const QList<QStringView> parts = splitView(line, QLatin1Char(']'));
    if (parts.size() < 5) return;
    if (permission) *permission = field(parts[0]);
    const QString s = field(parts[1]);
    if (size) *size = s;
    QString name;
    bool haveName;
    if (zebUser) {
        if (version1) *version1 = field(parts[2]);
        if (date) *date = field(parts[3]);
        haveName = nameFrom(parts, 5, &name);
    } else {
        if (date) *date = field(parts[2]);
        haveName = nameFrom(parts, 3, &name);
    }
    if (!haveName) return;
    if (path) *path = name;
    recordSize(name, s);
}

void parsedEntriesForOutputInfoSearch1fileSizefilePathfileModifiedDateVersion1(const QString& line, QString* size,
                                                                                QString* path, QString* date,
                                                                                QString* version1) {
    const QList<QStringView> parts = splitView(line, QLatin1Char(']'));
    if (parts.size() < 5) return;
    if (date) *date = field(parts[0]);
    if (size) *size = field(parts[1]);
    if (version1) *version1 = field(parts[2]);
    QString name;
    if (nameFrom(parts, 4, &name) && path) *path = name;
}

void parseErrorforVerificationFailedFile(const QString& line, QString* file) {
    if (!line.contains(']')) return;
    const QStringList parts = line.split(']', Qt::SkipEmptyParts);
    if (parts.size() >= 5 && file) *file = field(parts[2]);
}

QString getZebOutFileName(const QString& line) {
    static const QRegularExpression bracketed(QStringLiteral("\\[(.*)\\]"));
    const QString b = greedyMatch(line, bracketed);
    return b.isEmpty() ? getFileName(line) : b;
}

QString getZebOutFileNameWithoutBrackets(const QString& line) {
    QString s = getZebOutFileName(line);
    s.remove('[');
    s.remove(']');
    return s;
}

QString getZebOutFileName1(const QString& line) { return getZebOutFileName(line); }

QString getZebOutSpecialFileName(const QString& line) {
    static const QRegularExpression re(QStringLiteral("\\[(.*)"));
    return greedyMatch(line, re);
}

QString trimPathinPattern(const QString& line, const QString& pattern) {
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid()) return QString("");
    return greedyMatch(line, re);
}

QString trimSpecialPathinPattern(const QString& line, const QString& pattern) {
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid()) return QString("");
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? line.mid(m.capturedStart(0)) : QString("");
}

QString getFileName(const QString& line) {
    static const QRegularExpression quoted(QStringLiteral("\"(.*)\""));
    return greedyMatch(line, quoted);
}

QString snapshotVersion(const QString& serverPath) {
    const QString marker = kSnapshotPrefix + '.';
    const qsizetype i = serverPath.indexOf(marker);
    if (i < 0) return QString("");
    const qsizetype start = i + marker.size();
    const qsizetype end = serverPath.indexOf('_', start);
    return serverPath.mid(start, end < 0 ? -1 : end - start);
}

QStringList parentFolderAndFilePath(const QString& serverPath) {
    const QString p = serverPath.startsWith('/') ? serverPath.mid(1) : serverPath;
    if (!p.contains(kSnapshotPrefix + '.')) return {QString(""), QStringLiteral("/%1").arg(p)};
    const qsizetype slash = p.indexOf('/');
    const QString rest = slash < 0 ? QString() : p.mid(slash + 1);
    return {snapshotVersion(p), QStringLiteral("/%1").arg(rest)};
}

void moveSnapshotFoldersToTop(QVariantList& entries) {
    QVariantList snaps, macs, others;
    for (const QVariant& e : entries) {
        const QString name = e.toMap().value(QStringLiteral("filePath")).toString();
        if (name.startsWith(kSnapshotPrefix))
            snaps.append(e);
        else if (name.endsWith(QLatin1String("_MAC")))
            macs.append(e);
        else
            others.append(e);
    }
    entries = snaps + macs + others;
}

QVariantList sortMacFoldersInSnapshots(QVariantList& entries) {
    QVariantList macs, others;
    for (const QVariant& e : entries)
        (e.toMap().value(QStringLiteral("filePath")).toString().endsWith(QLatin1String("_MAC")) ? macs : others)
            .append(e);
    entries = macs + others;
    return entries;
}

}  // namespace TvUtility
