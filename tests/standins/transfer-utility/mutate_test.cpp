// Delete, trash, put back, purge and rename of the backup space.
#include "Harness.h"

using namespace cx::standin;
using namespace cx::standin::test;

namespace {

const std::string kHome = "ann@cxzeb.standin.test::home";

class Mutate : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        std::string src = dir + "/src";
        putFile(src, "a.txt", "aaaa", 1600000000);
        putFile(src, "D/x.txt", "xx", 1600000000);
        putFile(src, "D/y.txt", "yyy", 1600000000);
        putFile(src, "D/x.txt_THSML", "t", 1600000000);
        putFile(src, "D/E/z.txt", "zzzzz", 1600000000);
        ASSERT_EQ(backup("a.txt\nD/x.txt\nD/y.txt\nD/x.txt_THSML\nD/E/z.txt", src, "/M").status, 0);
    }
    Result op(std::vector<std::string> args, const std::string& list, const std::string& remote = "/") {
        std::vector<std::string> a = creds();
        a.insert(a.end(), args.begin(), args.end());
        if (!list.empty()) a.push_back("--files-from=" + write("list-" + std::to_string(++n_), list));
        a.push_back(kHome + remote);
        return run(a);
    }
    std::string used() {
        std::string q = op({"--get-quota"}, "").out;
        size_t p = q.find("usedquota=\"") + 11;
        return q.substr(p, q.find('"', p) - p);
    }
    int n_ = 0;
};

std::string deleted(const std::string& path) { return "<item op=\"deleted\" fname=\"" + path + "\"/>\n"; }

TEST_F(Mutate, DeleteReportsEachItemAndTheTotalAndTheMissingOne) {
    Result r = op({"--delete-items", "--no-relative", "--timeout=900"}, "/M/a.txt\n/M/D\n/M/missing.txt");
    EXPECT_EQ(r.status, 0);
    // The thumbnail follows its file but is not reported.
    EXPECT_EQ(r.out, deleted("/M/a.txt") + deleted("/M/D") + deleted("/M/D/E/z.txt") + deleted("/M/D/x.txt") +
                         deleted("/M/D/y.txt") + "<item tot_items_deleted=\"5\"/>\n");
    EXPECT_EQ(r.err, "IOERROR [/M/missing.txt] (in tarvex), Reason: No such file or directory\n");
    EXPECT_EQ(op({"--auth-list"}, "", "/M").out, "");

    Result trash = op({"--search", "--trash"}, "", "/M/");
    for (const char* p : {"/M/a.txt\"", "/M/D/\"", "/M/D/x.txt\"", "/M/D/y.txt\"", "/M/D/E/z.txt\""})
        EXPECT_NE(trash.out.find(std::string("fname=\"") + p), std::string::npos) << p << trash.out;
    EXPECT_EQ(trash.out.find("_THSML"), std::string::npos);

    // Put back restores the folder with everything in it, the thumbnail too.
    std::string before = used();
    Result back = op({"--moveto-original"}, "/M/D\n/M/never-deleted");
    EXPECT_EQ(back.out, "<item op=\"moved successfully\" fname=\"/M/D\"/>\n"
                        "<item op=\"not in trash\" fname=\"/M/never-deleted\"/>\n");
    EXPECT_EQ(back.err, "");
    Result listing = op({"--auth-list"}, "", "/M/D");
    EXPECT_NE(listing.out.find("thumb=\"1\""), std::string::npos) << listing.out;
    EXPECT_EQ(countOf(listing.out, "<item"), 3) << listing.out;  // E, x.txt, y.txt
    EXPECT_EQ(used(), before);

    // Purge frees the quota of what it removes.
    Result purge = op({"--deletefrom-trash", "--timeout=900"}, "/M/a.txt");
    EXPECT_EQ(purge.out, deleted("/M/a.txt") + "<item tot_items_deleted=\"1\"/>\n");
    EXPECT_EQ(std::stoll(used()), std::stoll(before) - 4);
    EXPECT_EQ(op({"--search", "--trash"}, "", "/").out, "<item items_found=\"0\" status=\"COMPLETED\"/>\n");
    Result again = op({"--empty-trash"}, "/M/a.txt");
    EXPECT_EQ(again.err, "IOERROR [/M/a.txt] (in tarvex), Reason: No such file or directory\n");
}

TEST_F(Mutate, PutBackOverALiveNameKeepsBothAndEmptyTrashPurgesEverything) {
    ASSERT_EQ(op({"--delete-items"}, "/M/a.txt").status, 0);
    std::string src = dir + "/src2";
    putFile(src, "a.txt", "new a", 1600000100);
    ASSERT_EQ(backup("a.txt", src, "/M").status, 0);
    Result back = op({"--moveto-original"}, "/M/a.txt");
    EXPECT_EQ(back.out, "<item op=\"moved successfully\" fname=\"/M/a.txt\"/>\n");
    Result l = op({"--auth-list"}, "", "/M");
    EXPECT_NE(l.out.find("fname=\"a.txt\""), std::string::npos);
    EXPECT_NE(l.out.find("fname=\"a.txt (restored)\""), std::string::npos) << l.out;

    ASSERT_EQ(op({"--delete-items"}, "/M/D").status, 0);
    Result empty = op({"--empty-trash"}, "");
    EXPECT_EQ(countOf(empty.out, "op=\"deleted\""), 3) << empty.out;  // the files of the folder
    EXPECT_EQ(used(), "9");  // "aaaa" and "new a"; nothing of the purged folder
    std::string d = dump();
    EXPECT_EQ(d.find("/M/D/"), std::string::npos) << d;
}

TEST_F(Mutate, RenameAnswersPerPairAndLosesNothingOnFailure) {
    std::string before = dump();
    Result r = op({"-v", "--timeout=90", "--rename2"},
                  "--O=/M/nope.txt\n--N=/M/new.txt\n--O=/M/a.txt\n--N=/M/D/x.txt\n--O=/M/a.txt\n--N=/M/../etc/x",
                  "");
    EXPECT_EQ(r.out,
              "<item op_status=\"failed\" oldname=\"/M/nope.txt\" newname=\"/M/new.txt\" desc=\"invalid old path\"/>\n"
              "<item op_status=\"failed\" oldname=\"/M/a.txt\" newname=\"/M/D/x.txt\" desc=\"file or folder exists\"/>\n"
              "<item op_status=\"failed\" oldname=\"/M/a.txt\" newname=\"/M/../etc/x\" desc=\"invalid new path\"/>\n");
    EXPECT_EQ(dump(), before);

    Result ok = op({"--rename2"}, "--O=/M/D\n--N=/M/Renamed/D2\n--O=/M/a.txt\n--N=/M/b.txt", "");
    EXPECT_EQ(ok.out, "<item op_status=\"success\" oldname=\"/M/D\" newname=\"/M/Renamed/D2\" desc=\"\"/>\n"
                      "<item op_status=\"success\" oldname=\"/M/a.txt\" newname=\"/M/b.txt\" desc=\"\"/>\n");
    std::string d = dump();
    EXPECT_EQ(versionsIn(d, "/M/Renamed/D2/E/z.txt"), std::vector<int>{1});
    EXPECT_EQ(versionsIn(d, "/M/b.txt"), std::vector<int>{1});
    EXPECT_EQ(d.find("/M/D/"), std::string::npos);
    Result restored = restore("Renamed/D2/E/z.txt", dir + "/out", "/M/");
    EXPECT_EQ(readWholeFile(dir + "/out/Renamed/D2/E/z.txt").value_or(""), "zzzzz") << restored.err;
}

TEST_F(Mutate, MakeCurrentStoresAnOldVersionAsTheNewest) {
    std::string src = dir + "/src";
    putFile(src, "a.txt", "second", 1600000200);
    ASSERT_EQ(backup("a.txt", src, "/M").status, 0);
    Result r = op({"--make-current=1"}, "", "/M/a.txt");
    EXPECT_NE(r.out.find("size=\"4\" ver=\"3\""), std::string::npos) << r.out << r.err;
    EXPECT_EQ(versionsIn(dump(), "/M/a.txt"), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(restore("a.txt", dir + "/out", "/M/").status, 0);
    EXPECT_EQ(readWholeFile(dir + "/out/a.txt").value_or(""), "aaaa");
    Result missing = op({"--make-current=7"}, "", "/M/a.txt");
    EXPECT_EQ(missing.err, "IOERROR [/M/a.txt_TVVER7] (in tarvex), Reason: No such file or directory\n");
}

}  // namespace

namespace {

TEST_F(Mutate, AFaultWithSkipLetsTheFirstMatchingRunsPass) {
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=* E2 mode=delete skip=1"}).status, 0);
    // The first delete passes, every later one meets the fault; other modes never do.
    Result first = op({"--delete-items", "--no-relative"}, "/M/a.txt");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, deleted("/M/a.txt") + "<item tot_items_deleted=\"1\"/>\n");
    EXPECT_NE(op({"--auth-list"}, "", "/M").status, 10);
    for (int i = 0; i < 2; ++i) {
        Result later = op({"--delete-items", "--no-relative"}, "/M/D/x.txt");
        EXPECT_EQ(later.status, 10);
        EXPECT_NE(later.err.find("Network is unreachable"), std::string::npos) << later.err;
    }
}

}  // namespace
