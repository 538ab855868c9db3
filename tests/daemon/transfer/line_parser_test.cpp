// Output lines of the transfer utility -> (result, key/value pairs).
#include <gtest/gtest.h>

#include <QVariantMap>
#include <vector>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"

namespace {

using V = TvSYNCParser::Variant;

// Records the pairs in the order they arrive, and how often it was cleared.
struct Recorder : DataHandler {
    std::vector<std::pair<QString, QString>> pairs;
    int clears = 0;
    void DataForKey(const QString& value, const QString& key) override { pairs.emplace_back(key, value); }
    void ClearData() override {
        pairs.clear();
        ++clears;
    }
    QString get(const QString& k) const {
        for (auto& [key, v] : pairs)
            if (key == k) return v;
        return QString();
    }
};

struct Case {
    const char* name;
    QString line;
    int option;
    V variant;
    int result;
    std::vector<std::pair<QString, QString>> expected;  // exact pairs, in order
};

const QString Z = TvSYNCParser::missingCumulativeSize();

}  // namespace

TEST(LineParser, TableOfLines) {
    const std::vector<Case> cases = {
        {"empty", "", 0, V::Daemon, -1, {}},
        {"one char", "<", 0, V::Daemon, -1, {}},
        {"plain text", "connection established", 0, V::Daemon, -2, {}},
        {"ten columns",
         "[1024][2048][4096][8192][   0][50][1.00MB/s][00:00:02][FULL][Users/a/f.txt]", 0, V::Daemon, 0,
         {{"offset", "1024"}, {"size", "2048"}, {"tottrf_sz", "4096"}, {"tot_sz", "8192"},
          {"cum_size", "   0"}, {"per", "50"}, {"rate_trf", "1.00MB/s"}, {"remain_time", "00:00:02"},
          {"trf_type", "FULL"}, {"fname", "Users/a/f.txt"}}},
        {"nine columns get the padded skipped size",
         "[1][2][3][4][100][r][t][FILE IN SYNC][a b.txt]", 7, V::Daemon, 0,
         {{"offset", "1"}, {"size", "2"}, {"tottrf_sz", "3"}, {"tot_sz", "4"}, {"per", "100"},
          {"rate_trf", "r"}, {"remain_time", "t"}, {"trf_type", "FILE IN SYNC"},
          {"cum_size", Z}, {"fname", "a b.txt"}}},
        {"eight columns are too few", "[1][2][3][4][5][6][7][8]", 0, V::Daemon, -1, {}},
        {"name holding brackets keeps them",
         "[a][b][c][d][e][f][g][h][i][dir]x]/[y]]", 0, V::Daemon, 0,
         {{"offset", "a"}, {"size", "b"}, {"tottrf_sz", "c"}, {"tot_sz", "d"}, {"cum_size", "e"},
          {"per", "f"}, {"rate_trf", "g"}, {"remain_time", "h"}, {"trf_type", "i"},
          {"fname", "dir]x]/[y]"}}},
        {"eleven columns: the rest goes to the name", "[a][b][c][d][e][f][g][h][i][j][k]", 0, V::Daemon, 0,
         {{"offset", "a"}, {"size", "b"}, {"tottrf_sz", "c"}, {"tot_sz", "d"}, {"cum_size", "e"},
          {"per", "f"}, {"rate_trf", "g"}, {"remain_time", "h"}, {"trf_type", "i"}, {"fname", "j][k"}}},
        {"sync build: twelve transfer columns", "[a][b][c][d][e][f][g][h][i][n][2][ck]", 0, V::Sync, 0,
         {{"offset", "a"}, {"size", "b"}, {"tottrf_sz", "c"}, {"tot_sz", "d"}, {"cum_size", "e"},
          {"per", "f"}, {"rate_trf", "g"}, {"remain_time", "h"}, {"trf_type", "i"}, {"fname", "n"},
          {"version", "2"}, {"chk", "ck"}}},
        {"values are not trimmed", "[ -rw ][ 12 ][2024/01/01 10:00:00][/x y ]", 8, V::Daemon, 0,
         {{"perm", " -rw "}, {"size", " 12 "}, {"mod_time", "2024/01/01 10:00:00"}, {"fname", "/x y "}}},
        {"sync option 8 is the link column list", "[p][c][m][s][SUCCESS]", 8, V::Sync, 0,
         {{"fname", "p"}, {"checksum", "c"}, {"mdt", "m"}, {"fileSize", "s"}, {"status", "SUCCESS"}}},
        {"kind without columns takes no bracket line", "[a][b]", 10, V::Daemon, -1, {}},
        {"xml with entities and blanks inside quotes",
         "<item op=\"deleted\" fname=\"/a &amp; b/&lt;c&gt; &quot;d&quot; &apos;e&apos; &#233;&#x4E2D;\"/>", 4,
         V::Daemon, 0, {{"op", "deleted"}, {"fname", "/a & b/<c> \"d\" 'e' \xc3\xa9\xe4\xb8\xad"}}},
        {"xml ended by >", "<tree message=\"SUCCESS\" usedquota=\"10\">", 5, V::Daemon, 0,
         {{"message", "SUCCESS"}, {"usedquota", "10"}}},
        {"a faked attribute inside a value stays in the value",
         "<item fname=\"x&quot; op=&quot;deleted\" op=\"failed\"/>", 4, V::Daemon, 0,
         {{"fname", "x\" op=\"deleted"}, {"op", "failed"}}},
        {"unknown and invalid references stay", "<item fname=\"&nbsp;&#0;&#xD800;&;&amp\"/>", 4, V::Daemon, 0,
         {{"fname", "&nbsp;&#0;&#xD800;&;&amp"}}},
        {"element without attributes", "<item/>", 4, V::Daemon, 0, {}},
        {"daemon: text before the element is dropped", "cxzeb: <item op=\"deleted\" fname=\"/f\"/>", 4,
         V::Daemon, 0, {{"op", "deleted"}, {"fname", "/f"}}},
        {"sync: text before the element is no line", "cxzeb: <item op=\"deleted\"/>", 4, V::Sync, -2, {}},
        {"'<' without a later '>' is no line", "a < b", 4, V::Daemon, -2, {}},
        {"unterminated quote", "<item op=\"deleted fname=\"/f\"", 4, V::Daemon, -2, {}},
        {"unterminated quote at the end", "<item fname=\"/f", 4, V::Daemon, -2, {}},
        {"attribute without '='", "<item deleted fname=\"/f\"/>", 4, V::Daemon, -2, {}},
        {"unquoted value", "<item op=deleted/>", 4, V::Daemon, -2, {}},
        {"missing end of element", "<item op=\"deleted\"", 4, V::Daemon, -2, {}},
        {"invalid UTF-8 decoded as replacement characters",
         QString::fromUtf8("<item fname=\"/a\xff\xfe.txt\"/>"), 4, V::Daemon, 0,
         {{"fname", QString::fromUtf8("/a\xff\xfe.txt")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.DataForKey("stale", "stale");
        EXPECT_EQ(TvSYNCParser::parseLine(c.line, &r, c.option, c.variant), c.result);
        EXPECT_EQ(r.clears, 1);
        EXPECT_EQ(r.pairs, c.expected);
    }
}

TEST(LineParser, ProgramVariantSelectsTheTables) {
    Recorder r;
    EXPECT_EQ(TvSYNCParser::ParseLineStrHandlerColumanOption("x <item op=\"a\"/>", &r, 4), 0);
    TvSYNCParser::setProgramVariant(V::Sync);
    EXPECT_EQ(TvSYNCParser::ParseLineStrHandlerColumanOption("x <item op=\"a\"/>", &r, 4), -2);
    EXPECT_EQ(TvSYNCParser::HeadderForType(1).last(), "chk");
    TvSYNCParser::setProgramVariant(V::Daemon);
    EXPECT_EQ(TvSYNCParser::HeadderForType(1).last(), "fname");
}

TEST(LineParser, RecordsReusedForTwoLinesKeepNothingOfTheFirst) {
    FileTransferData f;
    ASSERT_EQ(TvSYNCParser::parseLine(
                  u"<item offset=\"1\" size=\"2\" per=\"100\" trf_type=\"FULL\" fname=\"a.txt\" chk=\"c1\" "
                  u"enc_name=\"e\" folder_id=\"9\" mpc=\"m\" file_ver=\"3\"/>",
                  &f, 0, V::Daemon),
              0);
    EXPECT_EQ(f.fname(), "a.txt");
    EXPECT_EQ(f.chk(), "c1");
    EXPECT_EQ(f.file_ver(), "3");
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item per=\"40\"/>", &f, 0, V::Daemon), 0);
    EXPECT_EQ(f.per(), "40");
    EXPECT_EQ(f.fname(), "(null)");
    EXPECT_TRUE(f.chk().isNull());
    EXPECT_TRUE(f.enc_name().isNull());

    DeleteHandlerData d;
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item op=\"deleted\" fname=\"/x\"/>", &d, 4, V::Daemon), 0);
    EXPECT_EQ(d.operationStatus(), "deleted");
    EXPECT_EQ(d.fileName(), "/x");
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item tot_items_deleted=\"7\"/>", &d, 4, V::Daemon), 0);
    EXPECT_TRUE(d.operationStatus().isNull());
    EXPECT_TRUE(d.fileName().isNull());
    EXPECT_EQ(d.totalItemsDeleted(), "7");
    // A bad line after a good one leaves an empty record, never the old values.
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item op=\"deleted", &d, 4, V::Daemon), -2);
    EXPECT_TRUE(d.totalItemsDeleted().isNull());
}

TEST(LineParser, RecordsOfTheConsumers) {
    LinkFileTransferData l;
    ASSERT_EQ(TvSYNCParser::parseLine(
                  u"<item fname=\"/a:b\" checksum=\"ab\" fileSeekID=\"1\" folderSeekID=\"2\" fullPathSeekID=\"3\" "
                  u"mdt=\"170\" fileSize=\"5\" status=\"FILE IN SYNC\"/>",
                  &l, 0, V::Daemon),
              0);
    EXPECT_EQ(l.fname(), "/a:b");
    EXPECT_EQ(l.status(), "FILE IN SYNC");
    EXPECT_EQ(l.fullPathSeekID(), "3");
    EXPECT_EQ(l.mdt(), "170");

    ZebFileListHandler z;
    ASSERT_EQ(TvSYNCParser::parseLine(
                  u"<item mod_time=\"2024/01/02 03:04:05\" size=\"9\" file_ver=\"2\" in_trash=\"0\" thumb=\"1\" "
                  u"restype=\"D\" ref_id=\"77\" rowid=\"78\" fname=\"/Docs/\"/>",
                  &z, 1, V::Daemon),
              0);
    EXPECT_EQ(z.fileName(), "/Docs/");
    EXPECT_EQ(z.fileType(), "D");
    EXPECT_EQ(z.modificationTime(), "2024/01/02 03:04:05");
    EXPECT_EQ(z.refID(), "77");
    EXPECT_EQ(z.rowId(), "78");
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item mdt=\"x\"/>", &z, 1, V::Daemon), 0);
    EXPECT_EQ(z.modificationTime(), "x");
    EXPECT_TRUE(z.fileName().isNull());

    TvSYNCParserDictionaryData dict;
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item trf_type=\"upload\" trf_rate=\"1.25MB/s\" bwrate=\"9\"/>", &dict, 5,
                                      V::Daemon),
              0);
    EXPECT_EQ(dict.dataDictionary().value("bwrate").toString(), "9");
    ASSERT_EQ(TvSYNCParser::parseLine(u"[10][2]", &dict, 5, V::Daemon), 0);
    EXPECT_EQ(dict.dataDictionary(), (QVariantMap{{"quota_used", "10"}, {"files_count", "2"}}));
}
