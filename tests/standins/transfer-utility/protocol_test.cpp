// Argument expansion, remotes, line formats and the encoded credential form.
#include "standins/transfer-utility/Arguments.h"
#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

using namespace cx::standin;

namespace {

class ArgFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cx-standin-args-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content) {
        writeWholeFile(dir + "/" + name, content);
        return dir + "/" + name;
    }
    std::string dir;
};

TEST_F(ArgFiles, EveryInvocationShapeGivesTheSameRun) {
    const std::string self = "/opt/cx/cxzeb";
    const std::string body = "--files-from=/l\n--o=/o\n--xml-output\n--port=443\n/\nann@h::home/MacA";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string fileText;
    };
    std::vector<Case> cases = {
        {"plain", {"--password-file=/p", "--files-from=/l", "--o=/o", "--xml-output", "--port=443", "/", "ann@h::home/MacA"}, ""},
        {"daemon", {"--password-file=/p", "", "--app-id=MAC", "--utf8-cmd=@"}, body},
        {"app, own path repeated", {self, "--utf8-cmd=@"}, self + "\n--password-file=/p\n" + body + "\n"},
        {"app with key", {"--password-file=/p", "--utf8-cmd=@"}, "\n" + body + "\n\n"},
        {"file only, repeated option", {"--utf8-cmd=@"}, "--port=4437\n--password-file=/p\n" + body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = c.argv;
        for (auto& a : argv)
            if (a == "--utf8-cmd=@") a = "--utf8-cmd=" + file("args", c.fileText);
        Invocation inv = expandArguments(argv, {self});
        EXPECT_EQ(inv.usageError, "");
        EXPECT_EQ(inv.value("--password-file"), "/p");
        EXPECT_EQ(inv.value("--files-from"), "/l");
        EXPECT_EQ(inv.value("--port"), "443");
        EXPECT_TRUE(inv.has("--xml-output"));
        EXPECT_EQ(inv.positionals, (std::vector<std::string>{"/", "ann@h::home/MacA"}));
    }
}

TEST_F(ArgFiles, BadArgumentsAreUsageErrors) {
    EXPECT_NE(expandArguments({"--frobnicate"}, {}).usageError.find("unknown option --frobnicate"), std::string::npos);
    EXPECT_NE(expandArguments({"--xml-output=1"}, {}).usageError, "");   // a flag takes no value
    EXPECT_NE(expandArguments({"--files-from"}, {}).usageError, "");     // a valued option needs one
    EXPECT_NE(expandArguments({"--utf8-cmd=" + dir + "/absent"}, {}).usageError.find("cannot read argument file"),
              std::string::npos);
    std::string inner = file("inner", "--xml-output");
    EXPECT_NE(expandArguments({"--utf8-cmd=" + file("outer", "--utf8-cmd=" + inner)}, {}).usageError, "");
}

TEST_F(ArgFiles, ArgumentLinesKeepBlanksAndAreRecorded) {
    Invocation inv = expandArguments({"--utf8-cmd=" + file("a", "--files-from=/my list.txt\n/Users/a b\nu@h::home/x y")}, {});
    EXPECT_EQ(inv.value("--files-from"), "/my list.txt");
    EXPECT_EQ(inv.positionals, (std::vector<std::string>{"/Users/a b", "u@h::home/x y"}));
    EXPECT_EQ(inv.argFileLines.size(), 3u);
}

TEST(Remote, ParsesAndNormalises) {
    struct Case {
        std::string text, user, host, module, path;
    };
    for (const Case& c : std::vector<Case>{
             {"ann@srv.example::home", "ann", "srv.example", "home", "/"},
             {"ann@srv::home/", "ann", "srv", "home", "/"},
             {"Ann@10.0.0.1::home//Users/a/Docs/", "Ann", "10.0.0.1", "home", "/Users/a/Docs"},
             {"a@b@srv::tarvex/x", "a@b", "srv", "tarvex", "/x"},
         }) {
        auto r = parseRemote(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->user, c.user);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->module, c.module);
        EXPECT_EQ(r->path, c.path);
    }
    EXPECT_FALSE(parseRemote("/local/path"));
    EXPECT_FALSE(parseRemote("@srv::home"));
}

TEST(Paths, EscapingComponentsAreRefused) {
    EXPECT_FALSE(safeComponents("../etc/passwd"));
    EXPECT_FALSE(safeComponents("a/../../b"));
    EXPECT_FALSE(safeComponents(std::string("a\0b", 3)));
    EXPECT_EQ(*safeComponents("/a//b/./c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*safeComponents("a/..b/c.."), (std::vector<std::string>{"a", "..b", "c.."}));
    EXPECT_EQ(joinServerPath("/MacA", "/Users//a/"), "/MacA/Users/a");
}

TEST(Lines, ProgressLineEscapesNamesThatLookLikeMarkup) {
    Progress p;
    p.fname = "a \"b\" <c> & op=\"deleted\" 'd'\x01";
    p.trfType = "FULL";
    p.size = 5;
    p.version = 2;
    std::string line = progressXml(p, true);
    EXPECT_EQ(line.find("fname=\"a &quot;b&quot; &lt;c&gt; &amp; op=&quot;deleted&quot; &apos;d&apos;&#1;\""),
              line.find("fname="));
    EXPECT_EQ(line.find("op=\""), std::string::npos) << line;  // escaped: no attribute can be faked
    EXPECT_TRUE(line.rfind("<item offset=", 0) == 0);
    EXPECT_TRUE(endsWith(line, "/>"));
    EXPECT_NE(line.find(" per=\"100\" pct=\"100%\" "), std::string::npos);
    EXPECT_NE(line.find(" file_ver=\"2\" version=\"2\" "), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Lines, BracketLineHasTenColumnsAndReachesTheLengthThreshold) {
    Progress p;
    p.fname = "x]y";
    p.trfType = "FILE IN SYNC";
    std::string line = progressBracket(p, true);
    EXPECT_GE(line.size(), 76u);
    EXPECT_EQ(std::count(line.begin(), line.end(), '['), 10);
    EXPECT_TRUE(endsWith(line, "[FILE IN SYNC][x]y]"));
    EXPECT_EQ(line.substr(0, 17), "[              0]");
}

TEST(Lines, ChecksumLineSplitsAtTheLastColon) {
    std::string line = checksumLine("/Vol/a:b/c.txt", "0cc175b9c0f1b6a831c399e269772661", 1700000000, 1, "R1");
    size_t colon = line.rfind(':');
    EXPECT_EQ(line.substr(0, colon), "/Vol/a:b/c.txt");
    std::vector<std::string> fields = splitList(line.substr(colon + 1), '$');
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(fields[1], "1700000000");
    EXPECT_EQ(fields[2], "1");
    EXPECT_EQ(fields[3], seekId("c.txt"));
    EXPECT_EQ(fields[4], seekId("R1/Vol/a:b"));
    EXPECT_EQ(fields[5], seekId("R1/Vol/a:b/c.txt"));
    EXPECT_NE(seekId("R1/x"), seekId("R2/x"));
    EXPECT_LT(std::stoull(seekId("anything")), 1ULL << 63);
}

TEST(Credentials, EveryRequestFormDecodesToThePlainValue) {
    const std::string prefix = "CxEncPfx01";
    for (std::string plain : {"s3cret", "pä ss=wörd", "a", "abcd"}) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(plainFromEncodeRequest(prefix + encodeTransport(plain), prefix), plain);
        EXPECT_EQ(plainFromEncodeRequest(plain, prefix), plain);
        std::string enc = encodeSecret(plain);
        EXPECT_EQ(enc.find('\n'), std::string::npos);
        EXPECT_EQ(decodeSecret(enc), plain);
        EXPECT_EQ(decodeSecret(plain), plain);  // not encoded: taken as plain
    }
    // A frame whose length field lies is not transport encoding.
    EXPECT_FALSE(decodeTransport(base64Encode(base64Encode("30000000009abc"))));
}

}  // namespace
