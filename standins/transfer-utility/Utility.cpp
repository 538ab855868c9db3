#include "standins/transfer-utility/Utility.h"

#include "standins/transfer-utility/Arguments.h"
#include "standins/transfer-utility/Catalog.h"
#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Config.h"
#include "standins/transfer-utility/Faults.h"
#include "standins/transfer-utility/Lines.h"
#include "standins/transfer-utility/Sinks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

namespace {

constexpr size_t kChunk = 1u << 20;

struct ExitRun {
    int status;
};

std::string resolvedExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string escapeLog(const std::string& v) {
    std::string r;
    for (char c : v) {
        if (c == '\\') r += "\\\\";
        else if (c == '\n') r += "\\n";
        else if (c == '\t') r += "\\t";
        else r.push_back(c);
    }
    return r;
}

void writeRunLog(const std::string& path, const Invocation& inv) {
    if (path.empty()) return;
    std::string rec = "run\t" + std::to_string(::getpid()) + "\n";
    for (const auto& a : inv.commandLine) rec += "argv\t" + escapeLog(a) + "\n";
    for (const auto& a : inv.argFileLines) rec += "argfile\t" + escapeLog(a) + "\n";
    rec += "end\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, rec.data(), rec.size());
    ::close(fd);
}

bool isRegularFile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* kPlannedModes[] = {
    "--expressdb-recreate", "--create-link", "--list-device", "--create-bucket", "--link-bucket",
    "--nick-update", "--db-type2", "--get-quota", "--quota-fromfile", "--trf-uprate", "--fileindex-last",
    "--get-dedup-status", "--dedup-search", "--dedup-search2", "--version-info", "--make-current",
    "--delete-items", "--empty-trash", "--deletefrom-trash", "--moveto-original", "--rename2", "--create-dir",
    "--get-size", "--folder-size", "--auth-list", "--auth-list2", "--search", "--snap-shot2", "--portable",
    "--no-bkp", "--attrib-ornt2"};

// One run of the program, from the expanded arguments to the exit status.
class Run {
public:
    Run(Config cfg, Invocation inv, Sinks& sinks)
        : cfg_(std::move(cfg)), inv_(std::move(inv)), sinks_(sinks),
          ctl_(inv_.value("--chk-cancel"), inv_.value("--bw-file")), faults_(cfg_.stateRoot) {}

    int execute();

private:
    [[noreturn]] void stop(int code, const std::string& a = {}, const std::string& b = {}) {
        sinks_.err(errorText(code, a, b));
        throw ExitRun{exitStatusFor(code)};
    }
    void checkCancel(bool force = false) {
        if (ctl_.cancelled(force)) stop(27);
    }
    void applyRunFaults();
    void connectAndAuthenticate();
    int upload(const std::string& base);
    int download(const std::string& location);
    int checksums();
    int encode();
    std::vector<std::string> readList();
    void emitProgress(Progress p);
    std::optional<FaultRule> fileFault(const std::string& path) { return faults_.takeFileRule(facts_, path); }
    // Applies a per-file fault; true when the file is to be skipped.
    bool perFileFault(const std::string& listPath);

    Config cfg_;
    Invocation inv_;
    Sinks& sinks_;
    ControlFiles ctl_;
    Faults faults_;
    RunFacts facts_;
    Remote remote_;
    std::unique_ptr<Catalog> catalog_;
    std::string account_, device_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t tottrf_ = 0, totsz_ = 0, cum_ = 0;
};

void Run::emitProgress(Progress p) {
    p.tottrf = tottrf_;
    p.totsz = totsz_;
    p.cum = cum_;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    p.bytesPerSecond = secs > 0 ? double(tottrf_) / secs : 0;
    uint64_t done = tottrf_ + cum_;
    p.remainSeconds = (p.bytesPerSecond > 0 && totsz_ > done) ? uint64_t(double(totsz_ - done) / p.bytesPerSecond) : 0;
    sinks_.out(inv_.has("--xml-output") ? progressXml(p, cfg_.fixedRates) : progressBracket(p, cfg_.fixedRates));
}

void Run::applyRunFaults() {
    OutputShaping shaping;
    std::optional<FaultRule> error, stall;
    for (const FaultRule& r : faults_.takeRunRules(facts_)) {
        std::string kind = faultKind(r.effect);
        std::string arg = r.effect.find('=') == std::string::npos ? "" : r.effect.substr(r.effect.find('=') + 1);
        if (kind == "error") error = r;
        else if (kind == "stall") stall = r;
        else if (kind == "slow") shaping.slowMs = std::max(0, std::atoi(arg.c_str()));
        else if (kind == "split-utf8") shaping.splitUtf8Ms = arg.empty() ? 300 : std::max(0, std::atoi(arg.c_str()));
        else if (kind == "invalid-bytes") shaping.invalidBytes = true;
        else if (kind == "no-final-newline") shaping.noFinalNewline = true;
    }
    sinks_.setShaping(shaping);
    if (error) {
        int code = std::atoi(error->effect.c_str() + 1);
        if (code == 1) stop(1, facts_.host);
        if (code == 2 || code == 3) stop(code, facts_.host, facts_.port);
        if (code == 4) stop(4, inv_.value("--timeout", "900"));
        if (code >= 1 && code <= 30 && !isPerFileEffect(error->effect)) stop(code, "run");
    }
    if (stall) {
        int timeout = std::atoi(inv_.value("--timeout", "0").c_str());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        while (true) {
            checkCancel(true);
            if (timeout > 0 && std::chrono::steady_clock::now() >= until) stop(4, std::to_string(timeout));
            sleepMs(50);
        }
    }
}

void Run::connectAndAuthenticate() {
    auto server = loadServerInfo(cfg_.stateRoot);
    auto has = [](const std::vector<std::string>& v, const std::string& x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    if (!server || !(has(server->names, remote_.host) || has(server->ips, remote_.host))) stop(1, remote_.host);
    if (has(server->refusedPorts, facts_.port)) stop(3, remote_.host, facts_.port);
    if (has(server->unreachablePorts, facts_.port) || !has(server->openPorts, facts_.port))
        stop(2, remote_.host, facts_.port);
    if (cfg_.printConnectionEstablished) sinks_.out("connection established");
    if (remote_.module != "home" && remote_.module != "tarvex") stop(28, "unknown module " + remote_.module);

    std::string why;
    catalog_ = Catalog::open(cfg_.stateRoot, &why);
    if (!catalog_) stop(29);
    auto acct = catalog_->account(remote_.user);
    if (!acct) stop(13);
    if (acct->status == "cancelled") stop(6);
    if (acct->status == "expired") stop(7);
    if (acct->status == "blocked") stop(8);
    if (acct->status == "maintenance") stop(9);
    if (acct->status == "unauthorized") stop(14);

    std::string password;
    if (inv_.has("--password-file")) password = secretFromArgument(inv_.value("--password-file"));
    else if (const char* e = std::getenv("ZEB_PASSWORD")) password = e;
    else if (const char* e = std::getenv("RSYNC_PASSWORD")) password = e;
    if (inv_.has("--encode")) password = decodeSecret(password);
    if (password.empty() || secretHash(acct->salt, password) != acct->passwordHash) stop(10);

    if (acct->keyType == "PRIVATE") {
        std::string key = inv_.has("--pvt-key") ? secretFromArgument(inv_.value("--pvt-key")) : std::string();
        if (inv_.has("--encode")) key = decodeSecret(key);
        if (key.empty()) stop(12);
        if (secretHash(acct->salt, key) != acct->keyHash) stop(11);
    }
    account_ = acct->name;
    if (inv_.has("--device-id")) {
        std::string id = inv_.value("--device-id");
        if (!cfg_.deviceIdPrefix.empty() && !cfg_.deviceIdSuffix.empty() && startsWith(id, cfg_.deviceIdPrefix) &&
            endsWith(id, cfg_.deviceIdSuffix) && id.size() > cfg_.deviceIdPrefix.size() + cfg_.deviceIdSuffix.size())
            id = id.substr(cfg_.deviceIdPrefix.size(), id.size() - cfg_.deviceIdPrefix.size() - cfg_.deviceIdSuffix.size());
        auto dev = catalog_->device(account_, id);
        if (!dev) stop(15);
        if (dev->deleted) stop(16);
        device_ = id;
    }
}

std::vector<std::string> Run::readList() {
    if (!inv_.has("--files-from")) stop(28, "--files-from is required");
    std::string why;
    auto text = readWholeFile(inv_.value("--files-from"), &why);
    if (!text) stop(28, "cannot read list " + inv_.value("--files-from") + ": " + why);
    std::vector<std::string> out;
    for (auto& l : splitLines(*text))
        if (!l.empty()) out.push_back(std::move(l));
    return out;
}

bool Run::perFileFault(const std::string& listPath) {
    auto rule = fileFault(listPath);
    if (!rule) return false;
    int code = std::atoi(rule->effect.c_str() + 1);
    if (code == 24 || code == 25) stop(code, listPath);
    sinks_.err(errorText(code, listPath));
    return true;
}

bool nameTooLong(const std::vector<std::string>& comps, size_t limit) {
    return std::any_of(comps.begin(), comps.end(), [&](const std::string& c) { return c.size() > limit; });
}

std::string displayName(const std::string& line) {
    size_t b = line.find_first_not_of('/');
    return b == std::string::npos ? std::string() : line.substr(b);
}

// ---------------------------------------------------------------- upload

int Run::upload(const std::string& base) {
    struct Item {
        std::string line, path, listChecksum, listFullSeek;
        struct stat st {};
        bool statOk = false;
    };
    std::vector<Item> items;
    for (const std::string& line : readList()) {
        Item it;
        it.line = line;
        it.path = line;
        if (inv_.has("--seekid")) {
            size_t colon = line.rfind(':');
            if (colon != std::string::npos) {
                std::vector<std::string> f;
                std::string rest = line.substr(colon + 1);
                size_t s = 0;
                while (true) {
                    size_t d = rest.find('$', s);
                    f.push_back(rest.substr(s, d == std::string::npos ? std::string::npos : d - s));
                    if (d == std::string::npos) break;
                    s = d + 1;
                }
                if (f.size() == 6) {
                    it.path = line.substr(0, colon);
                    it.listChecksum = f[0];
                    it.listFullSeek = f[5];
                }
            }
        }
        items.push_back(std::move(it));
    }
    for (Item& it : items) {
        std::string src = collapseSlashes(base + "/" + it.path);
        it.statOk = ::lstat(src.c_str(), &it.st) == 0;
        if (it.statOk && (S_ISREG(it.st.st_mode) || S_ISLNK(it.st.st_mode))) totsz_ += uint64_t(it.st.st_size);
    }

    bool quotaRefused = false;
    std::vector<char> buf(kChunk);
    for (Item& it : items) {
        checkCancel();
        if (!ctl_.waitWhilePaused()) checkCancel(true);
        std::string name = displayName(it.path);
        auto comps = safeComponents(it.path);
        if (!comps || comps->empty()) {
            sinks_.err(errorText(99, it.path, "Invalid argument"));
            continue;
        }
        if (nameTooLong(*comps, cfg_.maxNameLength)) {
            sinks_.err(errorText(21, it.path));
            continue;
        }
        if (perFileFault(it.path)) continue;
        std::string src = collapseSlashes(base + "/" + it.path);
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) {
            int e = errno;
            if (e == ENOENT || e == ENOTDIR) sinks_.err(errorText(19, it.path));
            else if (e == EACCES || e == EPERM) sinks_.err(errorText(20, it.path, errnoText(e)));
            else if (e == ENAMETOOLONG) sinks_.err(errorText(21, it.path));
            else sinks_.err(errorText(99, it.path, errnoText(e)));
            continue;
        }
        bool link = S_ISLNK(st.st_mode);
        if (!link && !S_ISREG(st.st_mode)) {
            sinks_.out("skipping non-regular file \"" + it.path + "\"");
            continue;
        }
        std::string target = joinServerPath(remote_.path, inv_.has("--no-relative") ? lastComponent(it.path) : it.path);
        std::string seek = it.listFullSeek.empty() ? seekId(target) : it.listFullSeek;
        std::string kind = link ? "L" : "F";
        auto live = catalog_->live(account_, device_, target);

        Progress p;
        p.size = uint64_t(st.st_size);
        p.fname = name;
        p.mtime = st.st_mtim.tv_sec;
        p.completeSeekId = seek;
        p.initialChecksum = it.listChecksum;

        if (live && live->kind == kind && live->size == st.st_size && live->mtime == st.st_mtim.tv_sec) {
            cum_ += uint64_t(st.st_size);
            p.trfType = "FILE IN SYNC";
            p.version = live->ver;
            p.chk = live->md5;
            p.checksumChanged = !it.listChecksum.empty() && it.listChecksum != "NA" && it.listChecksum != live->md5;
            emitProgress(p);
            continue;
        }

        // Read the content once: hash it and stage it in the store's temporary folder.
        std::string tmp = catalog_->tempFolder() + "/up.XXXXXX";
        int tfd = ::mkstemp(tmp.data());
        if (tfd < 0) stop(29);
        Md5 md5;
        bool ok = true, changed = false;
        int64_t readBytes = 0;
        if (link) {
            std::string target_(size_t(st.st_size) + 1, '\0');
            ssize_t n = ::readlink(src.c_str(), target_.data(), target_.size());
            if (n < 0) {
                sinks_.err(errorText(20, it.path, errnoText(errno)));
                ok = false;
            } else {
                target_.resize(size_t(n));
                md5.update(target_.data(), target_.size());
                ok = ::write(tfd, target_.data(), target_.size()) == ssize_t(target_.size());
                readBytes = n;
                if (!ok) sinks_.err(errorText(99, it.path, errnoText(errno)));
            }
        } else {
            int fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat before;
            if (fd < 0 || ::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
                int e = errno;
                if (fd >= 0) ::close(fd);
                if (e == ENOENT) sinks_.err(errorText(19, it.path));
                else sinks_.err(errorText(20, it.path, errnoText(e)));
                ok = false;
            } else {
                uint64_t nextProgress = cfg_.progressStepBytes;
                while (true) {
                    ssize_t n = ::read(fd, buf.data(), buf.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        sinks_.err(errorText(99, it.path, errnoText(errno)));
                        ok = false;
                        break;
                    }
                    if (n == 0) break;
                    md5.update(buf.data(), size_t(n));
                    if (::write(tfd, buf.data(), size_t(n)) != n) {
                        sinks_.err(errorText(99, it.path, errnoText(errno)));
                        ok = false;
                        break;
                    }
                    readBytes += n;
                    tottrf_ += uint64_t(n);
                    if (ctl_.cancelled() || !ctl_.throttle(uint64_t(n), cfg_.lineRateBytesPerSecond)) {
                        ::close(fd);
                        ::close(tfd);
                        ::unlink(tmp.c_str());
                        stop(27);
                    }
                    if (inv_.has("--add-progress") && uint64_t(readBytes) >= nextProgress &&
                        readBytes < st.st_size) {
                        Progress q = p;
                        q.offset = uint64_t(readBytes);
                        q.per = int(readBytes * 100 / std::max<int64_t>(1, st.st_size));
                        q.trfType = live ? "INCREMENTAL" : "FULL";
                        emitProgress(q);
                        nextProgress += cfg_.progressStepBytes;
                    }
                }
                struct stat after;
                if (ok && (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
                           after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || readBytes != before.st_size)) {
                    changed = true;
                }
                st = before;
                ::close(fd);
            }
        }
        ::close(tfd);
        if (!ok) {
            ::unlink(tmp.c_str());
            continue;
        }
        if (changed) {
            ::unlink(tmp.c_str());
            sinks_.err(errorText(22, it.path));
            continue;
        }
        StoreRequest req;
        req.account = account_;
        req.device = device_;
        req.path = target;
        req.kind = kind;
        req.size = readBytes;
        req.mtime = st.st_mtim.tv_sec;
        req.mode = int(st.st_mode & 07777);
        req.md5 = md5.hexDigest();
        req.tempFile = tmp;
        req.fullPathSeekId = seek;
        req.maxVersions = cfg_.maxVersions;
        StoreResult res = catalog_->store(req);
        p.chk = req.md5;
        p.size = uint64_t(readBytes);
        p.checksumChanged = !it.listChecksum.empty() && it.listChecksum != "NA" && it.listChecksum != req.md5;
        switch (res.outcome) {
        case StoreOutcome::Stored:
            p.offset = uint64_t(res.addedBytes);
            p.trfType = live ? "INCREMENTAL" : "FULL";
            p.version = res.version;
            emitProgress(p);
            break;
        case StoreOutcome::InSync:
            cum_ += uint64_t(readBytes);
            p.trfType = "FILE IN SYNC";
            p.version = res.version;
            emitProgress(p);
            break;
        case StoreOutcome::OverQuota:
            quotaRefused = true;
            sinks_.err(errorText(18, it.path));
            break;
        case StoreOutcome::Failed:
            sinks_.err(errorText(99, it.path, res.why));
            break;
        }
    }
    if (quotaRefused) stop(17);
    return 0;
}

// ---------------------------------------------------------------- download

// Opens (creating) each folder below dirfd without following links; -1 with errno set.
int openFolders(int rootFd, const std::vector<std::string>& comps, size_t count, std::string* failedAt) {
    int fd = ::dup(rootFd);
    for (size_t i = 0; i < count && fd >= 0; ++i) {
        if (::mkdirat(fd, comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
            int e = errno;
            ::close(fd);
            *failedAt = comps[i];
            errno = e;
            return -1;
        }
        int next = ::openat(fd, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        ::close(fd);
        if (next < 0) {
            *failedAt = comps[i];
            errno = (e == ELOOP) ? ENOTDIR : e;
            return -1;
        }
        fd = next;
    }
    return fd;
}

bool localMatches(int dirFd, const std::string& name, const StoredVersion& v, const struct stat& st) {
    if (v.kind == "L") {
        if (!S_ISLNK(st.st_mode)) return false;
        std::string t(size_t(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(dirFd, name.c_str(), t.data(), t.size());
        if (n < 0) return false;
        t.resize(size_t(n));
        return st.st_mtim.tv_sec == v.mtime && md5Hex(t) == v.md5;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != v.size || st.st_mtim.tv_sec != v.mtime) return false;
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Md5 m;
    std::vector<char> buf(kChunk);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) m.update(buf.data(), size_t(n));
    ::close(fd);
    return n == 0 && m.hexDigest() == v.md5;
}

int Run::download(const std::string& location) {
    bool orgloc = inv_.has("--restore-orgloc");
    std::string rootPath = orgloc ? std::string("/") : location;
    if (!orgloc) {
        // The restore location is the caller's choice; only what lies below it is guarded.
        std::string partial = location[0] == '/' ? "" : ".";
        for (const std::string& c : splitList(location, '/')) {
            partial += "/" + c;
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) stop(23, location, errnoText(errno));
        }
    }
    int rootFd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) stop(23, rootPath, errnoText(errno));

    static const std::regex versionSuffix("^(.*)_TVVER([0-9]+)$");
    bool keepExisting = inv_.has("--dont-overwrite") || (orgloc && !inv_.has("--overwrite"));
    bool keepLatest = inv_.has("--keep-latest") && inv_.has("--overwrite");
    bool trash = inv_.has("--trash");
    std::vector<std::string> lines = readList();

    struct Planned {
        std::string line, stripped;
        std::optional<StoredVersion> v;
    };
    std::vector<Planned> plan;
    for (const std::string& line : lines) {
        Planned pl{line, line, std::nullopt};
        std::smatch m;
        if (std::regex_match(line, m, versionSuffix)) {
            std::string stripped = m[1].str();
            int ver = std::atoi(m[2].str().c_str());
            auto v = ver > 0 ? catalog_->version(account_, device_, joinServerPath(remote_.path, stripped), trash, ver)
                             : std::nullopt;
            if (v) {
                pl.stripped = stripped;
                pl.v = v;
            }
        }
        if (!pl.v) pl.v = catalog_->version(account_, device_, joinServerPath(remote_.path, line), trash, 0);
        if (pl.v) totsz_ += uint64_t(pl.v->size);
        plan.push_back(std::move(pl));
    }

    std::vector<char> buf(kChunk);
    unsigned counter = 0;
    for (Planned& pl : plan) {
        checkCancel();
        if (!ctl_.waitWhilePaused()) checkCancel(true);
        auto comps = safeComponents(pl.stripped);
        if (!comps || comps->empty()) {
            sinks_.err(errorText(99, pl.line, "Invalid argument"));
            continue;
        }
        if (!pl.v) {
            sinks_.err(errorText(19, pl.line));
            continue;
        }
        if (perFileFault(pl.line)) continue;
        const StoredVersion& v = *pl.v;
        std::vector<std::string> dest = inv_.has("--no-relative") && !orgloc ? std::vector<std::string>{comps->back()} : *comps;
        std::string failedAt;
        int dirFd = openFolders(rootFd, dest, dest.size() - 1, &failedAt);
        if (dirFd < 0) {
            sinks_.err(errorText(23, collapseSlashes(rootPath + "/" + failedAt), errnoText(errno)));
            continue;
        }
        const std::string& name = dest.back();
        std::string destText = collapseSlashes(rootPath + "/" + pl.stripped);
        Progress p;
        p.size = uint64_t(v.size);
        p.fname = displayName(pl.line);
        p.mtime = v.mtime;
        p.version = v.ver;
        p.chk = v.md5;
        p.completeSeekId = seekId(joinServerPath(remote_.path, pl.stripped));

        struct stat cur;
        bool exists = ::fstatat(dirFd, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(cur.st_mode)) {
            sinks_.err(errorText(99, pl.line, "Is a directory"));
            ::close(dirFd);
            continue;
        }
        if (exists && localMatches(dirFd, name, v, cur)) {
            cum_ += uint64_t(v.size);
            p.trfType = "FILE IN SYNC";
            emitProgress(p);
            ::close(dirFd);
            continue;
        }
        if (exists && (keepExisting || (keepLatest && cur.st_mtim.tv_sec > v.mtime))) {
            sinks_.err(errorText(26, destText));
            ::close(dirFd);
            continue;
        }

        std::string tmp = ".cxpart-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        struct timespec times[2] = {{v.mtime, 0}, {v.mtime, 0}};
        if (v.kind == "L") {
            auto target = readWholeFile(catalog_->objectPath(v.object));
            if (!target || ::symlinkat(target->c_str(), dirFd, tmp.c_str()) != 0) {
                sinks_.err(errorText(99, pl.line, errnoText(errno)));
                ::close(dirFd);
                continue;
            }
            ::utimensat(dirFd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);
            tottrf_ += uint64_t(v.size);
        } else {
            int in = ::open(catalog_->objectPath(v.object).c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                sinks_.err(errorText(19, pl.line));
                ::close(dirFd);
                continue;
            }
            int out = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0) {
                int e = errno;
                ::close(in);
                ::close(dirFd);
                if (e == ENOSPC) stop(24, destText);
                sinks_.err(errorText(99, pl.line, errnoText(e)));
                continue;
            }
            auto abandon = [&] {
                ::close(in);
                ::close(out);
                ::unlinkat(dirFd, tmp.c_str(), 0);
                ::close(dirFd);
            };
            int64_t written = 0;
            uint64_t nextProgress = cfg_.progressStepBytes;
            while (true) {
                ssize_t n = ::read(in, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                ssize_t off = 0;
                while (off < n) {
                    ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        int e = errno;
                        abandon();
                        stop(e == ENOSPC || e == EDQUOT ? 24 : 25, destText);
                    }
                    off += w;
                }
                written += n;
                tottrf_ += uint64_t(n);
                if (ctl_.cancelled() || !ctl_.throttle(uint64_t(n), cfg_.lineRateBytesPerSecond)) {
                    abandon();
                    stop(27);
                }
                if (inv_.has("--add-progress") && uint64_t(written) >= nextProgress && written < v.size) {
                    Progress q = p;
                    q.offset = uint64_t(written);
                    q.per = int(written * 100 / std::max<int64_t>(1, v.size));
                    q.trfType = exists ? "INCREMENTAL" : "FULL";
                    emitProgress(q);
                    nextProgress += cfg_.progressStepBytes;
                }
            }
            if (written != v.size) {
                abandon();
                sinks_.err(errorText(99, pl.line, "stored content is damaged"));
                continue;
            }
            ::fchmod(out, mode_t(v.mode & 07777));
            ::futimens(out, times);
            if (::close(out) != 0) {
                int e = errno;
                ::close(in);
                ::unlinkat(dirFd, tmp.c_str(), 0);
                ::close(dirFd);
                stop(e == ENOSPC ? 24 : 25, destText);
            }
            ::close(in);
        }
        if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
            int e = errno;
            ::unlinkat(dirFd, tmp.c_str(), 0);
            sinks_.err(errorText(99, pl.line, errnoText(e)));
            ::close(dirFd);
            continue;
        }
        ::close(dirFd);
        p.offset = uint64_t(v.size);
        p.trfType = exists ? "INCREMENTAL" : "FULL";
        emitProgress(p);
    }
    ::close(rootFd);
    return 0;
}

// ---------------------------------------------------------------- checksum run

int Run::checksums() {
    bool noChecksum = inv_.has("--no-checksum");
    bool hasLower = inv_.has("--lower-limit"), hasUpper = inv_.has("--size-limit");
    uint64_t lower = std::strtoull(inv_.value("--lower-limit", "0").c_str(), nullptr, 10);
    uint64_t upper = std::strtoull(inv_.value("--size-limit", "0").c_str(), nullptr, 10);
    std::string root = inv_.value("--server-root");
    std::vector<char> buf(kChunk);
    for (const std::string& path : readList()) {
        checkCancel();
        if (perFileFault(path)) continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            int e = errno;
            sinks_.err(e == ENOENT || e == ENOTDIR ? errorText(19, path) : errorText(20, path, errnoText(e)));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            sinks_.err("skipping non-regular file \"" + path + "\"");
            continue;
        }
        uint64_t size = uint64_t(st.st_size);
        bool inWindow = (!hasLower || size >= lower) && (!hasUpper || size <= upper);
        std::string sum = "NA";
        if (!noChecksum && inWindow) {
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                sinks_.err(errorText(20, path, errnoText(errno)));
                continue;
            }
            Md5 m;
            ssize_t n;
            bool readFailed = false;
            while (true) {
                n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) readFailed = true;
                if (n <= 0) break;
                m.update(buf.data(), size_t(n));
                checkCancel();
            }
            ::close(fd);
            if (readFailed) {
                sinks_.err(errorText(20, path, errnoText(errno)));
                continue;
            }
            sum = m.hexDigest();
        }
        sinks_.out(checksumLine(path, sum, st.st_mtim.tv_sec, st.st_size, root));
    }
    return 0;
}

int Run::encode() {
    if (!inv_.has("--out-file") || inv_.value("--out-file").empty()) stop(28, "--out-file is required");
    std::string plain = plainFromEncodeRequest(inv_.value("--string-encode"), cfg_.encodePrefix);
    std::string out = inv_.value("--out-file");
    std::string tmp = out + ".cxpart";
    if (!writeWholeFile(tmp, encodeSecret(plain), 0600) || ::rename(tmp.c_str(), out.c_str()) != 0) {
        ::unlink(tmp.c_str());
        stop(25, out);
    }
    return 0;
}

int Run::execute() {
    for (const char* m : kPlannedModes)
        if (inv_.has(m)) stop(28, std::string("mode not available: ") + m);

    if (inv_.has("--string-encode")) {
        facts_.mode = "encode";
        applyRunFaults();
        return encode();
    }
    if (inv_.has("--create-chk")) {
        facts_.mode = "checksum";
        applyRunFaults();
        return checksums();
    }
    size_t remoteAt = inv_.positionals.size();
    for (size_t i = 0; i < inv_.positionals.size(); ++i) {
        if (inv_.positionals[i].find("::") != std::string::npos) {
            remoteAt = i;
            break;
        }
    }
    if (remoteAt == inv_.positionals.size()) stop(28, "no remote given");
    auto remote = parseRemote(inv_.positionals[remoteAt]);
    if (!remote) stop(28, "malformed remote " + inv_.positionals[remoteAt]);
    remote_ = *remote;
    bool isUpload = remoteAt + 1 == inv_.positionals.size();
    if (isUpload ? remoteAt > 1 : (remoteAt != 0 || inv_.positionals.size() != 2))
        stop(28, "unexpected positional arguments");
    facts_.mode = isUpload ? "upload" : "download";
    facts_.user = remote_.user;
    facts_.host = remote_.host;
    facts_.port = inv_.value("--port", "443");
    applyRunFaults();
    connectAndAuthenticate();
    if (isUpload) return upload(remoteAt == 1 ? inv_.positionals[0] : std::string("/"));
    return download(inv_.positionals[remoteAt + 1]);
}

}  // namespace

std::string secretFromArgument(const std::string& value) {
    if (!value.empty() && isRegularFile(value)) {
        auto text = readWholeFile(value);
        std::string s = text ? *text : std::string();
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    return value;
}

int utilityMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string argv0 = argc > 0 ? argv[0] : "";
    if (!args.empty() && args[0] == "admin") return adminMain(std::vector<std::string>(args.begin() + 1, args.end()));
    installSignalHandlers();
    Config cfg = loadConfig(argv0);
    Invocation inv = expandArguments(args, {argv0, resolvedExe()});
    writeRunLog(cfg.runLog, inv);

    Sinks sinks;
    std::string why;
    if (!sinks.open(inv.value("--o"), inv.value("--e"), inv.value("--errlog-from"), &why)) {
        sinks.err(errorText(28, "cannot open " + why));
        return 1;
    }
    int status = 0;
    if (!inv.usageError.empty()) {
        sinks.err(errorText(28, inv.usageError));
        status = 1;
    } else {
        try {
            Run run(cfg, std::move(inv), sinks);
            status = run.execute();
        } catch (const ExitRun& e) {
            status = e.status;
        }
    }
    sinks.finish();
    return status;
}

}  // namespace cx::standin
