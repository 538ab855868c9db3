// Parsing throughput of a recorded transfer output of 1,000,000 progress lines:
// through the engine's own path (the output file followed chunk by chunk, each
// line parsed into the engine's per-file record and counted by the engine),
// beside counting its lines the way `wc -l` does (memchr for "\n"), the bare
// decode-and-parse loop into the utility's record, and the engine's parser
// alone over the bytes.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <cstring>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TransferRunnerCore.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/operations/CaldrixCoreOperationEngineOperation.h"
#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"

namespace {

constexpr int kLines = 1000000;
constexpr qsizetype kRead = 1 << 16;  // bytes per read, as a follower reads a growing file

QByteArray recordedLine(int i) {
    return "<item offset=\"1048576\" size=\"1048576\" tottrf_sz=\"" + QByteArray::number(i * 1048576LL) +
           "\" tot_sz=\"3145728000\" cum_size=\"0\" per=\"100\" pct=\"100%\" rate_trf=\"1.00MB/s\" "
           "remain_time=\"00:00:02\" trf_type=\"FULL\" fname=\"Users/ann/Docs/caf\xc3\xa9 &amp; co/file-" +
           QByteArray::number(i) +
           ".pdf\" file_ver=\"1\" version=\"1\" chk=\"0f343b0931126a20f133d67c2b018a3b\" mpc=\"\" enc_name=\"\" "
           "folder_id=\"\" complete_seekid=\"2715428102235516870\" soft_link=\"0\" checksum_changed=\"0\" "
           "initial_checksum=\"\" file_mdt=\"1700000000\"/>\n";
}

const QByteArray& recordedOutput() {
    static const QByteArray data = [] {
        QByteArray d;
        d.reserve(qsizetype(kLines) * 420);
        for (int i = 0; i < kLines; ++i) d += recordedLine(i);
        return d;
    }();
    return data;
}

qint64 statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith(field)) return l.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// What the engine hands on per file, counted instead of sent.
class CountingManager : public CaldrixEngineOperationManagerProtocol {
public:
    void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& r,
                                                              const CaldrixEngineDetails& d) override {
        if (d.syncFile && !r.transferedFilePath.isEmpty()) ++records;
    }
    void engineDidReceiveErrorForFileDatawithEngineDetails(const CaldrixOperationErrorDataModel&,
                                                           const CaldrixEngineDetails&) override {}
    void engineDidCompleteProcessingwithEngineDetails(const CaldrixEngineDetails&) override {}
    void reAdjustConsideredFilesCount(qint64, qint64) override {}
    qint64 records = 0;
};

// The recorded output as the utility leaves it: a file of 443 MB, written a
// line at a time (never held whole here), then followed by the engine path.
// The file names repeat every 1,000 lines (a list of 1,000 files), so the
// engine's per-file tables stay at one list's size and what grows with the
// output is the reader alone. Registered first: the peak resident size is
// taken before the other benchmarks build their copy in memory.
void BM_EngineOutputPath(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("OutData_0.txt"));
    {
        QFile f(path);
        if (!dir.isValid() || !f.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the recorded output");
            return;
        }
        QByteArray block;
        for (int i = 0; i < kLines; ++i) {
            QByteArray line = recordedLine(i);
            const QByteArray n = QByteArray::number(i);
            line.replace("/file-" + n + ".pdf", "/file-" + QByteArray::number(i % 1000) + ".pdf");
            block += line;
            if (block.size() > (1 << 20)) {
                f.write(block);
                block.clear();
            }
        }
        f.write(block);
    }
    const qint64 hwmBefore = statusKiB("VmHWM:");
    qint64 parsed = 0;
    qsizetype peakBuffered = 0;
    for (auto _ : state) {
        CountingManager manager;
        CaldrixCoreOperationEngineOperation engine(1, {});
        engine.managerDelegate = &manager;
        cx::transfer::OutputFileFollower follower;
        follower.setPath(path);
        QByteArrayView lines;
        while (follower.readLines(&lines))
            if (!lines.isEmpty()) engine.taskDidReceiveOutputLinesforEngine(lines, nullptr);
        peakBuffered = std::max(peakBuffered, follower.peakBufferedBytes());
        parsed = manager.records;
        if (parsed != kLines) state.SkipWithError("not every line reached the manager");
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
    state.counters["follower_peak_KiB"] = double(peakBuffered) / 1024.0;
    state.counters["rss_peak_MiB"] = double(statusKiB("VmHWM:")) / 1024.0;
    state.counters["rss_peak_growth_MiB"] = double(statusKiB("VmHWM:") - hwmBefore) / 1024.0;
}

void BM_CountLinesLikeWc(benchmark::State& state) {
    const QByteArray& d = recordedOutput();
    for (auto _ : state) {
        qint64 n = 0;
        const char* p = d.constData();
        const char* end = p + d.size();
        while ((p = static_cast<const char*>(memchr(p, '\n', size_t(end - p))))) {
            ++n;
            ++p;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * d.size());
}

// Decode in follower-sized reads, split into lines, parse each into its record.
void BM_DecodeAndParseProgressLines(benchmark::State& state) {
    const QByteArray& d = recordedOutput();
    for (auto _ : state) {
        cx::transfer::Utf8LineDecoder decoder;
        FileTransferData rec;
        qint64 parsed = 0;
        for (qsizetype off = 0; off < d.size(); off += kRead) {
            const QString text = decoder.feed(d.constData() + off, std::min(kRead, d.size() - off));
            qsizetype start = 0;
            for (;;) {
                const qsizetype nl = text.indexOf(u'\n', start);
                if (nl < 0) break;
                if (TvSYNCParser::parseLine(QStringView(text).sliced(start, nl - start), &rec, 0,
                                            TvSYNCParser::Variant::Daemon) == 0)
                    ++parsed;
                start = nl + 1;
            }
        }
        if (parsed != kLines) state.SkipWithError("not every line parsed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * d.size());
}

// The engine's parser alone over the bytes in memory: each line into its
// progress record (the texts no message shows left in the line).
void BM_ParseProgressLinesAsBytes(benchmark::State& state) {
    const QByteArray& d = recordedOutput();
    using Parser = CaldrixCoreOperationOutputParserController;
    for (auto _ : state) {
        Parser::LineTexts texts;
        CaldrixCoreOperationProgressModel record;
        qint64 parsed = 0;
        const char* p = d.constData();
        const char* const end = p + d.size();
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            if (!nl) nl = end;
            std::optional<bool> sync;
            if (Parser::recordFromBytes(QByteArrayView(p, nl - p), 0, &record, &sync, &texts)) ++parsed;
            p = nl + 1;
        }
        if (parsed != kLines) state.SkipWithError("not every line parsed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * d.size());
}

}  // namespace

BENCHMARK(BM_EngineOutputPath)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountLinesLikeWc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndParseProgressLines)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ParseProgressLinesAsBytes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
