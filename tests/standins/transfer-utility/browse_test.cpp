// Listings, searches, sizes and account queries against one fixture server state:
// exact output, paging, and the length thresholds of the readers.
#include "Harness.h"

#include <chrono>
#include <set>
#include <thread>

using namespace cx::standin;
using namespace cx::standin::test;

namespace {

const std::string kHome = "ann@cxzeb.standin.test::home";

std::string entry(const std::string& restype, const std::string& size, const std::string& ver, const std::string& time,
                  const std::string& thumb, const std::string& name) {
    return "<item restype=\"" + restype + "\" size=\"" + size + "\" file_ver=\"" + ver + "\" mod_time=\"" + time +
           "\" thumb=\"" + thumb +
           "\" attrib_ornt=\"\" attrib_star=\"\" attrib_desc=\"\" share_id=\"\" share_access=\"\" save_time=\"\" "
           "fname=\"" + name + "\" split_backup=\"0\"/>\n";
}

std::string hit(const std::string& time, const std::string& size, const std::string& ver, const std::string& trash,
                const std::string& thumb, const std::string& restype, const std::string& id, const std::string& name) {
    return "<item mod_time=\"" + time + "\" size=\"" + size + "\" file_ver=\"" + ver + "\" in_trash=\"" + trash +
           "\" thumb=\"" + thumb + "\" restype=\"" + restype + "\" ref_id=\"" + id + "\" rowid=\"" + id +
           "\" fname=\"" + name + "\"/>\n";
}

std::string summary(int n, const char* status = "COMPLETED") {
    return "<item items_found=\"" + std::to_string(n) + "\" status=\"" + status + "\"/>\n";
}

class Browse : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\ntimezone=UTC\nfixed_rates=1\n"));
    }

    Result query(std::vector<std::string> args, const std::string& remotePath) {
        std::vector<std::string> a = creds();
        a.insert(a.end(), args.begin(), args.end());
        a.push_back(kHome + remotePath);
        return run(a);
    }

    // /MacA with a one-character file, a folder with a thumbnail side entry, a
    // sub-folder, a second version made after `instant`, and one trashed file.
    void buildFixture() {
        std::string src = dir + "/src";
        putFile(src, "a", "1", 1600000000);
        putFile(src, "Docs/Report.txt", "report", 1600000100);
        putFile(src, "Docs/notes.TXT", "nn", 1600000200);
        putFile(src, "Docs/pic.jpg", "jpg", 1600000300);
        putFile(src, "Docs/pic.jpg_THSML", "th", 1600000300);
        putFile(src, "Docs/sub/deep.txt", "deep", 1600000400);
        putFile(src, "Docs/gone.txt", "bye", 1600000500);
        Result first = backup("a\nDocs/Report.txt\nDocs/notes.TXT\nDocs/pic.jpg\nDocs/pic.jpg_THSML\nDocs/sub/deep.txt\n"
                              "Docs/gone.txt",
                              src);
        ASSERT_EQ(first.status, 0) << first.err;
        for (const std::string& line : splitLines(first.out))
            EXPECT_GE(line.size(), 76u) << "progress readers skip shorter lines: " << line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        instant = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        putFile(src, "Docs/Report.txt", "report v2", 1600000600);
        ASSERT_EQ(backup("Docs/Report.txt", src).status, 0);
        Result del = query({"--delete-items", "--files-from=" + write("del", "/MacA/Docs/gone.txt")}, "/");
        ASSERT_EQ(del.status, 0) << del.err;
        for (auto& a : std::vector<std::vector<std::string>>{
                 {"set-account", "--state-root=" + state, "--user=ann", "--quota=1000000", "--hlimit=5000",
                  "--db-size=4096", "--last-recreate-ns=1700000000000000000"}})
            ASSERT_EQ(admin(a).status, 0);
    }

    int64_t instant = 0;
};

TEST_F(Browse, RequestsAgainstTheFixtureGiveExactOutput) {
    buildFixture();
    const std::string t0 = "2020/09/13 12:26:40", t100 = "2020/09/13 12:28:20", t200 = "2020/09/13 12:30:00",
                      t300 = "2020/09/13 12:31:40", t400 = "2020/09/13 12:33:20", t500 = "2020/09/13 12:35:00",
                      t600 = "2020/09/13 12:36:40";
    const std::string at = "--snapshot-edate=" + std::to_string(instant);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string remote, out, err;
    };
    const std::vector<Case> cases = {
        {"listing of the top, second form", {"--timeout=900", "--auth-list2"}, "//MacA",
         entry("D", "0", "", t600, "0", "Docs") + entry("F", "1", "1", t0, "0", "a")},
        {"listing with the side entry folded into its file", {"--auth-list"}, "/MacA/Docs",
         entry("F", "9", "2", t600, "0", "Report.txt") + entry("F", "2", "1", t200, "0", "notes.TXT") +
             entry("F", "3", "1", t300, "1", "pic.jpg") + entry("D", "0", "", t400, "0", "sub")},
        {"folders only", {"--auth-list", "--folder"}, "/MacA/Docs", entry("D", "0", "", t400, "0", "sub")},
        {"trash listing", {"--auth-list", "--trash"}, "/MacA/Docs", entry("F", "3", "1", t500, "0", "gone.txt")},
        {"trash listing of the top", {"--auth-list", "--trash"}, "/", entry("D", "0", "", t500, "0", "MacA")},
        {"snapshot between the two versions",
         {"--timeout=900", "--snap-shot2", "--snapshot-sdate=0", at},
         "/MacA/Docs",
         entry("F", "6", "1", t100, "0", "Report.txt") + entry("F", "3", "1", t500, "0", "gone.txt") +
             entry("F", "2", "1", t200, "0", "notes.TXT") + entry("F", "3", "1", t300, "1", "pic.jpg") +
             entry("D", "0", "", t400, "0", "sub")},
        {"missing folder", {"--auth-list"}, "/MacA/Nope", "",
         "IOERROR [/MacA/Nope] (in tarvex), Reason: No such file or directory\n"},
        {"search with a wildcard key, any case", {"--search", "--file"}, "/MacA/Docs/*.txt",
         hit(t600, "9", "2", "0", "0", "F", "4", "/MacA/Docs/Report.txt") +
             hit(t200, "2", "1", "0", "0", "F", "5", "/MacA/Docs/notes.TXT") +
             hit(t400, "4", "1", "0", "0", "F", "9", "/MacA/Docs/sub/deep.txt") + summary(3)},
        {"search with a wildcard key, exact case", {"--search", "--case"}, "/MacA/Docs/*.txt",
         hit(t600, "9", "2", "0", "0", "F", "4", "/MacA/Docs/Report.txt") +
             hit(t400, "4", "1", "0", "0", "F", "9", "/MacA/Docs/sub/deep.txt") + summary(2)},
        {"search by substring finds folders, not side entries", {"--search"}, "/MacA/Docs/S",
         hit(t200, "2", "1", "0", "0", "F", "5", "/MacA/Docs/notes.TXT") +
             hit(t400, "0", "", "0", "0", "D", "8", "/MacA/Docs/sub/") + summary(2)},
        {"search of the trash", {"--search", "--trash"}, "/",
         hit(t500, "3", "1", "1", "0", "F", "10", "/MacA/Docs/gone.txt") + summary(1)},
        {"search as of the instant", {"--all", "--snap-shot2", "--snapshot-sdate=0", at, "--case"}, "/MacA/Docs/",
         hit(t100, "6", "1", "0", "0", "F", "4", "/MacA/Docs/Report.txt") +
             hit(t200, "2", "1", "0", "0", "F", "5", "/MacA/Docs/notes.TXT") +
             hit(t300, "3", "1", "0", "1", "F", "6", "/MacA/Docs/pic.jpg") +
             hit(t400, "4", "1", "0", "0", "F", "9", "/MacA/Docs/sub/deep.txt") +
             hit(t500, "3", "1", "0", "0", "F", "10", "/MacA/Docs/gone.txt") + summary(5)},
        {"search below a missing folder", {"--search"}, "/MacA/Nope/x", "",
         "IOERROR [/MacA/Nope] (in tarvex), Reason: No such file or directory\n"},
        {"folder size", {"-v", "--get-size"}, "/MacA/Docs", "<item folder_size=\"18\" files_count=\"4\"/>\n"},
        {"folder size as of the instant", {"--snap-shot2", "--snapshot-sdate=0", at, "--folder-size"}, "/MacA/Docs",
         "<item folder_size=\"18\" files_count=\"5\"/>\n"},
        {"quota", {"--timeout=30", "--get-quota"}, "/",
         "<tree message=\"SUCCESS\" totalquota=\"1000000\" usedquota=\"30\" filecount=\"6\" hlimit=\"5000\"/>\n"},
        {"quick recount", {"--quota-fromfile"}, "/", "<item quota_used=\"30\" files_count=\"6\"/>\n"},
        {"database type", {"--db-type2"}, "/", "<tree message=\"SUCCESS\" desc=\"new db\" n_acc=\"0\" db_size=\"4096\"/>\n"},
        {"upload rate", {"--timeout=60", "--trf-uprate", "--trf-time=10"}, "/",
         "<item trf_type=\"upload\" trf_rate=\"1.25MB/s\" bwrate=\"1250000\"/>\n"},
        {"last change index", {"--fileindex-last"}, "/",
         "<item last_recreate_time=\"1700000000000000000\" index=\"9\"/>\n"},
        {"deduplication status", {"--get-dedup-status"}, "/", "<item dedup_status=\"ENABLED\"/>\n"},
        {"versions, oldest first", {"--version-info", "--no-relative"}, "/MacA/Docs/Report.txt",
         "<item mod_time=\"" + t100 + "\" size=\"6\" ver=\"1\" desc=\"\"/>\n<item mod_time=\"" + t600 +
             "\" size=\"9\" ver=\"2\" desc=\"\"/>\n"},
        {"versions of a trashed file", {"--version-info", "--trash"}, "/MacA/Docs/gone.txt",
         "<item mod_time=\"" + t500 + "\" size=\"3\" ver=\"1\" desc=\"\"/>\n"},
        {"versions of a missing file", {"--version-info"}, "/MacA/Docs/none.txt", "",
         "IOERROR [/MacA/Docs/none.txt] (in tarvex), Reason: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = query(c.args, c.remote);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Browse, EmptyFolderListsAsEmptySuccessAndDevicesAreListed) {
    Result mk = query({"--create-dir=Empty"}, "/MacA");
    EXPECT_EQ(mk.out, "<item op_status=\"success\" dir_name=\"Empty\" desc=\"create directory\"/>\n");
    Result again = query({"--create-dir=Empty"}, "/MacA");
    EXPECT_EQ(again.out, "<item op_status=\"failed\" dir_name=\"Empty\" desc=\"file or folder exists\"/>\n");
    Result empty = query({"--auth-list"}, "/MacA/Empty");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(query({"--search"}, "/MacA/Empty/").out, summary(0));

    Result none = query({"--list-device"}, "/");
    EXPECT_EQ(none.out, "No devices found\n");
    ASSERT_EQ(admin({"add-device", "--state-root=" + state, "--user=ann", "--device-id=D1", "--nick-name=Office",
                     "--uid=U1", "--os=Linux", "--location=x", "--ip=10.0.0.1", "--ctime=1600000000"})
                  .status,
              0);
    Result made = query({"--create-bucket", "--timeout=900", "--nick-name=Home", "--uid=U2", "--os=Linux",
                         "--location=y", "--bucket-type=D"},
                        "/");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("status=\"SUCCESS\""), std::string::npos);
    Result dup = query({"--create-bucket", "--nick-name=Office"}, "/");
    EXPECT_EQ(dup.err, "@ERROR: bucket exists with same nick name\n");
    Result list = query({"--list-device"}, "/");
    std::vector<std::string> lines = splitLines(list.out);
    ASSERT_EQ(lines.size(), 2u) << list.out;
    EXPECT_EQ(lines[0], "<item in_trash=\"0\" loc=\"x\" server_root=\"D1\" bucket_ctime=\"2020/09/13 12:26:40\" "
                        "device_id=\"D1\" bucket_type=\"D\" uid=\"U1\" nick_name=\"Office\" os=\"Linux\" ip=\"10.0.0.1\"/>");
    EXPECT_NE(lines[1].find("nick_name=\"Home\""), std::string::npos);
    Result link = query({"--link-bucket", "--device-id=D1", "--uid=U9", "--nick-name=Desk"}, "/");
    EXPECT_EQ(link.out, "<item status=\"SUCCESS\" device_id=\"D1\" server_root=\"D1\" nick_name=\"Desk\"/>\n");
    EXPECT_EQ(query({"--link-bucket", "--device-id=NOPE"}, "/").err, "@ERROR: Invalid device id\n");
}

// Pages of a search, followed the way each caller follows them.
class Paging : public Browse {
protected:
    void SetUp() override {
        Browse::SetUp();
        std::string src = dir + "/src", list;
        for (int i = 0; i < 7; ++i) {
            std::string rel = "F" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt";
            putFile(src, rel, std::to_string(i), 1600000000);
            list += (list.empty() ? "" : "\n") + rel;
        }
        ASSERT_EQ(backup(list, src, "/M").status, 0);
        Result all = query({"--search"}, "/M/");
        for (const std::string& l : splitLines(all.out))
            if (l.find("fname=") != std::string::npos) expected.insert(l);
        ASSERT_EQ(expected.size(), 9u) << all.out;  // two folders and seven files
    }
    std::set<std::string> expected;
};

std::string attr(const std::string& line, const std::string& name) {
    size_t p = line.find(" " + name + "=\"");
    if (p == std::string::npos) return {};
    p += name.size() + 3;
    return line.substr(p, line.find('"', p) - p);
}

TEST_F(Paging, QuickSearchPagesReturnEveryHitOnce) {
    for (int pageSize : {1, 5000}) {
        SCOPED_TRACE(pageSize);
        std::multiset<std::string> got;
        int page = 1;
        for (;; ++page) {
            ASSERT_LT(page, 20);
            Result r = query({"--search", "--quick-search", "--limit=" + std::to_string(pageSize),
                              "--rowid=" + std::to_string(page)},
                             "/M/");
            std::vector<std::string> lines = splitLines(r.out);
            ASSERT_FALSE(lines.empty());
            for (size_t i = 0; i + 1 < lines.size(); ++i) got.insert(lines[i]);
            std::string status = attr(lines.back(), "status");
            if (status == "COMPLETED") break;
            ASSERT_EQ(status, "IN PROGRESS");
        }
        EXPECT_EQ(page, pageSize == 1 ? 9 : 1);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
        EXPECT_EQ(got.size(), expected.size());
    }
}

TEST_F(Paging, CursorSearchPagesReturnEveryHitOnceWithOneAndTwoCursors) {
    for (bool twoCursors : {false, true}) {
        for (int limit : {1, 1000}) {
            SCOPED_TRACE(std::to_string(limit) + (twoCursors ? " two cursors" : " one cursor"));
            std::multiset<std::string> got;
            std::string lastType;
            int64_t cursor = 0;
            int runs = 0;
            while (true) {
                ASSERT_LT(++runs, 20);
                // The caller's rule: after a folder go on among folders, after a file among files.
                std::string rowid = std::to_string(twoCursors && lastType == "D" ? 0 : cursor);
                std::vector<std::string> args = {"--timeout=900", "--search", "--file", "--rowid=" + rowid,
                                                 "--limit=" + std::to_string(limit)};
                if (twoCursors) args.push_back("--fld-rowid=" + std::to_string(lastType == "D" ? cursor : 0));
                Result r = query(args, "/M/");
                std::vector<std::string> lines = splitLines(r.out);
                ASSERT_FALSE(lines.empty());
                for (size_t i = 0; i + 1 < lines.size(); ++i) {
                    got.insert(lines[i]);
                    cursor = std::stoll(attr(lines[i], "ref_id"));
                    lastType = attr(lines[i], "restype");
                }
                if (attr(lines.back(), "status") == "COMPLETED") break;
                ASSERT_EQ(attr(lines.back(), "status"), "IN PROGRESS");
            }
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
            EXPECT_EQ(got.size(), expected.size());
        }
    }
}

}  // namespace
