// Backup and restore through the stand-in against a server state in a temp folder.
#include "Harness.h"

#include "standins/transfer-utility/Catalog.h"
#include "standins/transfer-utility/Prefetch.h"
#include "standins/transfer-utility/Run.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>

using namespace cx::standin;
using namespace cx::standin::test;

namespace {

struct LocalFile {
    std::string content;
    int mode;
    time_t mtime;
};

void makeFile(const std::string& root, const std::string& rel, const std::string& content, int mode, time_t mtime) {
    std::string path = root + "/" + rel;
    for (size_t p = path.find('/', root.size()); p != std::string::npos; p = path.find('/', p + 1))
        ::mkdir(path.substr(0, p).c_str(), 0755);
    ASSERT_TRUE(writeWholeFile(path, content, 0600));
    ::chmod(path.c_str(), mode_t(mode));
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

LocalFile readLocal(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {readWholeFile(path).value_or("<missing>"), int(st.st_mode & 07777), st.st_mtim.tv_sec};
}

class Transfer : public ServerFixture {};

const std::map<std::string, LocalFile> kTree = {
    {"Users/ann/Docs/plain.txt", {"hello\n", 0644, 1600000000}},
    {"Users/ann/Docs/with space & amp.txt", {std::string(3 << 20, 'x') + "tail", 0600, 1600000100}},
    {"Users/ann/Docs/deep/er/bracket].txt", {"]]", 0640, 1600000200}},
    {"Users/ann/Docs/colon:name", {"a:b$c", 0755, 1600000300}},
    {"Users/ann/Docs/Ümläut/日本.txt", {"\xe6\x97\xa5", 0644, 1600000400}},
    {"Users/ann/Docs/empty", {"", 0444, 1600000500}},
};

std::string listOf(const std::map<std::string, LocalFile>& tree, const std::string& prefix = "") {
    std::string list;
    for (const auto& [rel, f] : tree) list += (list.empty() ? "" : "\n") + prefix + rel;
    return list;
}

TEST_F(Transfer, RoundTripRestoresBytesModesAndTimesAndSecondBackupIsInSync) {
    std::string src = dir + "/src", out = dir + "/out";
    for (const auto& [rel, f] : kTree) makeFile(src, rel, f.content, f.mode, f.mtime);

    Result first = backup(listOf(kTree, "/"), src, "/MacA", {"--add-progress"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    int completedFull = 0;
    for (const std::string& l : splitLines(first.out))
        if (l.find("per=\"100\"") != std::string::npos && l.find("trf_type=\"FULL\"") != std::string::npos) ++completedFull;
    EXPECT_EQ(completedFull, int(kTree.size()));
    EXPECT_EQ(countOf(first.out, "per=\"100\""), int(kTree.size()));
    EXPECT_GT(countOf(first.out, "per=\""), int(kTree.size()));  // in-progress lines of the 3 MiB file
    EXPECT_NE(first.out.find("fname=\"Users/ann/Docs/with space &amp; amp.txt\""), std::string::npos);
    EXPECT_EQ(first.out.back(), '\n');

    Result second = backup(listOf(kTree), src);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(countOf(second.out, "trf_type=\"FILE IN SYNC\""), int(kTree.size())) << second.out;
    EXPECT_EQ(countOf(second.out, "\n"), int(kTree.size()));

    Result back = restore(listOf(kTree), out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(countOf(back.out, "trf_type=\"FULL\""), int(kTree.size()));
    for (const auto& [rel, f] : kTree) {
        SCOPED_TRACE(rel);
        LocalFile got = readLocal(out + "/" + rel);
        EXPECT_TRUE(got.content == f.content);
        EXPECT_EQ(got.mode, f.mode);
        EXPECT_EQ(got.mtime, f.mtime);
    }
    // Restoring again finds identical files and writes nothing.
    Result again = restore(listOf(kTree), out);
    EXPECT_EQ(countOf(again.out, "trf_type=\"FILE IN SYNC\""), int(kTree.size()));
    // No partial file is left anywhere below the restore location.
    EXPECT_EQ(std::system(("! find '" + out + "' -name '.cxpart-*' | grep -q .").c_str()), 0);
}

TEST_F(Transfer, ChangedFileBecomesVersionTwoAndVersionOneStaysRestorable) {
    std::string src = dir + "/src";
    makeFile(src, "a/f.txt", "first", 0644, 1600000000);
    ASSERT_EQ(backup("a/f.txt", src).status, 0);
    makeFile(src, "a/f.txt", "second!", 0644, 1600000050);
    Result r = backup("a/f.txt", src);
    EXPECT_NE(r.out.find("trf_type=\"INCREMENTAL\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file_ver=\"2\""), std::string::npos);
    // Same content with a new time: in sync, no version 3.
    makeFile(src, "a/f.txt", "second!", 0644, 1600000099);
    EXPECT_NE(backup("a/f.txt", src).out.find("FILE IN SYNC"), std::string::npos);

    Result v1 = restore("a/f.txt_TVVER001", dir + "/v1", "/MacA/", {"--no-relative"});
    ASSERT_EQ(v1.status, 0) << v1.err;
    EXPECT_EQ(readLocal(dir + "/v1/f.txt").content, "first");
    EXPECT_EQ(readLocal(dir + "/v1/f.txt").mtime, 1600000000);
    EXPECT_EQ(readLocal(dir + "/v1/f.txt").mode, 0644);
    Result cur = restore("a/f.txt", dir + "/cur");
    EXPECT_EQ(readLocal(dir + "/cur/a/f.txt").content, "second!");
    EXPECT_EQ(readLocal(dir + "/cur/a/f.txt").mtime, 1600000099);
    Result none = restore("a/f.txt_TVVER007", dir + "/v7");
    EXPECT_NE(none.err.find("IOERROR [a/f.txt_TVVER007] (in tarvex), Reason: No such file or directory"),
              std::string::npos);

    std::string d = dump();
    EXPECT_EQ(versionsIn(d, "/MacA/a/f.txt"), (std::vector<int>{1, 2})) << d;
}

TEST_F(Transfer, BadInputsAreReportedPerFileAndTheRestIsBackedUp) {
    std::string src = dir + "/src";
    makeFile(src, "good.txt", "ok", 0644, 1600000000);
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
    ::mkdir((src + "/folder").c_str(), 0755);
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=* E20 path=locked.txt"}).status, 0);
    makeFile(src, "locked.txt", "secret", 0600, 1600000000);
    std::string longName(300, 'n');
    Result r = backup("missing.txt\nfifo\nfolder\nlocked.txt\n" + longName + "\n../outside\ngood.txt", src);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("IOERROR [missing.txt] (in tarvex), Reason: No such file or directory\n"), std::string::npos);
    EXPECT_NE(r.err.find("IOERROR [locked.txt] (in tarvex), Reason: Permission denied\n"), std::string::npos);
    EXPECT_NE(r.err.find("IOERROR [" + longName + "] (in tarvex), Reason: File name too long\n"), std::string::npos);
    EXPECT_NE(r.err.find("IOERROR [../outside] (in tarvex), Reason: Invalid argument\n"), std::string::npos);
    EXPECT_NE(r.out.find("skipping non-regular file \"fifo\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("skipping non-regular file \"folder\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("fname=\"good.txt\""), std::string::npos);
    std::string d = dump();
    EXPECT_NE(d.find("/MacA/good.txt"), std::string::npos);
    EXPECT_EQ(d.find("locked"), std::string::npos);
    EXPECT_EQ(countOf(d, "\tF\t"), 1);
}

// A listed file whose folder became a link after the list was made (or whose
// own name is a link to a file) is not read through that link.
TEST_F(Transfer, SourcesAreNeverReadThroughALink) {
    std::string src = dir + "/src", elsewhere = dir + "/elsewhere";
    makeFile(src, "good.txt", "ok", 0644, 1600000000);
    makeFile(elsewhere, "x.txt", "not yours", 0600, 1600000000);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (src + "/via").c_str()), 0);
    makeFile(src, "sub/keep.txt", "mine", 0644, 1600000000);
    Result r = backup("via/x.txt\nsub/keep.txt\ngood.txt", src);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("IOERROR [via/x.txt]"), std::string::npos) << r.err;
    std::string d = dump();
    EXPECT_EQ(d.find("x.txt"), std::string::npos) << d;
    EXPECT_NE(d.find("/MacA/sub/keep.txt"), std::string::npos) << d;
    EXPECT_NE(d.find("/MacA/good.txt"), std::string::npos) << d;
}

TEST_F(Transfer, OverQuotaRefusesFilesAndLeavesNothingHalfWritten) {
    ASSERT_EQ(admin({"set-account", "--state-root=" + state, "--user=ann", "--quota=1000"}).status, 0);
    std::string src = dir + "/src";
    makeFile(src, "small.txt", std::string(400, 's'), 0644, 1600000000);
    makeFile(src, "big.bin", std::string(900, 'b'), 0644, 1600000000);
    makeFile(src, "small2.txt", std::string(500, 't'), 0644, 1600000000);
    Result r = backup("small.txt\nbig.bin\nsmall2.txt", src);
    EXPECT_EQ(r.status, 23);
    EXPECT_NE(r.err.find("[skipped-over limit] [big.bin]\n"), std::string::npos) << r.err;
    EXPECT_TRUE(endsWith(r.err, "cxzeb error: some files could not be transferred due to quota over limit\n"));
    std::string d = dump();
    EXPECT_EQ(d.find("big.bin"), std::string::npos);
    EXPECT_NE(d.find("used\tann\t900"), std::string::npos) << d;
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + state + "/objects/tmp')\"").c_str()), 0);
}

TEST_F(Transfer, ConcurrentRunsOnOneAccountStayConsistent) {
    std::string src = dir + "/src";
    std::string listA, listB;
    for (int i = 0; i < 60; ++i) {
        makeFile(src, "a/" + std::to_string(i), "A" + std::to_string(i), 0644, 1600000000);
        makeFile(src, "b/" + std::to_string(i), "B" + std::to_string(i), 0644, 1600000000);
        makeFile(src, "shared/" + std::to_string(i), "S" + std::to_string(i), 0644, 1600000000 + i);
        listA += "a/" + std::to_string(i) + "\nshared/" + std::to_string(i) + "\n";
        listB += "b/" + std::to_string(i) + "\nshared/" + std::to_string(i) + "\n";
    }
    auto args = [&](const std::string& list) {
        std::vector<std::string> a = creds();
        a.push_back("--files-from=" + write("list" + list.substr(0, 1), list));
        a.push_back(src);
        a.push_back("ann@cxzeb.standin.test::home/MacA");
        return a;
    };
    Child one(utilityPath(), args(listA), env(), dir), two(utilityPath(), args(listB), env(), dir);
    Result r1 = one.wait(), r2 = two.wait();
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r2.status, 0) << r2.err;
    std::string d = dump();
    EXPECT_EQ(countOf(d, "\tF\t0\t"), 180) << d;  // every file once, one version each
    EXPECT_EQ(versionsIn(d, "/MacA/shared/7"), std::vector<int>{1});
    // Then both change the shared files at once: exactly one new version each, no gaps.
    for (int i = 0; i < 60; ++i) makeFile(src, "shared/" + std::to_string(i), "changed", 0644, 1700000000);
    Child three(utilityPath(), args(listA), env(), dir), four(utilityPath(), args(listB), env(), dir);
    EXPECT_EQ(three.wait().status, 0);
    EXPECT_EQ(four.wait().status, 0);
    d = dump();
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(versionsIn(d, "/MacA/shared/" + std::to_string(i)), (std::vector<int>{1, 2})) << i;
    }
}

TEST_F(Transfer, KilledRunHasStoredEveryFileItReported) {
    // Batches of 50 files however slow the build: lines may only follow their commit.
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nbatch_files=50\nbatch_ms=600000\n"));
    std::string src = dir + "/src", list;
    for (int i = 0; i < 3000; ++i) {
        makeFile(src, "k/" + std::to_string(i), "K" + std::to_string(i), 0644, 1600000000);
        list += "k/" + std::to_string(i) + "\n";
    }
    std::string out = dir + "/killed.out";
    std::vector<std::string> a = creds();
    a.insert(a.end(), {"--files-from=" + write("list-k", list), "--o=" + out, src, "ann@cxzeb.standin.test::home/MacA"});
    Child child(utilityPath(), a, env(), dir);
    for (int i = 0; i < 4000 && readWholeFile(out).value_or("").find('\n') == std::string::npos; ++i) ::usleep(5000);
    ::kill(child.pid(), SIGKILL);
    child.wait();
    std::string text = readWholeFile(out).value_or(""), d = dump();
    text.erase(text.rfind('\n') + 1);  // whole lines only
    int reported = 0;
    for (size_t at = text.find(" fname=\""); at != std::string::npos; at = text.find(" fname=\"", at + 1)) {
        size_t from = at + 8, to = text.find('"', from);
        std::string path = "/MacA/" + text.substr(from, to - from);
        EXPECT_NE(d.find("\t" + path + "\tF\t0\t"), std::string::npos) << path << " reported, not stored";
        ++reported;
    }
    EXPECT_GT(reported, 0);
}

TEST_F(Transfer, CancelledUploadLeavesNoStagedContentAndKeepsWhatItReported) {
    // Small files are read ahead of the catalogue: a cancel must remove what was read
    // ahead and not stored, and every reported file must be stored.
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nbatch_files=20\n"));
    std::string src = dir + "/src", list;
    for (int i = 0; i < 3000; ++i) {
        makeFile(src, "c/" + std::to_string(i), "C" + std::to_string(i), 0644, 1600000000);
        list += "c/" + std::to_string(i) + "\n";
    }
    std::string out = dir + "/cancelled.out", cancel = write("cancel", "1");
    std::vector<std::string> a = creds();
    a.insert(a.end(), {"--files-from=" + write("list-c", list), "--o=" + out, "--chk-cancel=" + cancel, src,
                       "ann@cxzeb.standin.test::home/MacA"});
    Child child(utilityPath(), a, env(), dir);
    for (int i = 0; i < 4000 && readWholeFile(out).value_or("").find('\n') == std::string::npos; ++i) ::usleep(5000);
    ASSERT_TRUE(writeWholeFile(cancel, "3"));
    Result r = child.wait();
    std::string text = readWholeFile(out).value_or(""), d = dump();
    int reported = countOf(text, " fname=\"");
    if (r.status == 0) {
        EXPECT_EQ(reported, 3000);  // the run ended before it saw the cancel
    } else {
        EXPECT_EQ(r.status, 20) << r.err;
        EXPECT_LT(reported, 3000);
    }
    EXPECT_EQ(countOf(d, "\tF\t0\t"), reported) << "stored and reported files differ";
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + state + "/objects/tmp')\"").c_str()), 0) << "staged content left";
}

TEST_F(Transfer, BandwidthFilePauseHoldsAnUploadThatReadsAheadAndResumesWithEveryFile) {
    // The daemon names a bandwidth file for every run; without a line rate it can only
    // pause the run, so small files are read ahead then too. A pause holds every store;
    // what was read ahead before it is stored once the run goes on, and nothing is lost
    // or left staged.
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nbatch_files=20\n"));
    std::string src = dir + "/src", list;
    for (int i = 0; i < 3000; ++i) {
        makeFile(src, "b/" + std::to_string(i), "B" + std::to_string(i), 0644, 1600000000);
        list += "b/" + std::to_string(i) + "\n";
    }
    std::string out = dir + "/paused.out", bw = write("bw", "100");
    std::vector<std::string> a = creds();
    a.insert(a.end(), {"--files-from=" + write("list-b", list), "--o=" + out, "--bw-file=" + bw, src,
                       "ann@cxzeb.standin.test::home/MacA"});
    Child child(utilityPath(), a, env(), dir);
    auto reported = [&] { return countOf(readWholeFile(out).value_or(""), " fname=\""); };
    for (int i = 0; i < 4000 && reported() == 0; ++i) ::usleep(5000);
    ASSERT_TRUE(writeWholeFile(bw, "-1"));
    // The file is read about once a second: the count stands still once the pause holds
    // (or the run ended first, with every file).
    int held = -1;
    for (int i = 0; i < 100 && reported() < 3000; ++i) {
        const int before = reported();
        ::usleep(1300 * 1000);
        if (reported() == before) {
            held = before;
            break;
        }
    }
    if (held >= 0) {
        EXPECT_LT(held, 3000);
        EXPECT_EQ(countOf(dump(), "\tF\t0\t"), held) << "stored while paused, or stored and not reported";
    }
    ASSERT_TRUE(writeWholeFile(bw, "100"));
    Result r = child.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(reported(), 3000);
    EXPECT_EQ(countOf(dump(), "\tF\t0\t"), 3000);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + state + "/objects/tmp')\"").c_str()), 0) << "staged content left";
}

TEST_F(Transfer, ContentDroppedAndTakenUpAgainInOneRunIsKept) {
    // One kept version: storing x again drops its old content, which y then has.
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nmax_versions=1\nbatch_ms=600000\n"));
    std::string src = dir + "/src", out = dir + "/out";
    makeFile(src, "x", "old content", 0644, 1600000000);
    ASSERT_EQ(backup("x", src).status, 0);
    makeFile(src, "x", "new content", 0644, 1600000100);
    makeFile(src, "y", "old content", 0644, 1600000200);
    Result r = backup("x\ny", src);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Result back = restore("x\ny", out);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.err, "");
    EXPECT_EQ(readLocal(out + "/x").content, "new content");
    EXPECT_EQ(readLocal(out + "/y").content, "old content");
    EXPECT_NE(dump().find("used\tann\t22"), std::string::npos);
}

TEST_F(Transfer, RestoreNeverLeavesItsLocation) {
    std::string src = dir + "/src", out = dir + "/out", outside = dir + "/outside";
    makeFile(src, "sub/f.txt", "data", 0644, 1600000000);
    ASSERT_EQ(backup("sub/f.txt", src).status, 0);
    ::mkdir(out.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (out + "/sub").c_str()), 0);  // planted link in place of a folder
    Result r = restore("sub/f.txt\n../sub/f.txt\n/../../sub/f.txt", out);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(readWholeFile(outside + "/f.txt"));
    EXPECT_NE(r.err.find("cxzeb: mkdir \"" + out + "/sub\" failed: Not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "Reason: Invalid argument"), 2);
    // A planted link at the file's own name is replaced, not followed.
    ::unlink((out + "/sub").c_str());
    ::mkdir((out + "/sub").c_str(), 0755);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (out + "/sub/f.txt").c_str()), 0);
    EXPECT_EQ(restore("sub/f.txt", out).status, 0);
    EXPECT_FALSE(readWholeFile(outside + "/victim"));
    EXPECT_EQ(readLocal(out + "/sub/f.txt").content, "data");
}

TEST_F(Transfer, OriginalLocationKeepsOrReplacesExistingFiles) {
    std::string src = dir + "/src";
    makeFile(src, "doc.txt", "server copy", 0644, 1600000000);
    // The backup base is "/" so the server path is the file's absolute path.
    ASSERT_EQ(backup(src.substr(1) + "/doc.txt", "/", "/MacA").status, 0);
    makeFile(src, "doc.txt", "local edit", 0644, 1600000500);
    std::string line = src.substr(1) + "/doc.txt";
    Result kept = restore(line, dir + "/ignored", "/MacA/", {"--restore-orgloc", "--comp-name=MacA"});
    EXPECT_NE(kept.err.find("WARNING RTO: [" + src + "/doc.txt] exists at the original location and was not overwritten"),
              std::string::npos)
        << kept.err;
    EXPECT_EQ(readLocal(src + "/doc.txt").content, "local edit");
    Result newer = restore(line, dir + "/ignored", "/MacA/", {"--restore-orgloc", "--overwrite", "--keep-latest"});
    EXPECT_NE(newer.err.find("WARNING RTO:"), std::string::npos);
    Result replaced = restore(line, dir + "/ignored", "/MacA/", {"--restore-orgloc", "--overwrite"});
    EXPECT_NE(replaced.out.find("trf_type=\"INCREMENTAL\""), std::string::npos) << replaced.err;
    EXPECT_EQ(readLocal(src + "/doc.txt").content, "server copy");
}

}  // namespace

namespace {
TEST_F(Transfer, RestoreLocationThatCannotBeCreatedStopsTheRun) {
    std::string src = dir + "/src";
    makeFile(src, "f.txt", "data", 0644, 1600000000);
    ASSERT_EQ(backup("f.txt", src).status, 0);
    writeWholeFile(dir + "/plain", "a file where a folder should be");
    Result r = restore("f.txt", dir + "/plain/out");
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "cxzeb: mkdir \"" + dir + "/plain/out\" failed: Not a directory\n");
}
// Content with no repeating 1 MiB blocks, so a chunk hashed twice or out of order shows.
std::string varied(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// A large file is hashed on a second thread while it is read and staged: what is
// stored, its checksum and the restored bytes must be the file's; a second run finds
// it in sync, and lines of in-sync files (held and written in batches) keep list order
// beside an error.
TEST_F(Transfer, LargeFileHashedWhileReadIsStoredWholeAndInSyncLinesKeepOrder) {
    std::string src = dir + "/src", out = dir + "/out";
    const std::string big = varied((9 << 20) + 123);
    makeFile(src, "a.txt", "aaa", 0644, 1600000000);
    makeFile(src, "big.bin", big, 0644, 1600000100);
    makeFile(src, "b.txt", "bbb", 0644, 1600000200);
    Result first = backup("a.txt\nbig.bin\nb.txt", src);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("chk=\"" + md5Hex(big) + "\""), std::string::npos) << first.out;

    Result second = backup("a.txt\nbig.bin\ngone.txt\nb.txt", src);
    EXPECT_EQ(countOf(second.out, "trf_type=\"FILE IN SYNC\""), 3) << second.out;
    size_t a = second.out.find("fname=\"a.txt\""), g = second.out.find("fname=\"big.bin\""),
           b = second.out.find("fname=\"b.txt\"");
    ASSERT_NE(b, std::string::npos);
    EXPECT_TRUE(a < g && g < b) << second.out;
    EXPECT_NE(second.err.find("gone.txt"), std::string::npos) << second.err;

    Result back = restore("big.bin", out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(readWholeFile(out + "/big.bin").value_or("") == big);
}

// A cancel while a large file is read (slowed by the line rate) stops the run and
// leaves neither staged content nor a stored entry.
TEST_F(Transfer, CancelDuringLargeUploadLeavesNothingStaged) {
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nline_rate_bytes_per_s=4000000\n"));
    std::string src = dir + "/src";
    makeFile(src, "big.bin", varied(24 << 20), 0644, 1600000000);
    std::string cancel = write("cancel", "1");
    std::vector<std::string> a = creds();
    a.insert(a.end(), {"--files-from=" + write("list-big", "big.bin"), "--chk-cancel=" + cancel, src,
                       "ann@cxzeb.standin.test::home/MacA"});
    Child child(utilityPath(), a, env(), dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(writeWholeFile(cancel, "3"));
    Result r = child.wait();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(dump().find("big.bin"), std::string::npos);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + state + "/objects/tmp')\"").c_str()), 0) << "staged content left";
}

TEST(HashedWhileRead, DigestIsThatOfTheWholeContentInOrder) {
    const std::string content = varied(100);
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // bytes submitted per buffer (buffers hold 16)
    };
    const Case cases[] = {
        {"nothing", {}},
        {"one full buffer", {16}},
        {"more buffers than the pipe holds", {16, 16, 16, 16, 16, 16, 4}},
        {"short pieces", {1, 15, 3, 16, 7, 9, 16, 16, 16, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashPipe pipe(2, 16);
        size_t at = 0;
        for (size_t n : c.pieces) {
            char* b = pipe.acquire();
            std::memcpy(b, content.data() + at, n);
            pipe.submit(b, n);
            at += n;
        }
        char* unused = pipe.acquire();  // a read that brought nothing
        pipe.giveBack(unused);
        EXPECT_EQ(pipe.finish(), md5Hex(content.substr(0, at)));
    }
    // Dropped mid-content (an error or a cancel): the thread stops without the rest.
    auto pipe = std::make_unique<HashPipe>(2, 16);
    pipe->submit(pipe->acquire(), 16);
    pipe->submit(pipe->acquire(), 16);
    pipe.reset();
}

// A catalogue opened by a run is marked with its layout number, so later runs skip the
// schema; a catalogue without that mark (an older layout) still gets its columns.
TEST(CatalogLayout, UnmarkedCatalogueIsBroughtUpToDate) {
    char tmpl[] = "/tmp/cx-standin-layout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    auto sql = [&](const char* text, int64_t* value = nullptr) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((root + "/catalog.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, text, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        int rc = sqlite3_step(st);
        if (value && rc == SQLITE_ROW) *value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rc;
    };
    ASSERT_NE(Catalog::open(root, nullptr), nullptr);
    int64_t version = 0;
    sql("PRAGMA user_version", &version);
    EXPECT_GT(version, 0);
    // An older file: a later column missing and no layout number.
    EXPECT_EQ(sql("ALTER TABLE devices DROP COLUMN seq"), SQLITE_DONE);
    EXPECT_EQ(sql("PRAGMA user_version = 0"), SQLITE_DONE);
    {
        auto c = Catalog::open(root, nullptr);
        ASSERT_NE(c, nullptr);
        Device d;
        d.account = "ann";
        d.id = "dev1";
        EXPECT_TRUE(c->putDevice(d));
        EXPECT_EQ(c->devices("ann").size(), 1u);
    }
    sql("PRAGMA user_version", &version);
    EXPECT_GT(version, 0);
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root + "'").c_str());
}

// An upload reads a file only up to the size it had when opened; whatever happened to
// the file meanwhile must still show, or a torn content would be stored as the file.
TEST(SourceReading, ChangeWhileReadIsSeen) {
    char tmpl[] = "/tmp/cx-standin-src-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/f";
    struct Case {
        const char* name;
        int64_t readBytes;  // what the reader got of the 10 bytes
        std::function<void()> meanwhile;
        bool changed;
    };
    auto stamp = [&](time_t sec, long nsec) {
        struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
        ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    };
    const Case cases[] = {
        {"untouched", 10, [] {}, false},
        {"shrunk (fewer bytes came)", 7, [] {}, true},
        {"grown past the size read", 10, [&] { ASSERT_TRUE(writeWholeFile(path, "0123456789abc")); }, true},
        {"rewritten, same size, new time", 10,
         [&] {
             ASSERT_TRUE(writeWholeFile(path, "9876543210"));
             stamp(1600000000, 5);
         },
         true},
        {"same size, only nanoseconds moved", 10, [&] { stamp(1600000000, 1); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeWholeFile(path, "0123456789"));
        stamp(1600000000, 0);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat opened {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        c.meanwhile();
        EXPECT_EQ(sourceChanged(fd, opened, c.readBytes), c.changed);
        ::close(fd);
    }
    [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ReadAhead, StagesRegularFilesOnlyAndRemovesWhatNobodyTook) {
    char tmpl[] = "/tmp/cx-standin-ahead-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, staging = dir + "/staging";
    ::mkdir(staging.c_str(), 0700);
    ASSERT_TRUE(writeWholeFile(dir + "/small", "small content"));
    ASSERT_TRUE(writeWholeFile(dir + "/empty", ""));
    ASSERT_TRUE(writeWholeFile(dir + "/large", std::string(100, 'L')));
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);  // must not block the reader
    ASSERT_EQ(::symlink((dir + "/small").c_str(), (dir + "/link").c_str()), 0);
    ::mkdir((dir + "/folder").c_str(), 0755);
    struct Case {
        const char* name;
        const char* content;  // nullptr: not staged
    };
    const Case cases[] = {{"small", "small content"}, {"empty", ""},       {"large", nullptr}, {"fifo", nullptr},
                          {"link", nullptr},          {"folder", nullptr}, {"missing", nullptr}};
    auto openTemp = [&](std::string* name) {
        *name = staging + "/t.XXXXXX";
        return ::mkstemp(name->data());
    };
    auto dropTemp = [](const std::string& name) { ::unlink(name.c_str()); };
    auto staged = [&] { return std::system(("test -n \"$(ls -A '" + staging + "')\"").c_str()) == 0; };
    {
        Prefetcher ahead(openTemp, dropTemp, 64, 2);
        for (size_t i = 0; i < std::size(cases); ++i) ahead.add(i, dir + "/" + cases[i].name);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            auto s = ahead.take(i);
            ASSERT_EQ(s.has_value(), cases[i].content != nullptr);
            if (!s) continue;
            EXPECT_FALSE(s->changed);
            EXPECT_EQ(readWholeFile(s->tmp).value_or("<none>"), cases[i].content);
            EXPECT_EQ(s->md5, md5Hex(cases[i].content));
            EXPECT_EQ(s->readBytes, int64_t(std::string(cases[i].content).size()));
            dropTemp(s->tmp);
        }
        EXPECT_FALSE(ahead.take(std::size(cases)).has_value());  // never queued
        EXPECT_FALSE(staged());
        // Queued and never taken (a run that stops): nothing staged may stay behind.
        ahead.add(100, dir + "/small");
        ahead.add(101, dir + "/empty");
        ahead.add(102, dir + "/small");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(staged());
    [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
