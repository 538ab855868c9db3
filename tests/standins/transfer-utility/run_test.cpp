// Whole runs of the stand-in: authentication, connection and injected faults,
// configuration without environment, cancel, checksum runs, run log, encode.
#include "Harness.h"

#include "standins/transfer-utility/Lines.h"

#include <chrono>
#include <csignal>
#include <thread>

using namespace cx::standin;
using namespace cx::standin::test;

namespace {

class Runs : public ServerFixture {
protected:
    Result upload(const std::string& remote, std::vector<std::string> args) {
        std::string src = dir + "/src";
        ::mkdir(src.c_str(), 0755);
        writeWholeFile(src + "/f.txt", "content");
        args.push_back("--files-from=" + write("list", "f.txt"));
        args.push_back(src);
        args.push_back(remote);
        return run(args);
    }
};

TEST_F(Runs, AuthenticationAndConnectionErrorsHaveTheirTextsAndStatuses) {
    ASSERT_TRUE(writeWholeFile(dir + "/wrong", "nope"));
    ASSERT_TRUE(writeWholeFile(dir + "/key", "k3y-of-bob"));
    ASSERT_TRUE(writeWholeFile(dir + "/badkey", "other"));
    ASSERT_EQ(admin({"add-account", "--state-root=" + state, "--user=bob", "--password-file=" + pw,
                     "--key-type=PRIVATE", "--pvt-key=" + dir + "/key"}).status, 0);
    ASSERT_EQ(admin({"add-account", "--state-root=" + state, "--user=carl", "--password-file=" + pw,
                     "--status=cancelled"}).status, 0);
    ASSERT_EQ(admin({"add-device", "--state-root=" + state, "--user=ann", "--device-id=D1"}).status, 0);
    ASSERT_EQ(admin({"add-device", "--state-root=" + state, "--user=ann", "--device-id=D2", "--deleted"}).status, 0);
    ASSERT_EQ(::system(("sed -i 's/^refused_ports=.*/refused_ports=873/' '" + state + "/server.conf'").c_str()), 0);
    const std::string pwArg = "--password-file=" + pw;
    struct Case {
        const char* name;
        std::string remote;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {"ok, user in other case", "ANN@cxzeb.standin.test::home/M", {pwArg}, 0, ""},
        {"ok by ip and alternative port", "ann@127.0.0.9::tarvex/M", {pwArg, "--port=4437"}, 0, ""},
        {"unknown host", "ann@nowhere.test::home/M", {pwArg}, 10,
         "cxzeb: getaddrinfo: nowhere.test: nodename nor servname provided, or not known\n"},
        {"refused port", "ann@cxzeb.standin.test::home/M", {pwArg, "--port=873"}, 10,
         "cxzeb: failed to connect to cxzeb.standin.test port 873: Connection refused\n"},
        {"closed port", "ann@cxzeb.standin.test::home/M", {pwArg, "--port=22"}, 10,
         "cxzeb: failed to connect to cxzeb.standin.test port 22: Network is unreachable\n"},
        {"wrong password", "ann@cxzeb.standin.test::home/M", {"--password-file=" + dir + "/wrong"}, 5,
         "@ERROR: password mismatch\n"},
        {"no password", "ann@cxzeb.standin.test::home/M", {}, 5, "@ERROR: password mismatch\n"},
        {"unknown user", "zed@cxzeb.standin.test::home/M", {pwArg}, 5, "@ERROR: user information not found\n"},
        {"cancelled account", "carl@cxzeb.standin.test::home/M", {pwArg}, 5, "@ERROR: account has been cancelled\n"},
        {"private key missing", "bob@cxzeb.standin.test::home/M", {pwArg}, 5,
         "@ERROR: AUTHENTICATION FAILED: PRIVATE ENCRYPTION KEY IS REQUIRED (encryption verification failed)\n"},
        {"private key wrong", "bob@cxzeb.standin.test::home/M", {pwArg, "--pvt-key=" + dir + "/badkey"}, 5,
         "@ERROR: AUTHENTICATION FAILED: encryption verification failed\n"},
        {"private key right", "bob@cxzeb.standin.test::home/M", {pwArg, "--pvt-key=" + dir + "/key"}, 0, ""},
        {"encoded password", "ann@cxzeb.standin.test::home/M",
         {"--password-file=" + write("encpw", encodeSecret("s3cret")), "--encode"}, 0, ""},
        {"unknown device", "ann@cxzeb.standin.test::home/M", {pwArg, "--device-id=D9"}, 5, "@ERROR: Invalid device id\n"},
        {"deleted device", "ann@cxzeb.standin.test::home/M", {pwArg, "--device-id=D2"}, 5,
         "@ERROR: Unable to proceed as device is deleted/removed.\n"},
        {"known device", "ann@cxzeb.standin.test::home/M", {pwArg, "--device-id=D1"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = upload(c.remote, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) EXPECT_EQ(r.out, "");
    }
}

TEST_F(Runs, InjectedFaultsFailTheCountedRunsThenLetTheRetrySucceed) {
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 E1 host=cxzeb.standin.test"}).status, 0);
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=2 E2 port=443"}).status, 0);
    const std::string byName = "ann@cxzeb.standin.test::home/M";
    Result dns = upload(byName, {"--password-file=" + pw});
    EXPECT_EQ(dns.status, 10);
    EXPECT_EQ(dns.err, "cxzeb: getaddrinfo: cxzeb.standin.test: nodename nor servname provided, or not known\n");
    // The caller's retry: server address and the alternative port.
    EXPECT_EQ(upload("ann@127.0.0.9::home/M", {"--password-file=" + pw, "--port=4437"}).status, 0);
    // The network fault is counted per run: twice, then success.
    EXPECT_NE(upload(byName, {"--password-file=" + pw}).err.find("Network is unreachable"), std::string::npos);
    EXPECT_EQ(upload(byName, {"--password-file=" + pw}).status, 10);
    EXPECT_EQ(upload(byName, {"--password-file=" + pw}).status, 0);

    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 E9"}).status, 0);
    EXPECT_EQ(upload(byName, {"--password-file=" + pw}).err, "@ERROR: account is under maintenance\n");
}

TEST_F(Runs, OutputShapingFaults) {
    std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0755);
    writeWholeFile(src + "/\xc3\xa9t\xc3\xa9.txt", "x");
    writeWholeFile(src + "/b.txt", "y");
    std::string list = write("list", "\xc3\xa9t\xc3\xa9.txt\nb.txt");
    auto go = [&] {
        return run({"--password-file=" + pw, "--xml-output", "--o=" + dir + "/out.txt", "--files-from=" + list, src,
                    "ann@cxzeb.standin.test::home/M"});
    };
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 no-final-newline"}).status, 0);
    ASSERT_EQ(go().status, 0);
    std::string out = readWholeFile(dir + "/out.txt").value_or("");
    EXPECT_EQ(countOf(out, "\n"), 1);
    EXPECT_TRUE(endsWith(out, "/>"));

    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 invalid-bytes"}).status, 0);
    ASSERT_EQ(go().status, 0);
    out = readWholeFile(dir + "/out.txt").value_or("");
    EXPECT_TRUE(startsWith(out, "\xff\xfe"));
    EXPECT_EQ(countOf(out, "\n"), 3);  // the odd line and two complete lines

    // Split inside the "é": a reader that polls during the pause sees half a character.
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=1 split-utf8=3000"}).status, 0);
    Child child(utilityPath(),
                {"--password-file=" + pw, "--xml-output", "--o=" + dir + "/out.txt", "--files-from=" + list, src,
                 "ann@cxzeb.standin.test::home/M"},
                env(), dir);
    std::string seen;
    for (int i = 0; i < 400 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string now = readWholeFile(dir + "/out.txt").value_or("");
        if (!now.empty() && (static_cast<unsigned char>(now.back()) & 0xC0) == 0xC0) seen = now;
    }
    EXPECT_EQ(child.wait().status, 0);
    EXPECT_FALSE(seen.empty()) << "never saw a line cut inside a character";
    EXPECT_EQ(countOf(readWholeFile(dir + "/out.txt").value_or(""), "\n"), 2);
}

TEST_F(Runs, FindsItsConfigurationWithAnEmptyEnvironment) {
    // A sandbox links the program under its own name with the configuration beside it.
    std::string bin = dir + "/bin";
    ::mkdir(bin.c_str(), 0755);
    ASSERT_EQ(::symlink(utilityPath().c_str(), (bin + "/cxzeb").c_str()), 0);
    ASSERT_TRUE(writeWholeFile(bin + "/cxzeb.conf", "state_root=" + state + "\n"));
    std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0755);
    writeWholeFile(src + "/f.txt", "content");
    std::string args = write("args", "--files-from=" + write("list", "f.txt") + "\n--xml-output\n" + src +
                                         "\nann@cxzeb.standin.test::home/M");
    Result r = Child(utilityPath(), {"--password-file=" + pw, "--app-id=MAC", "--utf8-cmd=" + args}, {}, dir,
                     bin + "/cxzeb")
                   .wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fname=\"f.txt\""), std::string::npos);
}

TEST_F(Runs, UnknownOptionIsAUsageErrorAndChangesNothing) {
    std::string before = dump();
    Result r = upload("ann@cxzeb.standin.test::home/M", {"--password-file=" + pw, "--frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cxzeb: syntax or usage error: unknown option --frobnicate\n");
    EXPECT_EQ(dump(), before);
    Result planned = upload("ann@cxzeb.standin.test::home/M", {"--password-file=" + pw, "--create-link"});
    EXPECT_EQ(planned.status, 1);
    EXPECT_NE(planned.err.find("mode not available: --create-link"), std::string::npos);
}

TEST_F(Runs, CancelFileStopsARestoreLongBeforeItsEndAndLeavesNoPartialFile) {
    std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0755);
    writeWholeFile(src + "/big.bin", std::string(48 << 20, 'z'));
    ASSERT_EQ(backup("big.bin", src).status, 0);
    // 4 MB/s makes the 48 MiB restore take about 12 seconds.
    ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nline_rate_bytes_per_s=4000000\n"));
    std::string cancel = write("intCancel", "1");
    std::string list = write("rlist", "big.bin");
    std::string out = dir + "/out";
    Child child(utilityPath(),
                {"--password-file=" + pw, "--xml-output", "--chk-cancel=" + cancel, "--bw-file=" + write("bw", "100"),
                 "--files-from=" + list, "ann@cxzeb.standin.test::home/MacA/", out},
                env(), dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    writeWholeFile(cancel, "3");
    auto t0 = std::chrono::steady_clock::now();
    Result r = child.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, "cxzeb: cancelled by request (received SIGINT, SIGTERM, or SIGHUP)\n");
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + out + "')\"").c_str()), 0) << "partial file left";
}

TEST_F(Runs, StallEndsBySignalOrTimeout) {
    ASSERT_EQ(admin({"add-fault", "--state-root=" + state, "--rule=* stall"}).status, 0);
    std::vector<std::string> e = env();
    std::string log = dir + "/runs.log";
    e.push_back("CX_STANDIN_RUN_LOG=" + log);
    Child child(utilityPath(), {"--password-file=" + pw, "--files-from=/dev/null", "/", "ann@cxzeb.standin.test::home/M"},
                e, dir);
    // The run log is written once the signal handlers are in place.
    for (int i = 0; i < 500 && !readWholeFile(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child.pid(), SIGTERM);
    Result r = child.wait();
    EXPECT_EQ(r.status, 20);
    EXPECT_NE(r.err.find("cancelled by request"), std::string::npos);
    Result t = upload("ann@cxzeb.standin.test::home/M", {"--password-file=" + pw, "--timeout=1"});
    EXPECT_EQ(t.status, 30);
    EXPECT_EQ(t.err, "cxzeb: io timeout after 1 seconds -- exiting\n");
}

TEST_F(Runs, ChecksumRunPrintsParsableLinesWithStableSeekIds) {
    std::string src = dir + "/sums/a:b";
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    writeWholeFile(src + "/one.txt", "a");
    writeWholeFile(src + "/big.bin", std::string(2000, 'q'));
    std::string list = write("clist", src + "/one.txt\n" + src + "/big.bin\n" + src + "/gone.txt");
    auto go = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {"--create-chk", "--server-root=R1", "--files-from=" + list, "--app-id=MAC",
                                      "--proxy=", "--xml-output"};
        a.insert(a.end(), extra.begin(), extra.end());
        return Child(utilityPath(), a, {}, dir).wait();  // no environment, no credentials
    };
    Result r = go({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "IOERROR [" + src + "/gone.txt] (in tarvex), Reason: No such file or directory\n");
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    size_t colon = lines[0].rfind(':');
    EXPECT_EQ(lines[0].substr(0, colon), src + "/one.txt");
    std::vector<std::string> f = splitList(lines[0].substr(colon + 1), '$');
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], md5Hex("a"));
    EXPECT_EQ(f[2], "1");
    EXPECT_EQ(f[5], seekId("R1" + src + "/one.txt"));
    EXPECT_EQ(go({}).out, r.out);  // stable across runs

    Result window = go({"--lower-limit=1000", "--size-limit=4294967295"});
    EXPECT_NE(window.out.find("one.txt:NA$"), std::string::npos);
    EXPECT_NE(window.out.find("big.bin:" + md5Hex(std::string(2000, 'q')) + "$"), std::string::npos);
    Result none = go({"--no-checksum"});
    EXPECT_EQ(countOf(none.out, ":NA$"), 2);
}

// Lines are written in blocks and a folder's seek id is made once per run of its
// files: the output must still be line for line what each file alone would give,
// in list order, across folders that come back again and past every block size.
TEST_F(Runs, ChecksumRunOfManyFilesAcrossFoldersMatchesTheLineOfEachFile) {
    const std::string a = dir + "/many/a", b = dir + "/many/b";
    ASSERT_EQ(std::system(("mkdir -p '" + a + "' '" + b + "'").c_str()), 0);
    std::string list;
    std::vector<std::string> paths;
    for (int i = 0; i < 1300; ++i) {
        // a, a, b, a, a, b ...: folder changes and returns; one file above the size floor per folder.
        const std::string path = (i % 3 == 2 ? b : a) + "/f" + std::to_string(i) + ".txt";
        const std::string content = i == 7 || i == 8 ? std::string(3000 + size_t(i), char('a' + i % 26))
                                                     : std::to_string(i);
        writeWholeFile(path, content);
        paths.push_back(path);
        list += path + "\n";
        if (i == 600) list += a + "/gone.txt\n" + b + "\n";  // missing file, folder: error lines only
    }
    std::string listFile = write("many-list", list);
    Result r = Child(utilityPath(),
                     {"--create-chk", "--lower-limit=2000", "--size-limit=4294967295", "--server-root=R9",
                      "--files-from=" + listFile, "--app-id=MAC", "--proxy=", "--xml-output"},
                     {}, dir)
                   .wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countOf(r.err, "\n"), 2) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::lstat(paths[i].c_str(), &st), 0);
        const std::string content = *readWholeFile(paths[i]);
        const std::string sum = st.st_size >= 2000 ? md5Hex(content) : "NA";
        ASSERT_EQ(lines[i], checksumLine(paths[i], sum, st.st_mtim.tv_sec, st.st_size, "R9")) << "line " << i;
    }
}

TEST_F(Runs, RunLogShowsArgumentsSoTestsCanProveNoSecretTravels) {
    std::string log = dir + "/runs.log";
    std::string args = write("args", "--files-from=" + write("list", "f.txt") + "\n" + dir + "\nann@cxzeb.standin.test::home/M");
    writeWholeFile(dir + "/f.txt", "x");
    Result r = run({"--password-file=" + pw, "--app-id=MAC", "--utf8-cmd=" + args}, {"CX_STANDIN_RUN_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = readWholeFile(log).value_or("");
    EXPECT_NE(text.find("argv\t--password-file=" + pw + "\n"), std::string::npos);
    EXPECT_NE(text.find("argfile\tann@cxzeb.standin.test::home/M\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(Runs, EncodeWritesAFormThatAuthenticates) {
    std::string outFile = dir + "/encoded";
    std::string args = write("enc", "--string-encode=CxEncPfx01" + encodeTransport("s3cret") + "\n--out-file=" + outFile);
    Result r = Child(utilityPath(), {"--utf8-cmd=" + args}, {}, dir).wait();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string encoded = readWholeFile(outFile).value_or("");
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(upload("ann@cxzeb.standin.test::home/M", {"--password-file=" + outFile, "--encode"}).status, 0);
}

}  // namespace
