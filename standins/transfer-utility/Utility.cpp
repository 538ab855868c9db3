#include "standins/transfer-utility/Utility.h"

#include "standins/transfer-utility/Prefetch.h"
#include "standins/transfer-utility/Run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

namespace {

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

const char* kPlannedModes[] = {"--create-link", "--dedup-search", "--dedup-search2", "--no-bkp", "--attrib-ornt2",
                               "--file-index64"};

// Online uploads store into the server catalogue.
class CatalogStore : public UploadStore {
public:
    CatalogStore(Catalog& c, std::string account, std::string device, int batchFiles, int batchMs)
        : c_(c), account_(std::move(account)), device_(std::move(device)), batchFiles_(batchFiles),
          batchAge_(std::chrono::milliseconds(batchMs)) {
        if (batchFiles_ > 1) c_.beginBatches();
    }
    std::optional<StoredVersion> live(const std::string& target) override {
        c_.beginRead();  // ended by the next store or commit, at the latest with the held lines
        return c_.live(account_, device_, target);
    }
    void describe(const std::string&, Progress&) override {}
    int openTemp(std::string* name) override {
        *name = c_.tempFolder() + "/up.XXXXXX";
        return ::mkstemp(name->data());
    }
    void dropTemp(const std::string& name) override { ::unlink(name.c_str()); }
    bool tempsFromAnyThread() const override { return true; }
    StoreResult store(StoreRequest& req, Progress&) override {
        req.account = account_;
        req.device = device_;
        return c_.store(req);
    }
    bool localWrites() const override { return false; }
    // A batch ends after so many files or so long, or soon once another run waits for the lock.
    bool holding() override { return c_.batchOpen(); }
    bool batchDue() override {
        if (!c_.batchOpen()) return false;
        auto age = c_.batchAge();
        if (c_.batchFiles() >= batchFiles_ || age >= batchAge_) return true;
        if (age < std::chrono::milliseconds(5)) return false;
        // Asking the lock table costs a system call: once a millisecond is soon enough.
        auto now = std::chrono::steady_clock::now();
        if (now - lastWaitCheck_ < std::chrono::milliseconds(1)) return false;
        lastWaitCheck_ = now;
        return c_.othersWaiting();
    }
    bool commit(std::string* why) override {
        c_.endRead();
        if (!c_.batchOpen()) return true;
        bool waiters = c_.othersWaiting();
        bool ok = c_.commitBatch(why);
        if (waiters) c_.yieldToWaiters();
        return ok;
    }

private:
    Catalog& c_;
    std::string account_, device_;
    int batchFiles_;
    std::chrono::steady_clock::duration batchAge_;
    std::chrono::steady_clock::time_point lastWaitCheck_{};
};

// One copy buffer per thread for the whole run: a fresh zero-filled megabyte
// per file (stored or restored) cost more than copying a small file.
char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
    return buf.get();
}

}  // namespace

void Run::emitProgress(Progress p) { sinks_.out(progressLine(std::move(p))); }

void Run::settle() {
    if (!batchStore_) return;
    std::string why;
    bool ok = batchStore_->commit(&why);
    std::vector<HeldLine> lines = std::move(held_);
    held_.clear();
    // Consecutive output lines leave in one write; an error line keeps its place.
    std::vector<std::string> outs;
    for (HeldLine& h : lines) {
        if (ok || !h.stored) {
            outs.push_back(std::move(h.text));
            continue;
        }
        sinks_.outLines(outs);
        outs.clear();
        sinks_.err(errorText(99, h.path, why));
    }
    sinks_.outLines(outs);
}

std::string Run::progressLine(Progress p) {
    p.tottrf = tottrf_;
    p.totsz = totsz_;
    p.cum = cum_;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    p.bytesPerSecond = secs > 0 ? double(tottrf_) / secs : 0;
    uint64_t done = tottrf_ + cum_;
    p.remainSeconds = (p.bytesPerSecond > 0 && totsz_ > done) ? uint64_t(double(totsz_ - done) / p.bytesPerSecond) : 0;
    return inv_.has("--xml-output") ? progressXml(p, cfg_.fixedRates) : progressBracket(p, cfg_.fixedRates);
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

std::vector<std::string> Run::readList(bool required) {
    if (!inv_.has("--files-from")) {
        if (!required) return {};
        stop(28, "--files-from is required");
    }
    std::string why;
    auto text = readWholeFile(inv_.value("--files-from"), &why);
    if (!text) stop(28, "cannot read list " + inv_.value("--files-from") + ": " + why);
    std::vector<std::string> out;
    for (auto& l : splitLines(*text))
        if (!l.empty()) out.push_back(std::move(l));
    return out;
}

int Run::sizeRun(int engine) {
    // Every listed file that exists goes into the request list and counts
    // towards the size; nothing is sent and no server is asked.
    std::string request;
    uint64_t bytes = 0;
    for (const std::string& line : readList()) {
        const std::string path = line[0] == '/' ? line : "/" + line;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        request += (request.empty() ? "" : "\r") + path;
        bytes += uint64_t(st.st_size);
    }
    bool ok = true;
    if (!cfg_.sizeRunRequest[engine].empty()) ok &= writeWholeFile(cfg_.sizeRunRequest[engine], request);
    if (!cfg_.sizeRunIncrement[engine].empty()) ok &= writeWholeFile(cfg_.sizeRunIncrement[engine], "");
    if (!cfg_.sizeRunSize[engine].empty()) ok &= writeWholeFile(cfg_.sizeRunSize[engine], std::to_string(bytes));
    if (!ok) stop(11, "cannot write the size run's files");
    return 0;
}

bool Run::perFileFault(const std::string& listPath) {
    auto rule = fileFault(listPath);
    if (!rule) return false;
    int code = std::atoi(rule->effect.c_str() + 1);
    if (code == 24 || code == 25) stop(code, listPath);
    sinks_.err(errorText(code, listPath));
    return true;
}

bool sourceChanged(int fd, const struct stat& opened, int64_t readBytes) {
    struct stat now;
    return readBytes != opened.st_size || ::fstat(fd, &now) != 0 || now.st_size != opened.st_size ||
           now.st_mtim.tv_sec != opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

bool nameTooLong(const std::vector<std::string>& comps, size_t limit) {
    return std::any_of(comps.begin(), comps.end(), [&](const std::string& c) { return c.size() > limit; });
}

std::string displayName(const std::string& line) {
    size_t b = line.find_first_not_of('/');
    return b == std::string::npos ? std::string() : line.substr(b);
}

// ---------------------------------------------------------------- upload

int Run::upload(const std::string& base, UploadStore& store) {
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

    // Files stored in an open batch are reported once it commits; any other line, a
    // wait, a large file and the end of the run commit it first.
    batchStore_ = &store;
    sinks_.setGate([this] { settle(); });
    ctl_.setBeforeWait([this] { settle(); });
    struct EndBatches {
        Run& r;
        ~EndBatches() {
            r.sinks_.setGate(nullptr);
            r.ctl_.setBeforeWait(nullptr);
            r.batchStore_ = nullptr;
        }
    } endBatches{*this};
    // Lines of files found in sync are held too, so that an unchanged run writes its
    // output in a few large writes; they leave at least every 50 ms (unless output is
    // paced by a fault: then each line leaves at once).
    const bool holdInSync = !sinks_.paced();
    std::chrono::steady_clock::time_point firstHeld{};
    auto report = [&](const Progress& p, const std::string& path, bool stored) {
        if (store.holding() || (!stored && holdInSync)) {
            if (held_.empty()) firstHeld = std::chrono::steady_clock::now();
            held_.push_back({progressLine(p), path, stored});
        } else {
            emitProgress(p);
        }
    };
    auto heldDue = [&] {
        return !held_.empty() &&
               (held_.size() >= 1000 || std::chrono::steady_clock::now() - firstHeld >= std::chrono::milliseconds(50));
    };

    // While files need their content, the small ones ahead are read on a second thread
    // (not when reading is paced by a rate limit: it counts every byte as it is read).
    // The bandwidth file's share scales only that rate; without one the file can only
    // pause the run, which the loop below honours before each file, and files are
    // queued for reading ahead only after that check. Reading ahead starts with the
    // first file that needs its content, and a file found in sync stops it until one
    // needs its content again, so an incremental run reads no file in vain.
    std::unique_ptr<Prefetcher> ahead;
    const size_t aheadFiles = 64;
    const int64_t aheadLimit = std::min<int64_t>(int64_t(kChunk), int64_t(cfg_.progressStepBytes));
    if (store.tempsFromAnyThread() && cfg_.lineRateBytesPerSecond == 0 && !sinks_.paced())
        ahead = std::make_unique<Prefetcher>([&store](std::string* name) { return store.openTemp(name); },
                                             [&store](const std::string& name) { store.dropTemp(name); },
                                             aheadLimit, aheadFiles);
    size_t fed = 0;
    bool readingAhead = false;
    auto feed = [&](size_t upTo) {
        for (upTo = std::min(upTo, items.size()); fed < upTo; ++fed) {
            const Item& j = items[fed];
            if (!j.statOk || !S_ISREG(j.st.st_mode) || j.st.st_size > aheadLimit) continue;
            auto comps = safeComponents(j.path);
            if (!comps || comps->empty() || nameTooLong(*comps, cfg_.maxNameLength)) continue;
            ahead->add(fed, collapseSlashes(base + "/" + j.path));
        }
    };

    bool quotaRefused = false;
    for (size_t index = 0; index < items.size(); ++index) {
        Item& it = items[index];
        if (store.batchDue() || (!store.holding() && heldDue())) settle();
        checkCancel();
        if (!ctl_.waitWhilePaused()) checkCancel(true);
        std::optional<Staged> staged;
        if (ahead) {
            if (readingAhead) feed(index + aheadFiles);
            else fed = std::max(fed, index + 1);
            staged = ahead->take(index);
        }
        struct DropStaged {  // staged content nobody stored
            std::optional<Staged>& s;
            UploadStore& store;
            ~DropStaged() {
                if (s && !s->tmp.empty()) store.dropTemp(s->tmp);
            }
        } dropStaged{staged, store};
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
        std::string target = joinServerPath(remote_.path, inv_.has("--no-relative") ? lastComponent(it.path) : it.path);
        auto live = store.live(target);

        // A file the first pass saw as a regular file that is not plainly in sync is
        // opened at once: one open and fstat in place of lstat, open and fstat. Anything
        // else (and any surprise on that way) takes the careful path below.
        struct stat st;
        int fd = -1;
        bool link = false;
        auto liveMatches = [&](const struct stat& s, bool isLink) {
            return live && live->kind == (isLink ? "L" : "F") && live->size == s.st_size &&
                   live->mtime == s.st_mtim.tv_sec;
        };
        bool plainlyInSync = it.statOk && (S_ISREG(it.st.st_mode) || S_ISLNK(it.st.st_mode)) &&
                             liveMatches(it.st, S_ISLNK(it.st.st_mode));
        bool statKnown = false;
        if (staged) {
            st = staged->st;
        } else if (plainlyInSync) {
            // the first pass's lstat, moments old, decides: no second one per file
            st = it.st;
            link = S_ISLNK(st.st_mode);
            statKnown = true;
        } else if (it.statOk && S_ISREG(it.st.st_mode)) {
            fd = openSource(src);
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0 && !staged && !statKnown) {
            if (::lstat(src.c_str(), &st) != 0) {
                int e = errno;
                if (e == ENOENT || e == ENOTDIR) sinks_.err(errorText(19, it.path));
                else if (e == EACCES || e == EPERM) sinks_.err(errorText(20, it.path, errnoText(e)));
                else if (e == ENAMETOOLONG) sinks_.err(errorText(21, it.path));
                else sinks_.err(errorText(99, it.path, errnoText(e)));
                continue;
            }
            link = S_ISLNK(st.st_mode);
            if (!link && !S_ISREG(st.st_mode)) {
                sinks_.out("skipping non-regular file \"" + it.path + "\"");
                continue;
            }
        }
        struct CloseSource {
            int& fd;
            ~CloseSource() {
                if (fd >= 0) ::close(fd);
            }
        } closeSource{fd};
        std::string seek = it.listFullSeek.empty() ? seekId(target) : it.listFullSeek;
        std::string kind = link ? "L" : "F";

        Progress p;
        p.size = uint64_t(st.st_size);
        p.fname = name;
        p.mtime = st.st_mtim.tv_sec;
        p.completeSeekId = seek;
        p.initialChecksum = it.listChecksum;
        store.describe(target, p);

        if (liveMatches(st, link)) {
            cum_ += uint64_t(st.st_size);
            p.trfType = "FILE IN SYNC";
            p.version = live->ver;
            p.chk = live->md5;
            p.checksumChanged = !it.listChecksum.empty() && it.listChecksum != "NA" && it.listChecksum != live->md5;
            if (!store.destinationPresent()) stop(25, store.destinationText());
            report(p, it.path, false);
            readingAhead = false;
            continue;
        }
        readingAhead = true;
        if (!link && fd < 0 && !staged) {
            fd = openSource(src);
            struct stat opened;
            if (fd < 0 || ::fstat(fd, &opened) != 0) {
                int e = errno;
                if (e == ENOENT) sinks_.err(errorText(19, it.path));
                else sinks_.err(errorText(20, it.path, errnoText(e)));
                continue;
            }
            if (!S_ISREG(opened.st_mode)) {  // replaced since the lstat
                sinks_.out("skipping non-regular file \"" + it.path + "\"");
                continue;
            }
            st = opened;
        }
        if (st.st_size > int64_t(kChunk)) settle();  // no lock held while a large file is read

        // Read the content once: hash it and stage it in the store's temporary folder.
        std::string tmp, md5Hex;
        int64_t readBytes = 0;
        if (staged) {
            if (staged->changed) {
                sinks_.err(errorText(22, it.path));
                continue;
            }
            tmp = std::move(staged->tmp);
            staged->tmp.clear();
            md5Hex = staged->md5;
            readBytes = staged->readBytes;
            tottrf_ += uint64_t(readBytes);
            if (ctl_.cancelled()) {
                store.dropTemp(tmp);
                stop(27);
            }
        }
        int tfd = staged ? -1 : store.openTemp(&tmp);
        if (!staged && tfd < 0) {
            if (!store.localWrites()) stop(29);
            stop(errno == ENOSPC ? 24 : 25, store.destinationText());
        }
        Md5 md5;
        bool ok = true, changed = false;
        if (staged) {
            // already read, hashed and staged
        } else if (link) {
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
                if (!ok) {
                    int e = errno;
                    if (store.localWrites()) {
                        ::close(tfd);
                        store.dropTemp(tmp);
                        stop(e == ENOSPC ? 24 : 25, store.destinationText());
                    }
                    sinks_.err(errorText(99, it.path, errnoText(e)));
                }
            }
        } else {
            // Reads stop at the size the file had when opened: whatever differs from
            // it (grown, shrunk or rewritten) shows in the second fstat and gives E22.
            // A large file is hashed on a second thread while this one reads and writes.
            uint64_t nextProgress = cfg_.progressStepBytes;
            std::unique_ptr<HashPipe> pipe;
            if (st.st_size > int64_t(kHashPipeFrom)) pipe = std::make_unique<HashPipe>(4, kChunk);
            while (readBytes < st.st_size) {
                char* b = pipe ? pipe->acquire() : copyBuffer();  // allocated by the first file read
                size_t cap = pipe ? pipe->bufferSize() : kChunk;
                size_t ask = size_t(std::min<int64_t>(int64_t(cap), st.st_size - readBytes));
                ssize_t n = ::read(fd, b, ask);
                if (n <= 0 && pipe) pipe->giveBack(b);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    sinks_.err(errorText(99, it.path, errnoText(errno)));
                    ok = false;
                    break;
                }
                if (n == 0) break;
                if (::write(tfd, b, size_t(n)) != n) {
                    int e = errno;
                    if (pipe) pipe->giveBack(b);
                    if (store.localWrites()) {
                        ::close(tfd);
                        store.dropTemp(tmp);
                        stop(e == ENOSPC || e == EDQUOT ? 24 : 25, store.destinationText());
                    }
                    sinks_.err(errorText(99, it.path, errnoText(e)));
                    ok = false;
                    break;
                }
                if (pipe) pipe->submit(b, size_t(n));
                else md5.update(b, size_t(n));
                readBytes += n;
                tottrf_ += uint64_t(n);
                if (ctl_.cancelled() || !ctl_.throttle(uint64_t(n), cfg_.lineRateBytesPerSecond)) {
                    ::close(tfd);
                    store.dropTemp(tmp);
                    stop(27);
                }
                if (inv_.has("--add-progress") && uint64_t(readBytes) >= nextProgress && readBytes < st.st_size) {
                    Progress q = p;
                    q.offset = uint64_t(readBytes);
                    q.per = int(readBytes * 100 / std::max<int64_t>(1, st.st_size));
                    q.trfType = live ? "INCREMENTAL" : "FULL";
                    emitProgress(q);
                    nextProgress += cfg_.progressStepBytes;
                }
            }
            if (ok) changed = sourceChanged(fd, st, readBytes);
            if (ok && pipe) md5Hex = pipe->finish();
        }
        if (tfd >= 0 && ::close(tfd) != 0 && ok && store.localWrites()) {
            int e = errno;
            store.dropTemp(tmp);
            stop(e == ENOSPC || e == EDQUOT ? 24 : 25, store.destinationText());
        }
        if (!ok) {
            store.dropTemp(tmp);
            continue;
        }
        if (changed) {
            store.dropTemp(tmp);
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
        req.md5 = md5Hex.empty() ? md5.hexDigest() : md5Hex;  // staged and piped content come hashed
        req.tempFile = tmp;
        req.fullPathSeekId = seek;
        req.maxVersions = cfg_.maxVersions;
        StoreResult res = store.store(req, p);
        if ((res.outcome == StoreOutcome::Stored || res.outcome == StoreOutcome::InSync) && !store.destinationPresent())
            stop(25, store.destinationText());
        p.chk = req.md5;
        p.size = uint64_t(readBytes);
        p.checksumChanged = !it.listChecksum.empty() && it.listChecksum != "NA" && it.listChecksum != req.md5;
        switch (res.outcome) {
        case StoreOutcome::Stored:
            p.offset = uint64_t(res.addedBytes);
            p.trfType = live ? "INCREMENTAL" : "FULL";
            p.version = res.version;
            report(p, it.path, true);
            break;
        case StoreOutcome::InSync:
            cum_ += uint64_t(readBytes);
            p.trfType = "FILE IN SYNC";
            p.version = res.version;
            report(p, it.path, true);
            break;
        case StoreOutcome::OverQuota:
            quotaRefused = true;
            sinks_.err(errorText(18, it.path));
            break;
        case StoreOutcome::Failed:
            if (store.localWrites()) stop(res.why == errnoText(ENOSPC) ? 24 : 25, store.destinationText());
            sinks_.err(errorText(99, it.path, res.why));
            break;
        }
    }
    settle();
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

int Run::download(const std::string& location) {
    bool orgloc = inv_.has("--restore-orgloc");
    std::string rootPath = orgloc ? std::string("/") : location;
    if (!orgloc) {
        // The restore location is the caller's choice; only what lies below it is guarded.
        std::string partial = location[0] == '/' ? "" : ".";
        for (const std::string& c : splitList(location, '/')) {
            partial += "/" + c;
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                sinks_.err(errorText(23, location, errnoText(errno)));
                throw ExitRun{11};  // the restore location itself: nothing can be restored
            }
        }
    }
    int rootFd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        sinks_.err(errorText(23, rootPath, errnoText(errno)));
        throw ExitRun{11};
    }

    static const std::regex versionSuffix("^(.*)_TVVER([0-9]+)$");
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
        std::vector<std::string> dest =
            inv_.has("--no-relative") && !orgloc ? std::vector<std::string>{comps->back()} : *comps;
        Progress p;
        p.fname = displayName(pl.line);
        p.completeSeekId = seekId(joinServerPath(remote_.path, pl.stripped));
        RestoreSource src{v.kind, v.ver, v.size, v.mtime, v.mode, v.md5, catalog_->objectPath(v.object)};
        placeFile(rootFd, rootPath, dest, src, p, pl.line, &counter);
    }
    ::close(rootFd);
    return 0;
}

namespace {
bool localMatches(int dirFd, const std::string& name, const RestoreSource& v, const struct stat& st) {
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
    char* buf = copyBuffer();
    ssize_t n;
    while ((n = ::read(fd, buf, kChunk)) > 0) m.update(buf, size_t(n));
    ::close(fd);
    return n == 0 && m.hexDigest() == v.md5;
}
}  // namespace

bool Run::placeFile(int rootFd, const std::string& rootPath, const std::vector<std::string>& dest,
                    const RestoreSource& v, Progress p, const std::string& line, unsigned* counter) {
    bool orgloc = inv_.has("--restore-orgloc");
    bool keepExisting = inv_.has("--dont-overwrite") || (orgloc && !inv_.has("--overwrite"));
    bool keepLatest = inv_.has("--keep-latest") && inv_.has("--overwrite");
    std::string failedAt;
    int dirFd = openFolders(rootFd, dest, dest.size() - 1, &failedAt);
    if (dirFd < 0) {
        sinks_.err(errorText(23, collapseSlashes(rootPath + "/" + failedAt), errnoText(errno)));
        return false;
    }
    std::string relative;
    for (const std::string& c : dest) relative += "/" + c;
    const std::string& name = dest.back();
    std::string destText = collapseSlashes(rootPath + relative);
    p.size = uint64_t(v.size);
    p.mtime = v.mtime;
    p.version = v.ver;
    p.chk = v.md5;

    struct stat cur;
    bool exists = ::fstatat(dirFd, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(cur.st_mode)) {
        sinks_.err(errorText(99, line, "Is a directory"));
        ::close(dirFd);
        return false;
    }
    if (exists && localMatches(dirFd, name, v, cur)) {
        cum_ += uint64_t(v.size);
        p.trfType = "FILE IN SYNC";
        emitProgress(p);
        ::close(dirFd);
        return true;
    }
    if (exists && (keepExisting || (keepLatest && cur.st_mtim.tv_sec > v.mtime))) {
        sinks_.err(errorText(26, destText));
        ::close(dirFd);
        return false;
    }

    std::string tmp = ".cxpart-" + std::to_string(::getpid()) + "-" + std::to_string(++*counter);
    struct timespec times[2] = {{v.mtime, 0}, {v.mtime, 0}};
    if (v.kind == "L") {
        std::optional<std::string> target;
        if (v.contentFd >= 0) {
            std::string t;
            char b[4096];
            ssize_t n;
            while ((n = ::pread(v.contentFd, b, sizeof b, off_t(t.size()))) > 0) t.append(b, size_t(n));
            if (n == 0) target = t;
        } else {
            target = readWholeFile(v.contentPath);
        }
        if (!target || ::symlinkat(target->c_str(), dirFd, tmp.c_str()) != 0) {
            sinks_.err(errorText(99, line, errnoText(errno)));
            ::close(dirFd);
            return false;
        }
        ::utimensat(dirFd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);
        tottrf_ += uint64_t(v.size);
    } else {
        // O_NOFOLLOW: content never comes through a link planted where the store keeps it.
        int in = v.contentFd >= 0 ? ::dup(v.contentFd) : ::open(v.contentPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            sinks_.err(errorText(19, line));
            ::close(dirFd);
            return false;
        }
        int out = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            int e = errno;
            ::close(in);
            ::close(dirFd);
            if (e == ENOSPC) stop(24, destText);
            sinks_.err(errorText(99, line, errnoText(e)));
            return false;
        }
        auto abandon = [&] {
            ::close(in);
            ::close(out);
            ::unlinkat(dirFd, tmp.c_str(), 0);
            ::close(dirFd);
        };
        char* buf = copyBuffer();
        int64_t written = 0;
        uint64_t nextProgress = cfg_.progressStepBytes;
        while (true) {
            ssize_t n = ::read(in, buf, kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::write(out, buf + off, size_t(n - off));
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
            sinks_.err(errorText(99, line, "stored content is damaged"));
            return false;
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
        sinks_.err(errorText(99, line, errnoText(e)));
        ::close(dirFd);
        return false;
    }
    ::close(dirFd);
    p.offset = uint64_t(v.size);
    p.trfType = exists ? "INCREMENTAL" : "FULL";
    emitProgress(p);
    return true;
}

// ---------------------------------------------------------------- checksum run

int Run::checksums() {
    bool noChecksum = inv_.has("--no-checksum");
    bool hasLower = inv_.has("--lower-limit"), hasUpper = inv_.has("--size-limit");
    uint64_t lower = std::strtoull(inv_.value("--lower-limit", "0").c_str(), nullptr, 10);
    uint64_t upper = std::strtoull(inv_.value("--size-limit", "0").c_str(), nullptr, 10);
    std::string root = inv_.value("--server-root");
    std::vector<char> buf(kHashBlock);
    // Lines go out in blocks, not one write per file; whatever is held is written
    // when the run ends, also when it ends early (stop, cancel).
    struct Held {
        Sinks& sinks;
        std::vector<std::string> lines;
        void flush() {
            sinks.outLines(lines);
            lines.clear();
        }
        ~Held() {
            try {
                flush();
            } catch (...) {
            }
        }
    } held{sinks_, {}};
    held.lines.reserve(kChecksumLinesHeld);
    // Files of one folder come together in the lists: its seek id is made once.
    std::string lastParent, lastFolderSeek;
    bool haveParent = false;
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
            int fd = openSource(path);
            if (fd < 0) {
                sinks_.err(errorText(20, path, errnoText(errno)));
                continue;
            }
            if (size > kHashBlock) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            Md5 m;
            ssize_t n;
            bool readFailed = false;
            int readErrno = 0;
            while (true) {
                n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    readFailed = true;
                    readErrno = errno;
                }
                if (n <= 0) break;
                m.update(buf.data(), size_t(n));
                checkCancel();
            }
            ::close(fd);
            if (readFailed) {
                sinks_.err(errorText(20, path, errnoText(readErrno)));
                continue;
            }
            sum = m.hexDigest();
        }
        const size_t slash = path.rfind('/');
        std::string parent = path.substr(0, slash == std::string::npos ? 0 : slash);
        if (!haveParent || parent != lastParent) {
            lastFolderSeek = seekId(root + parent);
            lastParent = std::move(parent);
            haveParent = true;
        }
        held.lines.push_back(checksumLineWithFolderSeek(path, sum, st.st_mtim.tv_sec, st.st_size, lastFolderSeek, root));
        if (held.lines.size() >= kChecksumLinesHeld) held.flush();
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
    if (inv_.has("--expressdb-recreate")) {
        facts_.mode = "reindex";
        applyRunFaults();
        return portableReindex();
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
    remoteText_ = inv_.positionals[remoteAt];
    bool isUpload = remoteAt + 1 == inv_.positionals.size();
    facts_.user = remote_.user;
    facts_.host = remote_.host;
    facts_.port = inv_.value("--port", "443");
    bool portable = inv_.has("--portable");

    // Queries and mutations: the remote is the only positional.
    auto query = [&](const char* mode, int (Run::*fn)(), bool authenticate = true) {
        if (remoteAt != 0 || inv_.positionals.size() != 1) stop(28, "unexpected positional arguments");
        facts_.mode = mode;
        applyRunFaults();
        if (authenticate) connectAndAuthenticate();
        return (this->*fn)();
    };
    if (inv_.has("--list-device") || inv_.has("--create-bucket") || inv_.has("--link-bucket") ||
        inv_.has("--nick-update"))
        return query("device", &Run::devices);
    if (inv_.has("--db-type2") || inv_.has("--get-quota") || inv_.has("--quota-fromfile") ||
        inv_.has("--trf-uprate") || inv_.has("--fileindex-last") || inv_.has("--get-dedup-status"))
        return query("query", &Run::accountQuery);
    if (inv_.has("--version-info"))
        return portable ? query("portable-versions", &Run::portableVersions, false) : query("versions", &Run::versionInfo);
    if (inv_.has("--make-current")) return query("make-current", &Run::makeCurrent);
    if (inv_.has("--delete-items"))
        return portable ? query("portable-delete", &Run::portableDelete, false) : query("delete", &Run::deleteItems);
    if (inv_.has("--empty-trash") || inv_.has("--deletefrom-trash")) return query("purge", &Run::purgeItems);
    if (inv_.has("--moveto-original")) return query("putback", &Run::putBack);
    if (inv_.has("--rename2")) return query("rename", &Run::renameItems);
    if (inv_.has("--create-dir")) return query("mkdir", &Run::createDir);
    if (inv_.has("--get-size") || inv_.has("--folder-size")) return query("size", &Run::folderSize);
    if (inv_.has("--auth-list") || inv_.has("--auth-list2")) return query("listing", &Run::folderListing);
    if (inv_.has("--search") || (inv_.has("--snap-shot2") && inv_.has("--all"))) return query("search", &Run::search);
    if (inv_.has("--snap-shot2")) return query("listing", &Run::folderListing);

    if (isUpload ? remoteAt > 1 : (remoteAt != 0 || inv_.positionals.size() != 2))
        stop(28, "unexpected positional arguments");
    if (isUpload && (inv_.has("-j") || inv_.has("-J"))) {
        facts_.mode = "size";
        applyRunFaults();
        return sizeRun(inv_.has("-j") ? 0 : 1);
    }
    if (portable) {
        facts_.mode = isUpload ? "portable-upload" : "portable-download";
        applyRunFaults();
        return portableTransfer(isUpload, remoteAt);
    }
    facts_.mode = isUpload ? "upload" : "download";
    applyRunFaults();
    connectAndAuthenticate();
    if (isUpload) {
        CatalogStore store(*catalog_, account_, device_, sinks_.paced() ? 1 : cfg_.batchFiles, cfg_.batchMs);
        return upload(remoteAt == 1 ? inv_.positionals[0] : std::string("/"), store);
    }
    return download(inv_.positionals[remoteAt + 1]);
}

std::string Run::rawRemotePath() const {
    size_t sep = remoteText_.find("::");
    if (sep == std::string::npos) return "/";
    std::string right = remoteText_.substr(sep + 2);
    size_t slash = right.find('/');
    return slash == std::string::npos ? std::string() : right.substr(slash);
}

View Run::viewFromOptions() const {
    View v;
    if (inv_.has("--snap-shot2")) {
        v.kind = ViewKind::Snapshot;
        v.atMicros = std::strtoll(inv_.value("--snapshot-edate", "0").c_str(), nullptr, 10);
    } else if (inv_.has("--trash")) {
        v.kind = ViewKind::Trash;
    }
    return v;
}

std::string Run::timeText(int64_t seconds) const {
    time_t t = time_t(seconds);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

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
    if (!cfg.timezone.empty()) {
        ::setenv("TZ", cfg.timezone.c_str(), 1);  // printed times use the configured zone; the child has no TZ
        ::tzset();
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
