#include "daemon/localdb/LDBListingReader.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <chrono>
#include <thread>

#include "daemon/foundation/TvUtility+Listings.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

const QString kBlockBreak = QStringLiteral("\n\n");
const QLatin1String kLogsFolder("backup_restore_logs_do_not_delete");

void pauseUs(int us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(bytes);
    if (d.hasError()) return std::nullopt;
    return s;
}

// Length of an incomplete UTF-8 sequence at the end of `bytes` (0 when none).
int incompleteTail(const QByteArray& bytes) {
    const int n = int(bytes.size());
    for (int back = 1; back <= 3 && back <= n; ++back) {
        const auto c = uchar(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        const int need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

}  // namespace

LDBListingReader::LDBListingReader(const QString& listingFolder, const QString& account, LDBPathSettings settings)
    : listingFolder_(listingFolder), account_(account), settings_(std::move(settings)) {}

void LDBListingReader::setPausesUs(int chunkPauseUs, int rowPauseUs) {
    chunkPauseUs_ = std::max(0, chunkPauseUs);
    rowPauseUs_ = std::max(0, rowPauseUs);
}

QString LDBListingReader::folderOfHeader(const QString& header) {
    const QStringList pieces = header.split(u'/');
    if (pieces.size() < 6) return QStringLiteral("/");
    QString folder = u'/' + pieces.mid(5).join(u'/');
    folder.chop(1);  // the header's closing character
    return folder.isEmpty() ? QStringLiteral("/") : folder;
}

std::optional<LDBListingReader::Entry> LDBListingReader::parseEntryLine(const QString& line) {
    // Fields are the non-empty pieces between single spaces; the name is the
    // line's own text from the sixth character of field 7 (or from field 8), so
    // runs of spaces inside a name stay as the server wrote them.
    QList<qsizetype> starts;
    QStringList fields;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        while (i < n && line[i] == u' ') ++i;
        if (i >= n) break;
        const qsizetype begin = i;
        while (i < n && line[i] != u' ') ++i;
        starts << begin;
        fields << line.mid(begin, i - begin);
    }
    if (fields.size() < 6) return std::nullopt;
    Entry e;
    e.isFolder = fields[0].startsWith(u'd');
    bool ok = false;
    e.size = fields[4].toLongLong(&ok);
    if (!ok) e.size = 0;
    e.date = fields[5];
    if (fields.size() < 8) return std::nullopt;
    if (fields[7].size() > 5) e.name = line.mid(starts[7] + 5);
    else if (fields.size() > 8) e.name = line.mid(starts[8]);
    if (e.name.isEmpty()) return std::nullopt;
    return e;
}

bool LDBListingReader::openListing(CxDatabaseWrapper& db) {
    QString error;
    if (db.openDatabaseAtPathmainDBNameerror(listingFolder_, account_ + QStringLiteral(".tv"), &error)) return true;
    daemonTrace(QStringLiteral("Listing database not opened: %1").arg(error));
    return false;
}

bool LDBListingReader::parseAndCreateLDBFile(const QString& listingFile) {
    QFile f(listingFile);
    if (!f.open(QIODevice::ReadOnly)) {
        daemonTrace(QStringLiteral("Listing file %1 not read: %2").arg(listingFile, f.errorString()));
        return false;
    }
    for (;;) {
        const QByteArray chunk = f.read(kChunkBytes);
        if (chunk.isEmpty()) {
            if (f.error() != QFileDevice::NoError) {
                daemonTrace(QStringLiteral("Listing file %1 not read whole: %2").arg(listingFile, f.errorString()));
                return false;
            }
            didReadData({});
            break;
        }
        didReadData(chunk);
        pauseUs(chunkPauseUs_);
    }
    if (!unicodeFailedData.isEmpty()) {
        daemonTrace(QStringLiteral("Listing file %1: %2 bytes are not UTF-8 text").arg(listingFile).arg(unicodeFailedData.size()));
        return false;
    }
    return !invalidAccount_;
}

bool LDBListingReader::didReadData(const QByteArray& chunk) {
    if (chunk.isEmpty()) {
        writeRemnant();
        return true;
    }
    QString text;
    QByteArray bytes = unicodeFailedData + chunk;
    unicodeFailedData.clear();
    if (auto whole = decodeUtf8(bytes)) {
        text = *whole;
    } else {
        // A character cut by the chunk's end waits for the next chunk; bytes that
        // are no UTF-8 at all stay held (the listing is then not read whole).
        const int tail = incompleteTail(bytes);
        auto head = tail > 0 ? decodeUtf8(bytes.left(bytes.size() - tail)) : std::nullopt;
        if (head) {
            text = *head;
            unicodeFailedData = bytes.right(tail);
        } else {
            unicodeFailedData = bytes;
        }
    }
    if (text.trimmed() == QLatin1String("Invalid account.")) {
        invalidAccount_ = true;
        cx::operations::removeTree(listingFolder_);
    }
    if (!mFolderListRemnant.isEmpty()) {
        text = mFolderListRemnant + text;
        mFolderListRemnant.clear();
    }
    if (text.isEmpty()) return false;
    QStringList pieces = text.split(kBlockBreak);
    mFolderListRemnant = pieces.takeLast();
    if (!pieces.isEmpty()) writeFolders(pieces, false);
    return false;
}

void LDBListingReader::writeRemnant() {
    // Even an empty remnant ends with a write: lines of earlier blocks may still wait.
    const QStringList blocks = mFolderListRemnant.split(kBlockBreak);
    mFolderListRemnant.clear();
    writeFolders(blocks, true);
}

void LDBListingReader::writeFolders(const QStringList& blocks, bool isRemnant) {
    for (const QString& block : blocks) {
        QString folder;
        bool haveFolder = false;
        QStringList lines;
        for (const QString& line : block.split(u'\n')) {
            if (line.isEmpty()) continue;
            if (!haveFolder) {
                folder = folderOfHeader(line);
                haveFolder = true;
            }
            if (!line.startsWith(u'-')) continue;
            lines << line;
            if (++insertedFilesCount % kLinesPerWrite == 0) {
                writeCGIListedFiles(mListingFileList);
                mListingFileList.clear();
                insertedFilesCount = 0;
            }
        }
        // Lines of a folder met in two blocks are kept together (the second block does not replace the first).
        if (!lines.isEmpty()) mListingFileList[folder] += lines;
        if (isRemnant) {
            writeCGIListedFiles(mListingFileList);
            mListingFileList.clear();
        }
    }
}

qint64 LDBListingReader::writeCGIListedFiles(const QMap<QString, QStringList>& lines) {
    if (lines.isEmpty()) return 0;
    CxDatabaseWrapper db;
    if (!openListing(db)) {
        for (const QStringList& l : lines) failedWrites_ += l.size();
        return 0;
    }
    db.beginTransaction();
    qint64 written = 0;
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        if (it.key().contains(kLogsFolder)) continue;
        for (const QString& line : it.value()) {
            pauseUs(rowPauseUs_);
            const auto e = parseEntryLine(line);
            if (!e) continue;
            const QString path = ldbAutosyncPathWithString(joined(it.key(), e->name), false, settings_);
            // A path the server lists twice keeps its first row.
            if (db.insertRecordshouldEncryptlistingCGIerror({path, e->date, e->size, QStringLiteral("NA"), QStringLiteral("NA"),
                                                             e->isFolder, QStringLiteral("NA"), QStringLiteral("NA")},
                                                            false, true))
                ++written;
        }
    }
    db.commitTransaction();
    db.closeDatabase();
    rowsWritten_ += written;
    return written;
}

qint64 LDBListingReader::syncSearchTheZebFile(const QString& text, const QString&) {
    CxDatabaseWrapper db;
    if (!openListing(db)) return 0;
    db.beginTransaction();
    qint64 written = 0;
    for (const QString& line : text.split(u'\n')) {
        if (!line.startsWith(u'[')) continue;
        QString size, path, date, version;
        TvUtility::parsedEntriesForOutputInfoSearch1fileSizefilePathfileModifiedDateVersion1(line, &size, &path, &date, &version);
        if (path.isEmpty() || path == QLatin1String(".") || path.contains(kLogsFolder)) continue;
        if (db.insertRecordshouldEncryptlistingCGIerror({ldbAutosyncPathWithString(path, false, settings_), date,
                                                         size.toLongLong(), QStringLiteral("NA"), QStringLiteral("NA"), false,
                                                         QStringLiteral("NA"), QStringLiteral("NA")},
                                                        false, true))
            ++written;
    }
    db.commitTransaction();
    db.closeDatabase();
    rowsWritten_ += written;
    return written;
}

}  // namespace cx::localdb
