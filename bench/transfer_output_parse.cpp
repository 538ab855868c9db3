// Parsing throughput of a recorded transfer output of 1,000,000 progress lines,
// beside counting its lines the way `wc -l` does (memchr for "\n").
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>
#include <cstring>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TransferRunnerCore.h"
#include "common/transfer/TvSYNCParser.h"

namespace {

constexpr int kLines = 1000000;
constexpr qsizetype kRead = 1 << 16;  // bytes per read, as a follower reads a growing file

const QByteArray& recordedOutput() {
    static const QByteArray data = [] {
        QByteArray d;
        d.reserve(qsizetype(kLines) * 420);
        for (int i = 0; i < kLines; ++i) {
            d += "<item offset=\"1048576\" size=\"1048576\" tottrf_sz=\"" + QByteArray::number(i * 1048576LL) +
                 "\" tot_sz=\"3145728000\" cum_size=\"0\" per=\"100\" pct=\"100%\" rate_trf=\"1.00MB/s\" "
                 "remain_time=\"00:00:02\" trf_type=\"FULL\" fname=\"Users/ann/Docs/caf\xc3\xa9 &amp; co/file-" +
                 QByteArray::number(i) +
                 ".pdf\" file_ver=\"1\" version=\"1\" chk=\"0f343b0931126a20f133d67c2b018a3b\" mpc=\"\" enc_name=\"\" "
                 "folder_id=\"\" complete_seekid=\"2715428102235516870\" soft_link=\"0\" checksum_changed=\"0\" "
                 "initial_checksum=\"\" file_mdt=\"1700000000\"/>\n";
        }
        return d;
    }();
    return data;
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

}  // namespace

BENCHMARK(BM_CountLinesLikeWc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndParseProgressLines)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
