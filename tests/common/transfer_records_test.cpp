// The transfer record takes its fields straight from the line; it must keep
// exactly what the key-by-key dictionary of the same line holds.
#include <gtest/gtest.h>

#include <QString>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TvSYNCParser.h"

namespace {

const char* const kFieldKeys[] = {
    "offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "pct", "rate_trf", "remain_time", "trf_type", "fname",
    "file_ver", "version", "mpc", "enc_name", "folder_id", "chk", "complete_seekid", "soft_link", "checksum_changed",
    "initial_checksum", "file_mdt"};

}  // namespace

TEST(FileTransferData, EveryFieldOfALineMatchesTheDictionaryOfTheSameLine) {
    struct Case {
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"every field, entities, empty values",
         "<item offset=\"1\" size=\"2\" tottrf_sz=\"3\" tot_sz=\"4\" cum_size=\"5\" per=\"100\" pct=\"100%\" "
         "rate_trf=\"1.00MB/s\" remain_time=\"00:00:02\" trf_type=\"FULL\" fname=\"a &amp; b/c&#233;.pdf\" file_ver=\"7\" "
         "version=\"8\" chk=\"abc\" mpc=\"\" enc_name=\"e\" folder_id=\"f\" complete_seekid=\"99\" soft_link=\"0\" "
         "checksum_changed=\"1\" initial_checksum=\"ic\" file_mdt=\"1700000000\" unknown=\"x\"/>"},
        {"text before the element, single quotes, a repeated key wins last",
         "progress: <item fname='x' size='1' size='2' per=' 40 '>"},
        {"bracketed columns", "[1][2][3][4][5][100][1kB/s][00:00:01][FULL][Users/a]b.txt]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = QString::fromUtf8(c.line);
        FileTransferData record;
        TvSYNCParserDictionaryData dict;
        ASSERT_EQ(TvSYNCParser::parseLine(line, &record, 0, TvSYNCParser::Variant::Daemon), TvSYNCParser::kParsed);
        ASSERT_EQ(TvSYNCParser::parseLine(line, &dict, 0, TvSYNCParser::Variant::Daemon), TvSYNCParser::kParsed);
        int present = 0;
        for (const char* key : kFieldKeys) {
            const auto f = FileTransferData::fieldForKey(QString::fromLatin1(key));
            ASSERT_NE(f, FileTransferData::FieldCount) << key;
            const QVariant expected = dict.dataDictionary().value(QString::fromLatin1(key));
            EXPECT_EQ(record.value(f), expected.toString()) << key;
            EXPECT_EQ(record.value(f).isNull(), !expected.isValid()) << key << ": a missing field stays null";
            present += expected.isValid();
        }
        EXPECT_GT(present, 1);
    }
    EXPECT_EQ(FileTransferData::fieldForKey(u"unknown"), FileTransferData::FieldCount);
    EXPECT_EQ(FileTransferData::fieldForKey(u"Fname"), FileTransferData::FieldCount) << "keys are exact";

    // A malformed element leaves nothing from the line in the record.
    FileTransferData record;
    ASSERT_EQ(TvSYNCParser::parseLine(u"<item fname=\"a\" size=\"1/>", &record, 0, TvSYNCParser::Variant::Daemon),
              TvSYNCParser::kNotALine);
    EXPECT_TRUE(record.value(FileTransferData::Fname).isNull());
}
