#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "daemon/foundation/TvXMLParserController.h"

TEST(XmlParsers, ItemAttributeMapsInDocumentOrder) {
    TvXMLParserController c(R"(<root v="1"><item a="x" b="y"/><plain/><item a="z"/></root>)");
    c.parseXML();
    const QVariantList items = c.iTemArray();
    ASSERT_EQ(items.size(), 3);  // the root has attributes too; <plain/> has none
    EXPECT_EQ(items[0].toMap()["v"].toString(), "1");
    EXPECT_EQ(items[1].toMap()["b"].toString(), "y");
    EXPECT_EQ(items[2].toMap()["a"].toString(), "z");
    c.resetItems();
    EXPECT_TRUE(c.iTemArray().isEmpty());
}

TEST(XmlParsers, MalformedReplyKeepsEarlierItems) {
    TvXMLParserController c(R"(<root><item a="1"/><item a="2"/><item a=broken/></root>)");
    c.parseXML();
    EXPECT_EQ(c.iTemArray().size(), 2);
}

TEST(XmlParsers, EntitiesAreNotExpandedFromOutside) {
    TvXMLParserController c(R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r><item a="&x;"/></r>)");
    c.parseXML();
    for (const QVariant& v : c.iTemArray()) EXPECT_FALSE(v.toMap()["a"].toString().contains("root:"));
}

TEST(XmlParsers, ActivityLogRecords) {
    QTemporaryDir dir;
    const QByteArray doc = QString(R"(<?xml version="1.0" encoding="utf-8"?><records>
      <status>outside a record</status>
      <record><datetime>03-07-2024 10:00:00</datetime><uname>acct</uname><status>Success</status>
        <content><![CDATA[Ref : a & b]]></content><optype>10</optype><unknown>skip</unknown>
        <logfile>%1</logfile><LOGNAME>Sess</LOGNAME></record>
      <record><files>3</files><logfile>/Library/Logs/x.log</logfile></record>
    </records>)").arg(dir.path()).toUtf8();
    LogParseOperation op(doc, nullptr);
    ASSERT_TRUE(op.parsedData().has_value());
    const QList<LogNode>& r = *op.parsedData();
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].uname, "acct");
    EXPECT_EQ(r[0].content, "Ref : a & b");
    EXPECT_EQ(r[0].optype, "10");
    EXPECT_EQ(r[0].logname, "Sess");   // element names compare in lower case
    EXPECT_EQ(r[0].logfile, dir.path());  // an existing file stays as it is
    EXPECT_EQ(r[1].files, "3");
    EXPECT_EQ(r[1].logfile, QDir::homePath() + "/Library/Logs/x.log");
    EXPECT_TRUE(r[1].status.isEmpty());  // the stray field outside a record was dropped
}

TEST(XmlParsers, EmptyAndBrokenLogs) {
    LogParseOperation empty("<records></records>", nullptr);
    ASSERT_TRUE(empty.parsedData().has_value());
    EXPECT_TRUE(empty.parsedData()->isEmpty());
    LogParseOperation broken("<records><record><uname>a</uname></record><record>", nullptr);
    EXPECT_FALSE(broken.parsedData().has_value());
    LogParseOperation garbage("\xff\xfe not xml", nullptr);
    EXPECT_FALSE(garbage.parsedData().has_value());
}
