// The engine's output read as bytes: every line must give the record, the
// skipped runs and the counts the decoded text gives, however the reads cut
// the lines (inside a character of two bytes, inside a line many reads long),
// and whatever the bytes are (not UTF-8, references, CR/LF, odd spaces).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "common/transfer/TransferRunnerCore.h"
#include "daemon/operations/CaldrixCoreOperationEngineOperation.h"
#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

namespace {

using Parser = CaldrixCoreOperationOutputParserController;

QString shown(const QString& s) { return s.isNull() ? QStringLiteral("<null>") : s; }

// Every field of a record, texts with whether they are null.
QStringList describe(const CaldrixCoreOperationProgressModel& r) {
    r.resolveDeferredTexts();
    return {"encFilename=" + shown(r.encFilename),
            "mpcName=" + shown(r.mpcName),
            "folderID=" + shown(r.folderID),
            "checkSum=" + shown(r.checkSum),
            "status=" + shown(r.fileTransferedStatus),
            "filename=" + shown(r.filename),
            "filesize=" + (r.filesize.isValid() ? QString::number(r.filesize.toULongLong()) : QStringLiteral("<none>")),
            "mode=" + shown(r.tansferMode),
            "fileVersionNumber=" + shown(r.fileVersionNumber),
            "transferSpeed=" + shown(r.transferSpeed),
            "transferedFilePath=" + shown(r.transferedFilePath),
            "fileSizeString=" + shown(r.fileSizeString),
            "percentageStr=" + shown(r.percentageStr),
            "totalBytesTransferred=" + QString::number(r.totalBytesTransferred, 'g', 17),
            "totalQuotaSize=" + QString::number(r.totalQuotaSize, 'g', 17),
            "version=" + shown(r.version),
            "complete_seekid=" + shown(r.complete_seekid),
            "soft_link=" + shown(r.soft_link),
            "checksum_changed=" + shown(r.checksum_changed),
            "initial_checksum=" + shown(r.initial_checksum),
            "gotParseOutPut=" + QString::number(r.gotParseOutPut),
            "file_mdt=" + shown(r.file_mdt)};
}

// Readable when a comparison fails.
std::vector<std::string> plain(const QStringList& l) {
    std::vector<std::string> v;
    for (const QString& s : l) v.push_back(s.toStdString());
    return v;
}

QString syncText(std::optional<bool> s) { return !s ? QStringLiteral("unset") : *s ? QStringLiteral("sync") : QStringLiteral("sent"); }

QByteArray item(const QByteArray& attributes) { return "<item " + attributes + "/>"; }

const QByteArray kFull = item(
    "offset=\"1048576\" size=\"1048576\" tottrf_sz=\"2097152\" tot_sz=\"3145728000\" cum_size=\"0\" per=\"100\" "
    "pct=\"100%\" rate_trf=\"1.00MB/s\" remain_time=\"00:00:02\" trf_type=\"FULL\" fname=\"Users/ann/Docs/file.pdf\" "
    "file_ver=\"1\" version=\"3\" chk=\"0f343b0931126a20f133d67c2b018a3b\" mpc=\"m\" enc_name=\"e\" folder_id=\"7\" "
    "complete_seekid=\"2715428102235516870\" soft_link=\"0\" checksum_changed=\"1\" initial_checksum=\"ab\" "
    "file_mdt=\"1700000000\"");

// Lines as the utility may write them; the text each gives is what the
// output's decoder makes of its bytes.
const std::vector<std::pair<const char*, QByteArray>>& oddLines() {
    static const std::vector<std::pair<const char*, QByteArray>> lines = {
        {"every field", kFull},
        {"name beyond ASCII", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"home/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac "
                                   "\xf0\x9f\x98\x80.txt\" chk=\"\xc3\xa9\"")},
        {"references in the name", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"a &amp; b &lt;c&gt; &quot;q&quot; "
                                        "&apos;s&apos; &#233; &#x1F600; &#X41;&#+65; &#; &#x; &#\xd9\xa1; &#1114112; &bogus; &#0; "
                                        "&#xD800; &\xc3\xa9; & ; &amp\" chk=\"&#65;&#x42;\"")},
        {"references in a line not UTF-8", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"a &amp; \xe9 &#233;\"")},
        {"not UTF-8 in the name", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"home/caf\xe9 \x8e.txt\" chk=\"x\"")},
        {"not UTF-8 elsewhere in the line", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"home/caf\xc3\xa9\" "
                                                 "chk=\"\xff\xfe\"")},
        {"a cut character of two bytes", item("size=\"5\" per=\"100\" trf_type=\"FULL\" fname=\"home/\xc3\" chk=\"x\"")},
        {"in sync in lower case, padded percentage", item("size=\"12\" per=\" 100 \" trf_type=\" file in sync \" "
                                                          "fname=\"/home/c.txt\" file_ver=\"4\" version=\"9\"")},
        {"in sync by its other name", item("size=\"12\" per=\"100\" trf_type=\"Sync File\" fname=\"home/c\"")},
        {"in sync through a reference", item("size=\"12\" per=\"100\" trf_type=\"SY&#78;C\" fname=\"home/c\"")},
        {"incremental, unfinished", item("size=\"90\" tottrf_sz=\"6\" per=\"45\" rate_trf=\" 1kB/s \" "
                                         "trf_type=\"incremental\" fname=\"home/big\"")},
        {"kind beyond ASCII", item("size=\"90\" per=\"100\" trf_type=\"\xc2\xa0INCREMENTAL\" fname=\"home/big\"")},
        {"numbers not plain digits", item("size=\" 12 \" tottrf_sz=\"1.5e3\" offset=\"-4\" per=\"100\" trf_type=\"FULL\" "
                                          "fname=\"home/n\"")},
        {"numbers with a reference and wide spaces", item("size=\"&#49;2\" tottrf_sz=\"\xc2\xa0" "7\" offset=\"\xef\xbc\x91\" "
                                                          "per=\"100\xc2\xa0\" trf_type=\"FULL\" fname=\"home/n\"")},
        {"a size too big for a count", item("size=\"99999999999999999999\" per=\"100\" trf_type=\"FULL\" fname=\"home/n\"")},
        {"empty values", item("size=\"\" per=\"\" trf_type=\"\" fname=\"home/e\" mpc=\"\" enc_name=\"\" chk=\"\" "
                              "rate_trf=\"\" file_ver=\"\"")},
        {"only a name", item("fname=\"home/only\"")},
        {"single quotes and tabs", "<item\tsize='3'\tper='100' trf_type='FULL' fname='home/q \"x\"'\t/>"},
        {"text before the element", "junk <" + item("size=\"3\" per=\"100\" trf_type=\"FULL\" fname=\"home/j\"").mid(1)},
        {"a repeated key", item("fname=\"a\" fname=\"b\" size=\"1\" per=\"100\" trf_type=\"FULL\"")},
        {"bracketed columns", "[7][ 1048576][2097152 ][9][0][100][ 1.00MB/s ][00:00:00][FULL][home/a & b]c \xc3\xa9.txt]"},
        {"bracketed columns not UTF-8", "[7][5][5][9][0][100][1kB/s][00:00:00][FULL][home/\xe9]"},
        {"no name", item("size=\"1\" per=\"100\"")},
        {"no file", item("fname=\"(null)\" per=\"100\"")},
        {"empty name", item("fname=\"\" per=\"100\"")},
        {"unterminated element", "<item fname=\"a\" per=\"100\""},
        {"unterminated quote", "<item fname=\"a per=\"100\"/>"},
        {"plain text", "plain text"},
        {"a lone bracket", "<"},
    };
    return lines;
}

struct Collector : CaldrixOutputParserEngine {
    int type = 0;
    QStringList got, nonRegular, traces;
    int engineOperationType() const override { return type; }
    long engineNumber() const override { return 1; }
    bool containsFileInBackupList(const QString&) const override { return false; }
    bool containsFileInSyncList(const QString&) const override { return false; }
    void parserDidReceiveProgressForFileData(const CaldrixCoreOperationProgressModel& r, std::optional<bool> s) override {
        got << syncText(s) + " " + describe(r).join(u'|');
    }
    void addSkippingNonRegularFile(const QString& l) override { nonRegular << l; }
    void parserTrace(const QString& t) override { traces << t; }
};

// What the engine hands its manager, in order.
class RecordingManager : public CaldrixEngineOperationManagerProtocol {
public:
    void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& r,
                                                              const CaldrixEngineDetails& d) override {
        got << syncText(d.syncFile) + " " + describe(r).join(u'|');
        kept.push_back(r);
    }
    void engineDidReceiveErrorForFileDatawithEngineDetails(const CaldrixOperationErrorDataModel&,
                                                           const CaldrixEngineDetails&) override {}
    void engineDidCompleteProcessingwithEngineDetails(const CaldrixEngineDetails&) override {}
    void reAdjustConsideredFilesCount(qint64, qint64) override {}
    QStringList got;
    std::vector<CaldrixCoreOperationProgressModel> kept;
};

}  // namespace

TEST(OutputLinesAsBytes, EachLineGivesTheRecordItsDecodedTextGives) {
    for (const int type : {int(EOnlineBackupOperation), int(EOnlineRestoreOperation)}) {
        for (const auto& [name, bytes] : oddLines()) {
            SCOPED_TRACE(std::string(name) + (type == EOnlineBackupOperation ? " (backup)" : " (restore)"));
            const QString text = Parser::decodeLineBytes(bytes);
            CaldrixCoreOperationProgressModel fromText, fromBytes;
            std::optional<bool> syncText_, syncBytes;
            Parser::LineTexts texts;
            const bool a = Parser::recordFromLine(text, type, &fromText, &syncText_);
            const bool b = Parser::recordFromBytes(QByteArrayView(bytes), type, &fromBytes, &syncBytes, &texts);
            ASSERT_EQ(a, b);
            if (!a) continue;
            EXPECT_EQ(syncText(syncText_), syncText(syncBytes));
            EXPECT_EQ(plain(describe(fromText)), plain(describe(fromBytes)));
        }
    }
}

TEST(OutputLinesAsBytes, OnlyAFileFoundInStepLosesItsVersionNumber) {
    struct Case {
        const char* name;
        QByteArray line;
        QString version;
    };
    const Case cases[] = {
        {"sent", item("size=\"1\" per=\"100\" trf_type=\"FULL\" fname=\"home/a\" file_ver=\"4\""), "4"},
        {"in step", item("size=\"1\" per=\"100\" trf_type=\"FILE IN SYNC\" fname=\"home/a\" file_ver=\"4\""), "-1"},
        {"unfinished", item("size=\"9\" per=\"45\" trf_type=\"FULL\" fname=\"home/a\" file_ver=\"4\""), "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaldrixCoreOperationProgressModel fromText, fromBytes;
        std::optional<bool> s1, s2;
        Parser::LineTexts texts;
        ASSERT_TRUE(Parser::recordFromLine(Parser::decodeLineBytes(c.line), EOnlineBackupOperation, &fromText, &s1));
        ASSERT_TRUE(Parser::recordFromBytes(QByteArrayView(c.line), EOnlineBackupOperation, &fromBytes, &s2, &texts));
        fromBytes.resolveDeferredTexts();
        EXPECT_EQ(fromText.fileVersionNumber, c.version);
        EXPECT_EQ(fromBytes.fileVersionNumber, c.version);
    }
}

TEST(OutputLinesAsBytes, ARecordKeptByItsReceiverHoldsItsOwnTexts) {
    // The parser reuses its line state for the next line: a receiver that
    // keeps a record must keep the texts of the line it was given.
    const QByteArray out = item("size=\"1\" per=\"100\" trf_type=\"FULL\" fname=\"home/a\" chk=\"first\" version=\"1\"") +
                           "\n" +
                           item("size=\"2\" per=\"100\" trf_type=\"FULL\" fname=\"home/b\" chk=\"second\" version=\"2\"") +
                           "\n";
    RecordingManager manager;
    CaldrixCoreOperationEngineOperation engine(1, {});
    engine.managerDelegate = &manager;
    engine.taskDidReceiveOutputLinesforEngine(QByteArrayView(out), nullptr);
    ASSERT_EQ(manager.kept.size(), 2u);
    EXPECT_EQ(manager.kept[0].checkSum, "first");
    EXPECT_EQ(manager.kept[0].version, "1");
    EXPECT_EQ(manager.kept[1].checkSum, "second");
    EXPECT_FALSE(manager.kept[0].hasDeferredTexts());
    // The per-file tables and counters see every file with its size.
    EXPECT_EQ(engine.engineBackupFileList.value("home/a"), 1u);
    EXPECT_EQ(engine.engineBackupFileList.value("home/b"), 2u);
    EXPECT_EQ(engine.engineStatsModel().totalBackedUpFileSizeForEngine, 3u);
}

// A whole output with the lines above, blank and space-only lines, CR/LF ends,
// skipped non-regular files and a line longer than many reads.
QByteArray mixedOutput() {
    QByteArray out;
    for (const auto& [name, bytes] : oddLines()) {
        out += bytes + "\n";
        out += bytes + "\r\n";
    }
    out += "\n\r\n   \t\n\xc2\xa0\xc2\xa0\n\xe3\x80\x80\r\n\xc2\xa0 x\n";
    out += "skipping non-regular file \"home/ann/fifo \xc3\xa9\"\n";
    out += "note: skipping non-regular file \"home/ann/sock\xe9\"\r\n";
    out += item("size=\"7\" per=\"100\" trf_type=\"FULL\" fname=\"home/" + QByteArray(50000, 'L') + "\xc3\xa9\"") + "\n";
    out += kFull + "\n";
    return out;
}

TEST(OutputLinesAsBytes, AWholeOutputGivesTheSameRecordsSkipsAndCounts) {
    const QByteArray out = mixedOutput();
    Collector fromText, fromBytes;
    Parser textParser, byteParser;
    textParser.setOpDelegate(&fromText);
    byteParser.setOpDelegate(&fromBytes);
    textParser.parseOutputForEngine(cx::transfer::Utf8LineDecoder::decodeLines(out));
    byteParser.parseOutputLinesForEngine(QByteArrayView(out));
    EXPECT_EQ(plain(fromText.got), plain(fromBytes.got));
    EXPECT_EQ(plain(fromText.nonRegular), plain(fromBytes.nonRegular));
    EXPECT_EQ(plain(fromText.traces), plain(fromBytes.traces));
    EXPECT_EQ(textParser.linesParsed(), byteParser.linesParsed());
    EXPECT_EQ(fromBytes.nonRegular.size(), 2);
    EXPECT_GT(fromBytes.got.size(), 20);
}

TEST(OutputLinesAsBytes, ReadsOfAnySizeGiveTheEngineWhatTheWholeTextGives) {
    // The last line has no end: the runner hands it on with one after the run.
    const QByteArray out = mixedOutput() + item("size=\"1\" per=\"100\" trf_type=\"FULL\" fname=\"home/last \xc3\xa9\"");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("OutData_0.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(out), out.size());
    }
    RecordingManager whole;
    {
        CaldrixCoreOperationEngineOperation engine(1, {});
        engine.managerDelegate = &whole;
        engine.taskDidReceiveDataforEngine(cx::transfer::Utf8LineDecoder::decodeLines(out + "\n"), nullptr);
    }
    ASSERT_GT(whole.got.size(), 20);
    // Reads of 1 and 3 bytes cut every character of two bytes and every line;
    // 4 KiB reads cut the long line over a dozen reads.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(64), qsizetype(4096), qsizetype(1) << 20}) {
        SCOPED_TRACE(chunk);
        RecordingManager manager;
        CaldrixCoreOperationEngineOperation engine(1, {});
        engine.managerDelegate = &manager;
        cx::transfer::OutputFileFollower follower(chunk);
        follower.setPath(path);
        QByteArrayView lines;
        while (follower.readLines(&lines))
            if (!lines.isEmpty()) engine.taskDidReceiveOutputLinesforEngine(lines, nullptr);
        QByteArray rest = follower.takeRestBytes();
        ASSERT_FALSE(rest.isEmpty());
        engine.taskDidReceiveOutputLinesforEngine(rest.append('\n'), nullptr);
        EXPECT_EQ(plain(manager.got), plain(whole.got));
        // One read plus the unfinished line, never the whole output.
        EXPECT_LE(follower.peakBufferedBytes(), chunk + 50100);
    }
}

TEST(OutputLinesAsBytes, AReceiverOfTextGetsTheLinesTheDecoderGives) {
    // Receivers other than the engine take text: each line is UTF-8, or Mac OS
    // Roman when it is not, whatever the other lines of the read are.
    struct TextReceiver : CaldrixCoreOperationProcessLibProtocol {
        QString got;
        void taskDidReceiveDataforEngine(const QString& t, CaldrixCoreOperationProcessLib*) override { got += t; }
        void taskDidReceiveErrorforEngine(const QString&, CaldrixCoreOperationProcessLib*) override {}
        void taskDidFinishedForEngine(CaldrixCoreOperationProcessLib*) override {}
        bool taskCancelledDuringExecution() override { return false; }
    };
    const std::pair<const char*, QByteArray> cases[] = {
        {"all UTF-8", "caf\xc3\xa9\nplain\n"},
        {"one line not UTF-8 among others", "caf\xc3\xa9\ncaf\xe9\nplain\n"},
        {"a cut character at a line's end", "a\xc3\nb\xc3\xa9\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TextReceiver r;
        r.taskDidReceiveOutputLinesforEngine(QByteArrayView(bytes), nullptr);
        cx::transfer::Utf8LineDecoder d;
        EXPECT_EQ(r.got.toStdString(), d.feed(bytes).toStdString());
        QString perLine;
        for (const QByteArray& l : bytes.chopped(1).split('\n')) perLine += Parser::decodeLineBytes(l + "\n");
        EXPECT_EQ(r.got.toStdString(), perLine.toStdString());
    }
}
