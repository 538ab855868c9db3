#include <gtest/gtest.h>

#include "daemon/enumeration/DedupIndexRecords.h"

TEST(IndexRecords, LinesToFieldsTable) {
    struct Case {
        QString line;
        int option;
        int code;
        QString fname, restype, index, fullpath, recreate;
    } cases[] = {
        {R"(<item restype="F" fname="/a/b &amp; c.txt" index="3" fullpath_seekid="77" colour="red"/>)", 10, 0,
         "/a/b & c.txt", "F", "3", "77", ""},
        {R"(<item restype="D" fname="/a"/>)", 10, 0, "/a", "D", "", "", ""},
        {R"(<item index="-1"/>)", 10, 0, "", "", "-1", "", ""},
        {R"(<item last_recreate_time="1700000000" index="12"/>)", 10, 0, "", "", "12", "", "1700000000"},
        {"[1700000000][12][1][0][/x/y.txt]", 1, 0, "/x/y.txt", "", "", "", ""},
        {"[1700000000][12]", 1, -1, "", "", "", "", ""},
        {"no line at all", 1, -2, "", "", "", "", ""},
    };
    DedupFileIndexData r;
    for (const auto& c : cases) {
        const int code = TvSYNCParser::parseLine(c.line, &r, c.option, TvSYNCParser::Variant::Daemon);
        EXPECT_EQ(code, c.code) << c.line.toStdString();
        if (code != 0) continue;
        EXPECT_EQ(r.fname, c.fname) << c.line.toStdString();
        EXPECT_EQ(r.restype, c.restype) << c.line.toStdString();
        EXPECT_EQ(r.index, c.index) << c.line.toStdString();
        EXPECT_EQ(r.fullpath_seekid, c.fullpath) << c.line.toStdString();
        EXPECT_EQ(r.last_recreate_time, c.recreate) << c.line.toStdString();
    }
    // Reused: nothing of an earlier line stays.
    ASSERT_EQ(TvSYNCParser::parseLine(QStringLiteral(R"(<i size="5" thumb="1" del_indicate="0"/>)"), &r, 10,
                                      TvSYNCParser::Variant::Daemon),
              0);
    EXPECT_TRUE(r.fname.isNull());
    EXPECT_EQ(r.size, "5");
    EXPECT_EQ(r.thumb, "1");
}

TEST(IndexRecords, SearchRecordDescriptionAndRow) {
    DedupSearchData d;
    ASSERT_EQ(TvSYNCParser::parseLine(
                  QStringLiteral(R"(<r fname="/p/f" checksum="abc" version="2" repo_number="4" soft_link="0" ref_id="9" fullpath_seekid="55" extra="x"/>)"),
                  &d, 10, TvSYNCParser::Variant::Daemon),
              0);
    EXPECT_EQ(d.description(),
              "fileName /p/f \nfileChecksum abc  \nrefID 9 \nsoftLink 0 \nversion 2 \nrepoNumber 4 \nfullpath_seekid 55");
    const QVariantMap row = d.rowDictionary();
    EXPECT_EQ(row.value("FILE_PATH"), "/p/f");
    EXPECT_EQ(row.value("FULLPATH_SEEKID"), "55");
    EXPECT_EQ(row.size(), 7);
    d.DataForKey("zz", "no_such_field");
    EXPECT_EQ(d.rowDictionary(), row);
    d.ClearData();
    EXPECT_TRUE(d.fname.isNull() && d.checksum.isNull());
}
