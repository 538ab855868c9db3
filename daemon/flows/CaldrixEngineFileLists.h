#pragma once
// The engines' input lists: the file format, the three ways a batch is dealt
// out over lists, the line of a deduplicating account, and the size limits.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <atomic>
#include <functional>

namespace cx::flows {

inline constexpr int kMaxLinesPerEngineFile = 1000;
inline constexpr int kEnumerationBatchFactor = 4;  // batches of 4 x 1000 paths
inline constexpr int kSmallFileBatch = 1000;
inline constexpr int kDBPageBatch = 4000;
// The largest file a FAT file system can hold (4 GiB - 1).
inline constexpr quint64 kFATMaxFileSize = 4294967295ULL;
// Files of at most this size go to the Wi-Fi small-file series.
inline constexpr quint64 kSmallFileMaxSize = 3145727ULL;

// "<folder>/<name>_<index>".
QString engineInputFilePath(const QString& operationFolder, const QString& name, quint64 index);

// Lines joined by "\n" with no final newline, UTF-8, written atomically
// (owner-only: the lists name the user's files). A line holding a line feed
// would become two paths, so such a list is refused.
bool writeEngineInputFile(const QString& path, const QStringList& lines, QString* error);

// One path of a batch with the bytes it weighs in the balance.
struct SplitEntry {
    QString line;
    quint64 size = 0;
};
// Called with each list that is full or left at the end of a batch.
using ListWriter = std::function<void(const QStringList& lines)>;

// Local jobs: lists 1..n in turn; a list is written when it holds maxLines.
void dealRoundRobin(const QVector<SplitEntry>& batch, int listCount, int maxLines, const std::atomic<bool>* stop,
                    const ListWriter& write);
// Other enumeration jobs: two lists, each path to the lighter one (ties to 1);
// a full list is written and its weight starts again at 0.
void balanceTwoBySize(const QVector<SplitEntry>& batch, int maxLines, const std::atomic<bool>* stop,
                      const ListWriter& write);

// Database-driven jobs: four lists balanced by bytes; a list that was written
// during the batch is closed for the rest of it.
class FourListByteBalancer {
public:
    // Index 0..3 of the list a record goes to, -1 when none is open.
    int chooseList() const;
    bool open[4] = {true, true, true, true};
    quint64 size[4] = {0, 0, 0, 0};
};
void balanceFourByBytes(const QVector<SplitEntry>& batch, int maxLines, const std::atomic<bool>* stop,
                        const ListWriter& write);

// "MM-dd-yyyy HH:mm:ss" in the local time zone as whole seconds since 1970;
// 0 when the text cannot be read.
qint64 convertDateFormatToUnix(const QString& text);

// path ":" checksum "$" mtime(20) "$" size(20) "$" file seek id "$" folder seek
// id ("NA" when none) "$" full-path seek id, from a backup-set record.
QString createFilePathWithChecksumValue(const QVariantMap& record);

}  // namespace cx::flows
