// The older quota size run: "-j" (engine one) and "-J" (engine two) write the
// request list, the increment list and the size where the configuration says,
// and send nothing.
#include "Harness.h"

using namespace cx::standin;
using namespace cx::standin::test;

namespace {
class SizeRun : public ServerFixture {
protected:
    void configure() {
        std::string text = "state_root=" + state + "\n";
        for (const char* x : {"a", "b"})
            text += std::string("size_run_request_") + x + "=" + dir + "/req_" + x + "\nsize_run_increment_" + x + "=" + dir +
                    "/inc_" + x + "\nsize_run_size_" + x + "=" + dir + "/size_" + x + "\n";
        ASSERT_TRUE(writeWholeFile(conf, text));
    }
    std::string read(const std::string& name) { return readWholeFile(dir + "/" + name).value_or("<missing>"); }
};
}  // namespace

TEST_F(SizeRun, ListsAndSizesTheFilesThatExistAndSendsNothing) {
    configure();
    putFile(dir, "tree/a.txt", std::string(1000, 'a'), 1700000000);
    putFile(dir, "tree/b.txt", std::string(24, 'b'), 1700000000);
    const std::string list = write("list", dir + "/tree/a.txt\n" + dir.substr(1) + "/tree/b.txt\n" + dir + "/tree/gone.txt\n");
    struct Case {
        const char* flag;
        const char* suffix;
    } cases[] = {{"-j", "a"}, {"-J", "b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        Result r = run({"-v", "-t", c.flag, "--compress", "--inplace", "--port=443", "--timeout=90", "--block-size=30720",
                        "--progress", "--relative", "--files-from=" + list, "/", "ann@cxzeb.standin.test::tarvex/mac"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read(std::string("req_") + c.suffix), dir + "/tree/a.txt\r" + dir + "/tree/b.txt");
        EXPECT_EQ(read(std::string("inc_") + c.suffix), "");
        EXPECT_EQ(read(std::string("size_") + c.suffix), "1024");
    }
    EXPECT_EQ(dump().find("a.txt"), std::string::npos) << "a size run uploads nothing";
}
