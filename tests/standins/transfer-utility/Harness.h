// Runs the stand-in utility as a child process against a server state built in a
// temporary folder.
#pragma once

#include "support/TestPaths.h"

#include "standins/transfer-utility/Common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cx::standin::test {

inline std::string utilityPath() { return cx::test::programPath("cx-transfer-utility").toStdString(); }

struct Result {
    int status = -1;
    std::string out, err;
};

class Child {
public:
    // env: complete environment of the child ("K=V"); argv0: what the child sees as its name.
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& dir, const std::string& argv0 = {}) {
        outPath_ = dir + "/.child-out-" + std::to_string(++counter());
        errPath_ = dir + "/.child-err-" + std::to_string(counter());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{argv0.empty() ? program : argv0};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : all) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Result wait() {
        Result r;
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, 0) == pid_) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        r.out = readWholeFile(outPath_).value_or("");
        r.err = readWholeFile(errPath_).value_or("");
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
        return r;
    }
    pid_t pid() const { return pid_; }

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

// A temporary folder with a server state holding account "ann" (password "s3cret").
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cx-standin-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        state = dir + "/server";
        pw = dir + "/pw";
        ASSERT_TRUE(writeWholeFile(pw, "s3cret"));
        conf = dir + "/standin.conf";
        ASSERT_TRUE(writeWholeFile(conf, "state_root=" + state + "\nprogress_step_bytes=1048576\n"));
        Result init = admin({"init", "--state-root=" + state});
        ASSERT_EQ(init.status, 0) << init.err;
        Result add = admin({"add-account", "--state-root=" + state, "--user=ann", "--password-file=" + pw});
        ASSERT_EQ(add.status, 0) << add.err;
    }
    void TearDown() override {
        if (!dir.empty()) [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::vector<std::string> env() const { return {"CX_STANDIN_CONF=" + conf}; }
    Result admin(std::vector<std::string> args) {
        args.insert(args.begin(), "admin");
        return Child(utilityPath(), args, {}, dir).wait();
    }
    Result run(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> e = env();
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return Child(utilityPath(), args, e, dir).wait();
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string p = dir + "/" + name;
        writeWholeFile(p, content);
        return p;
    }
    std::string dump() { return admin({"dump", "--state-root=" + state}).out; }
    std::vector<std::string> creds() const { return {"--password-file=" + pw, "--port=443", "--xml-output"}; }
    Result backup(const std::string& list, const std::string& base, const std::string& remotePath = "/MacA",
                  std::vector<std::string> more = {}) {
        std::vector<std::string> a = creds();
        a.push_back("--files-from=" + write("list-" + std::to_string(++lists_), list));
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(base);
        a.push_back("ann@cxzeb.standin.test::home" + remotePath);
        return run(a);
    }
    Result restore(const std::string& list, const std::string& to, const std::string& remotePath = "/MacA/",
                   std::vector<std::string> more = {}) {
        std::vector<std::string> a = creds();
        a.push_back("--files-from=" + write("list-" + std::to_string(++lists_), list));
        a.insert(a.end(), more.begin(), more.end());
        a.push_back("ann@cxzeb.standin.test::home" + remotePath);
        a.push_back(to);
        return run(a);
    }

    std::string dir, state, pw, conf;
    int lists_ = 0;
};

// Version numbers of one server path in an admin dump.
inline std::vector<int> versionsIn(const std::string& dump, const std::string& path) {
    std::vector<int> v;
    for (const std::string& line : splitLines(dump)) {
        std::vector<std::string> f;
        size_t s = 0;
        while (true) {
            size_t t = line.find('\t', s);
            f.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
            if (t == std::string::npos) break;
            s = t + 1;
        }
        if (f.size() == 11 && f[2] == path) v.push_back(std::stoi(f[6]));
    }
    return v;
}

// Writes root/rel (making its folders) with content, mode and mtime.
inline void putFile(const std::string& root, const std::string& rel, const std::string& content, time_t mtime,
                    int mode = 0644) {
    std::string path = root + "/" + rel;
    for (size_t p = path.find('/', root.size()); p != std::string::npos; p = path.find('/', p + 1))
        ::mkdir(path.substr(0, p).c_str(), 0755);
    ASSERT_TRUE(writeWholeFile(path, content, 0600)) << path;
    ::chmod(path.c_str(), mode_t(mode));
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace cx::standin::test
