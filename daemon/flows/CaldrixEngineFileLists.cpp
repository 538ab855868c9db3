#include "daemon/flows/CaldrixEngineFileLists.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>

#include "common/platform/AtomicFile.h"
#include "daemon/foundation/TvUtility+Text.h"

namespace cx::flows {

QString engineInputFilePath(const QString& operationFolder, const QString& name, quint64 index) {
    QString folder = operationFolder;
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return QStringLiteral("%1/%2_%3").arg(folder, name).arg(index);
}

bool writeEngineInputFile(const QString& path, const QStringList& lines, QString* error) {
    for (const QString& l : lines) {
        if (l.contains(QLatin1Char('\n')) || l.contains(QLatin1Char('\r'))) {
            if (error) *error = QStringLiteral("a path holds a line break: %1").arg(l.simplified());
            return false;
        }
    }
    if (!cx::platform::writeFileAtomically(path, lines.join(QLatin1Char('\n')).toUtf8(), 0600)) {
        if (error) *error = QStringLiteral("the file could not be written");
        return false;
    }
    return true;
}

namespace {
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }
}  // namespace

void dealRoundRobin(const QVector<SplitEntry>& batch, int listCount, int maxLines, const std::atomic<bool>* stop,
                    const ListWriter& write) {
    if (listCount < 1) listCount = 1;
    QVector<QStringList> lists(listCount);
    int turn = 0;
    for (const SplitEntry& e : batch) {
        if (stopped(stop)) return;
        lists[turn] << e.line;
        turn = (turn + 1) % listCount;
        for (QStringList& l : lists) {
            if (l.size() >= maxLines) {
                write(l);
                l.clear();
            }
        }
    }
    if (stopped(stop)) return;
    for (const QStringList& l : lists)
        if (!l.isEmpty()) write(l);
}

void balanceTwoBySize(const QVector<SplitEntry>& batch, int maxLines, const std::atomic<bool>* stop,
                      const ListWriter& write) {
    QStringList list[2];
    quint64 size[2] = {0, 0};
    for (const SplitEntry& e : batch) {
        if (stopped(stop)) return;
        const int i = size[0] <= size[1] ? 0 : 1;
        list[i] << e.line;
        size[i] += e.size;
        for (int k = 0; k < 2; ++k) {
            if (list[k].size() >= maxLines) {
                write(list[k]);
                list[k].clear();
                size[k] = 0;
            }
        }
    }
    if (stopped(stop)) return;
    for (const QStringList& l : list)
        if (!l.isEmpty()) write(l);
}

int FourListByteBalancer::chooseList() const {
    auto rule4 = [&]() { return size[2] <= size[3] ? 2 : (open[3] ? 3 : 2); };
    if (open[0] && size[0] <= size[1] && size[0] <= size[2] && size[0] <= size[3]) return 0;
    if (open[1]) {
        if (size[1] <= size[2] && size[1] <= size[3]) return 1;
        if (open[2]) return rule4();
        if (open[3]) return 3;
        return 1;
    }
    if (open[0] && !open[2] && !open[3]) return 0;
    if (open[2]) return rule4();
    if (open[3]) return 3;
    return -1;
}

void balanceFourByBytes(const QVector<SplitEntry>& batch, int maxLines, const std::atomic<bool>* stop,
                        const ListWriter& write) {
    FourListByteBalancer b;
    QStringList lists[4];
    for (const SplitEntry& e : batch) {
        if (stopped(stop)) return;
        int i = b.chooseList();
        if (i < 0) {
            // Every list was written in this batch: start a new round rather
            // than leave the record out.
            for (int k = 0; k < 4; ++k) b.open[k] = true;
            i = b.chooseList();
        }
        lists[i] << e.line;
        b.size[i] += e.size;
        for (int k = 0; k < 4; ++k) {
            if (lists[k].size() >= maxLines) {
                write(lists[k]);
                lists[k].clear();
                b.size[k] = 0;
                b.open[k] = false;
            }
        }
    }
    if (stopped(stop)) return;
    for (const QStringList& l : lists)
        if (!l.isEmpty()) write(l);
}

qint64 convertDateFormatToUnix(const QString& text) {
    const QDateTime t = QDateTime::fromString(text.trimmed(), QStringLiteral("MM-dd-yyyy HH:mm:ss"));
    if (!t.isValid()) return 0;
    return t.toSecsSinceEpoch();
}

QString createFilePathWithChecksumValue(const QVariantMap& record) {
    const QString folderSeek = record.value(QStringLiteral("CHECKSUM_FOLDERSEEKID")).toString();
    const QString mtime = QString::number(convertDateFormatToUnix(record.value(QStringLiteral("CHECKSUM_FILELMD")).toString()));
    const QString size = QString::number(record.value(QStringLiteral("FILE_SIZE")).toULongLong());
    auto pad = [](const QString& s) {
        const QString p = TvUtility::appendZeroesToString(s);
        return p.isNull() ? s : p;
    };
    return QStringLiteral("%1:%2$%3$%4$%5$%6$%7")
        .arg(record.value(QStringLiteral("FILE_PATH")).toString(), record.value(QStringLiteral("CHECKSUM_VALUE")).toString(),
             pad(mtime), pad(size), record.value(QStringLiteral("CHECKSUM_FILESEEKID")).toString(),
             folderSeek.isEmpty() ? QStringLiteral("NA") : folderSeek,
             record.value(QStringLiteral("CHECKSUM_FULLPATHSEEKID")).toString());
}

}  // namespace cx::flows
