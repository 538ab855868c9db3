// The portable layout of local backups: backup to a folder, re-index, restore by
// layout lines, versions, delete, key check and a destination that goes away.
#include "Harness.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>

using namespace cx::standin;
using namespace cx::standin::test;

namespace {

struct LocalFile {
    std::string content;
    time_t mtime;
    int mode;
};

const std::map<std::string, LocalFile> kTree = {
    {"a", {"1", 1600000000, 0644}},
    {"Users/ann/Docs/with space & amp.txt", {std::string(2 << 20, 'x') + "tail", 1600000100, 0600}},
    {"Users/ann/Docs/bracket].txt", {"]]", 1600000200, 0640}},
    {"Users/ann/Docs/colon:name", {"a:b$c", 1600000300, 0755}},
    {"Users/ann/Docs/Ümläut/日本.txt", {"\xe6\x97\xa5", 1600000400, 0644}},
    {"Users/ann/empty", {"", 1600000500, 0444}},
};

std::string attr(const std::string& line, const std::string& name) {
    size_t p = line.find(" " + name + "=\"");
    if (p == std::string::npos) return "<absent>";
    p += name.size() + 3;
    return line.substr(p, line.find('"', p) - p);
}

class Portable : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        userRoot = dir + "/drive/CaldrixLocal/ann";
        layout = userRoot + "/MacA";
        src = dir + "/src";
    }
    // The local backup's argument list; no server is contacted.
    Result localBackup(const std::string& list, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"--def-local=1", "--relative", "--no-versions", "--encode", "--enc-opt",
                                      "--add-progress", "--xml-output", "--portable", "--portable-dest=" + layout + "/",
                                      "--temp=" + dir, "--port=443", "--files-from=" + write("bl", list)};
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(src);
        a.push_back("ann@cxzeb.standin.test::home" + layout);
        return run(a);
    }
    Result localRestore(const std::string& lines, const std::string& to, std::vector<std::string> more = {},
                        const std::string& dest = {}) {
        std::vector<std::string> a = {"--xml-output", "--add-progress", "--encode", "--portable", "--enc-opt",
                                      "--mask-name", "--no-versions",
                                      "--portable-dest=" + (dest.empty() ? userRoot : dest) + "/",
                                      "--files-from=" + write("rl", lines), "--port=443"};
        a.insert(a.end(), more.begin(), more.end());
        a.push_back("ann@cxzeb.standin.test::home" + (dest.empty() ? userRoot : dest) + "//");
        a.push_back(to);
        return run(a);
    }
    Result reindex(const std::string& folder) {
        return run({"--encode", "--xml-output", "--app-id=MAC", "--proxy=", "--expressdb-recreate", "--user=ann",
                    "--portable-dest=" + folder, "--o=" + dir + "/ri-out", "--e=" + dir + "/ri-err"});
    }
    std::string reindexOut(const std::string& folder) {
        reindex(folder);
        return readWholeFile(dir + "/ri-out").value_or("");
    }
    // Original path -> the "mpc/folder_id/enc_name" line of the re-index output.
    std::map<std::string, std::string> layoutLines(const std::string& folder) {
        std::map<std::string, std::string> m;
        for (const std::string& l : splitLines(reindexOut(folder)))
            m[attr(l, "fname")] = attr(l, "mpc") + "/" + attr(l, "folder_id") + "/" + attr(l, "enc_name");
        return m;
    }
    std::string userRoot, layout, src;
};

TEST_F(Portable, LocalBackupReindexAndRestoreByLayoutLinesRoundTrip) {
    std::string list;
    for (const auto& [rel, f] : kTree) {
        putFile(src, rel, f.content, f.mtime, f.mode);
        list += (list.empty() ? "" : "\n") + ("/" + rel);
    }
    Result b = localBackup(list);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(countOf(b.out, "per=\"100\""), int(kTree.size()));
    for (const std::string& line : splitLines(b.out)) {
        EXPECT_GE(line.size(), 76u) << line;
        EXPECT_EQ(attr(line, "mpc"), "MacA");
        EXPECT_EQ(attr(line, "enc_name").size(), 32u);
        EXPECT_EQ(attr(line, "folder_id").size(), 16u);
        if (attr(line, "per") == "100") EXPECT_EQ(attr(line, "file_ver"), "1");
    }
    EXPECT_NE(b.out.find("fname=\"a\""), std::string::npos);
    EXPECT_EQ(localBackup(list).out.find("FULL"), std::string::npos);  // second run: all in sync

    // Re-index: every stored file with all seven attributes.
    Result ri = reindex(layout);
    EXPECT_EQ(ri.status, 0);
    std::vector<std::string> lines = splitLines(readWholeFile(dir + "/ri-out").value_or(""));
    ASSERT_EQ(lines.size(), kTree.size());
    for (const std::string& l : lines) {
        for (const char* a : {"folder_id", "mpc", "enc_name", "mod_time", "file_ver", "size", "fname"})
            EXPECT_NE(attr(l, a), "<absent>") << a << " in " << l;
        std::string rel = attr(l, "fname").substr(1);
        EXPECT_TRUE(kTree.count(rel) || rel == "Users/ann/Docs/with space &amp; amp.txt") << rel;
    }

    std::string restoreList;
    for (const auto& [path, line] : layoutLines(layout)) restoreList += (restoreList.empty() ? "" : "\n") + line;
    Result r = localRestore(restoreList, dir + "/out", {"--relative"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [rel, f] : kTree) {
        SCOPED_TRACE(rel);
        std::string p = dir + "/out/" + rel;
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(readWholeFile(p).value_or("<none>") == f.content);
        EXPECT_EQ(st.st_mtim.tv_sec, f.mtime);
        EXPECT_EQ(int(st.st_mode & 07777), f.mode);
    }
}

TEST_F(Portable, VersionsDeleteAndVersionRestore) {
    putFile(src, "Docs/f.txt", "first", 1600000000);
    putFile(src, "Docs/g.txt", "gee", 1600000000);
    putFile(src, "Docs/In/h.txt", "aitch", 1600000000);
    ASSERT_EQ(localBackup("Docs/f.txt\nDocs/g.txt\nDocs/In/h.txt").status, 0);
    putFile(src, "Docs/f.txt", "second!", 1600000100);
    Result v2 = localBackup("Docs/f.txt");
    EXPECT_NE(v2.out.find("trf_type=\"INCREMENTAL\""), std::string::npos) << v2.out;
    EXPECT_NE(v2.out.find("file_ver=\"2\""), std::string::npos);

    Result versions = run({"--version-info", "--no-relative", "--enc-opt", "--mask-name", "--portable", "--def-local=1",
                           "--timeout=900", "--port=443", "--xml-output", "--portable-dest=" + layout,
                           "ann@cxzeb.standin.test::home" + layout + "/Docs/f.txt"});
    EXPECT_EQ(countOf(versions.out, "<item mod_time="), 2) << versions.out << versions.err;
    EXPECT_NE(versions.out.find("size=\"5\" ver=\"1\""), std::string::npos);
    EXPECT_NE(versions.out.find("size=\"7\" ver=\"2\""), std::string::npos);

    // A version restore names "/folder_id/enc_name_TVVERnnn" below the computer folder.
    std::string line = layoutLines(layout)["/Docs/f.txt"];
    std::string inLayout = line.substr(line.find('/'));
    Result old = localRestore(inLayout + "_TVVER001", dir + "/v1", {"--no-relative"}, layout);
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(readWholeFile(dir + "/v1/f.txt").value_or(""), "first");
    Result cur = localRestore(line, dir + "/cur", {"--no-relative"});
    EXPECT_EQ(readWholeFile(dir + "/cur/f.txt").value_or(""), "second!");

    // Delete one file by its layout line and a folder by its path; a missing one gives its error.
    Result del = run({"--delete-items", "--enc-opt", "--mask-name", "--portable", "--def-local=1", "--timeout=900",
                      "--xml-output", "--portable-dest=" + userRoot,
                      "--files-from=" + write("dl", line + "\n/Docs/In\n/Docs/none.txt"), "--port=443",
                      "ann@cxzeb.standin.test::home/" + userRoot + "/MacA"});
    EXPECT_EQ(del.out, "<item op=\"deleted\" fname=\"" + line + "\"/>\n<item op=\"deleted\" fname=\"/Docs/In\"/>\n"
                       "<item op=\"deleted\" fname=\"/Docs/In/h.txt\"/>\n<item tot_items_deleted=\"3\"/>\n");
    EXPECT_EQ(del.err, "IOERROR [/Docs/none.txt] (in tarvex), Reason: No such file or directory\n");
    auto left = layoutLines(layout);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.count("/Docs/g.txt"));
    struct stat st {};
    std::string blob = layout + line.substr(4);  // "<layout>/<folder_id>/<enc_name>"
    EXPECT_NE(::stat(blob.c_str(), &st), 0) << "content of the deleted file stays behind";
    EXPECT_NE(::stat((blob + "_TVVER001").c_str(), &st), 0) << "an older version stays behind";
}

TEST_F(Portable, PrivateKeyLayoutRefusesAnotherKey) {
    std::string k1 = write("k1", "first key"), k2 = write("k2", "other key");
    putFile(src, "f.txt", "secret", 1600000000);
    ASSERT_EQ(localBackup("f.txt", {"--def-local=0", "--pvt-key=" + k1}).status, 0);
    std::string line = layoutLines(layout)["/f.txt"];

    Result wrong = localRestore(line, dir + "/out", {"--def-local=0", "--pvt-key=" + k2});
    EXPECT_EQ(wrong.status, 5);
    EXPECT_EQ(wrong.err, "@ERROR: AUTHENTICATION FAILED: encryption verification failed\n");
    EXPECT_FALSE(readWholeFile(dir + "/out/f.txt"));
    Result none = localRestore(line, dir + "/out", {"--def-local=0"});
    EXPECT_EQ(none.status, 5);
    EXPECT_NE(none.err.find("PRIVATE ENCRYPTION KEY IS REQUIRED"), std::string::npos);
    Result backupWrong = localBackup("f.txt", {"--def-local=0", "--pvt-key=" + k2});
    EXPECT_EQ(backupWrong.status, 5);
    Result right = localRestore(line, dir + "/out", {"--def-local=0", "--pvt-key=" + k1, "--no-relative"});
    ASSERT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(readWholeFile(dir + "/out/f.txt").value_or(""), "secret");
}

TEST_F(Portable, OriginalPathsFromTheDriveNeverLeaveTheRestoreLocation) {
    putFile(src, "f.txt", "data", 1600000000);
    ASSERT_EQ(localBackup("f.txt").status, 0);
    std::string line = layoutLines(layout)["/f.txt"];
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((layout + "/.cxlayout.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE files SET path = '/../../escaped.txt'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Result r = localRestore(line, dir + "/out/in", {"--relative"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "IOERROR [" + line + "] (in tarvex), Reason: Invalid argument\n");
    struct stat st {};
    EXPECT_NE(::stat((dir + "/escaped.txt").c_str(), &st), 0);
    EXPECT_NE(::stat((dir + "/out/escaped.txt").c_str(), &st), 0);
}

TEST_F(Portable, DestinationGoneMidRunAbortsAndOnlyStoredFilesAreReported) {
    std::string list;
    for (int i = 0; i < 30; ++i) {
        putFile(src, "f" + std::to_string(i), "content " + std::to_string(i), 1600000000);
        list += (list.empty() ? "" : "\n") + ("f" + std::to_string(i));
    }
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 slow=150 mode=portable-upload"}).status, 0);
    std::string out = dir + "/bk-out", err = dir + "/bk-err";
    Child child(utilityPath(),
                {"--xml-output", "--portable", "--portable-dest=" + layout + "/", "--o=" + out, "--e=" + err,
                 "--files-from=" + write("bl", list), src, "ann@cxzeb.standin.test::home" + layout},
                env(), dir);
    for (int i = 0; i < 200 && readWholeFile(out).value_or("").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The drive goes away: its folder is no longer where the run writes.
    ASSERT_EQ(::rename(layout.c_str(), (layout + ".gone").c_str()), 0);
    Result r = child.wait();
    EXPECT_EQ(r.status, 11);
    std::string errText = readWholeFile(err).value_or("");
    EXPECT_EQ(errText, "cxzeb: error in file write for [" + layout + "]\n");
    std::vector<std::string> reported = splitLines(readWholeFile(out).value_or(""));
    EXPECT_GE(reported.size(), 1u);
    EXPECT_LT(reported.size(), 30u);
    auto stored = layoutLines(layout + ".gone");
    for (const std::string& l : reported) EXPECT_TRUE(stored.count("/" + attr(l, "fname"))) << l;
}

}  // namespace
