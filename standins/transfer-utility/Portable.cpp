// Portable layout modes: local/express/Wi-Fi device backup and restore, delete,
// version list and re-index. Nothing goes to a server and no credentials are
// needed, except the private key of a private-key layout.
#include "standins/transfer-utility/Layout.h"
#include "standins/transfer-utility/Run.h"
#include "standins/transfer-utility/Utility.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

namespace {

std::string withoutTrailingSlashes(std::string p) {
    p = collapseSlashes(p);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The path below `root`, with its leading "/"; nullopt when path is not below it.
std::optional<std::string> below(const std::string& path, const std::string& root) {
    if (root == "/") return path;
    if (path == root) return std::string("/");
    if (startsWith(path, root + "/")) return path.substr(root.size());
    return std::nullopt;
}

class LayoutStore : public UploadStore {
public:
    LayoutStore(Layout& l, int maxVersions) : l_(l), maxVersions_(maxVersions) {}
    std::string original(const std::string& target) const { return below(target, l_.root()).value_or(target); }
    std::optional<StoredVersion> live(const std::string& target) override {
        auto f = l_.file(original(target));
        if (!f) return std::nullopt;
        StoredVersion v;
        v.entry = v.rowId = f->id;
        v.kind = f->kind;
        v.ver = f->ver;
        v.size = f->size;
        v.mtime = f->mtime;
        v.mode = f->mode;
        v.md5 = f->md5;
        return v;
    }
    void describe(const std::string& target, Progress& p) override {
        std::string o = original(target);
        p.mpc = l_.mpc();
        p.folderId = Layout::folderIdFor(parentPath(o));
        p.encName = Layout::encNameFor(o);
    }
    int openTemp(std::string* name) override { return l_.openTemp(name); }
    void dropTemp(const std::string& name) override { l_.dropTemp(name); }
    StoreResult store(StoreRequest& req, Progress& p) override {
        LayoutFile f;
        StoreResult r = l_.store(original(req.path), req.kind, req.size, req.mtime, req.mode, req.md5, req.tempFile,
                                 maxVersions_, &f);
        if (r.outcome == StoreOutcome::Stored || r.outcome == StoreOutcome::InSync) {
            p.mpc = l_.mpc();
            p.folderId = f.folderId;
            p.encName = f.encName;
        }
        return r;
    }
    bool localWrites() const override { return true; }
    bool destinationPresent() override { return l_.stillPresent(); }
    std::string destinationText() const override { return l_.root(); }

private:
    Layout& l_;
    int maxVersions_;
};

}  // namespace

namespace {
// The caller's key claim: "--def-local=0" (or a key without "--def-local") says private.
struct KeyClaim {
    bool isPrivate = false;
    std::string key;
};
KeyClaim keyClaim(const Invocation& inv) {
    KeyClaim k;
    if (inv.has("--pvt-key")) k.key = secretFromArgument(inv.value("--pvt-key"));
    if (inv.has("--encode")) k.key = decodeSecret(k.key);
    if (inv.has("--def-local")) k.isPrivate = inv.value("--def-local") == "0";
    else k.isPrivate = !k.key.empty();
    return k;
}

// The computer folder that holds `path`: the first folder from `base` down along
// `path` (or up from `path` when base is not above it) that holds a layout index.
std::optional<std::string> findLayoutRoot(const std::string& path, const std::string& base) {
    std::vector<std::string> candidates;
    if (auto rest = below(path, base)) {
        std::string cur = base;
        candidates.push_back(cur);
        for (const std::string& c : splitList(*rest, '/')) {
            cur = cur == "/" ? "/" + c : cur + "/" + c;
            candidates.push_back(cur);
        }
    } else {
        for (std::string cur = path;; cur = parentPath(cur)) {
            candidates.insert(candidates.begin(), cur);
            if (cur == "/") break;
        }
    }
    for (const std::string& c : candidates)
        if (Layout::holdsIndex(c)) return c;
    return std::nullopt;
}
}  // namespace

int Run::portableTransfer(bool isUpload, size_t remoteAt) {
    std::string base = withoutTrailingSlashes(inv_.value("--portable-dest", remote_.path));
    if (base.empty()) base = remote_.path;
    KeyClaim claim = keyClaim(inv_);
    auto checked = [&](Layout& l, bool adopt) {
        switch (l.checkKey(claim.isPrivate, claim.key, adopt)) {
        case KeyState::Missing: stop(12);
        case KeyState::Wrong: stop(11);
        case KeyState::Ok: break;
        }
    };

    if (isUpload) {
        std::string why;
        auto layout = Layout::open(base, true, &why);
        if (!layout) {
            sinks_.err(errorText(23, base, why));
            throw ExitRun{11};
        }
        checked(*layout, true);
        LayoutStore store(*layout, cfg_.maxVersions);
        return upload(remoteAt == 1 ? inv_.positionals[0] : std::string("/"), store);
    }

    std::string location = inv_.positionals[remoteAt + 1];
    bool orgloc = inv_.has("--restore-orgloc");
    std::string rootPath = orgloc ? std::string("/") : location;
    if (!orgloc) {
        std::string partial = location[0] == '/' ? "" : ".";
        for (const std::string& c : splitList(location, '/')) {
            partial += "/" + c;
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                sinks_.err(errorText(23, location, errnoText(errno)));
                throw ExitRun{11};
            }
        }
    }
    int rootFd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        sinks_.err(errorText(23, rootPath, errnoText(errno)));
        throw ExitRun{11};
    }
    // The part of the source below the layout base is the restore's own base: with
    // "--relative" files keep their path below it.
    std::string relBase = below(remote_.path, base).value_or("/");
    std::string compName = inv_.value("--comp-name");

    static const std::regex versionSuffix("^(.*)_TVVER([0-9]+)$");
    std::map<std::string, std::unique_ptr<Layout>> layouts;
    auto layoutAt = [&](const std::string& root) -> Layout* {
        auto it = layouts.find(root);
        if (it == layouts.end()) {
            std::string why;
            auto l = Layout::open(root, false, &why);
            if (l) checked(*l, false);
            it = layouts.emplace(root, std::move(l)).first;
        }
        return it->second.get();
    };

    struct Planned {
        std::string line;
        Layout* layout = nullptr;
        std::optional<LayoutFile> file;
        int ver = 0;
    };
    std::vector<Planned> plan;
    for (const std::string& line : readList()) {
        Planned pl;
        pl.line = line;
        std::string name = line;
        std::smatch m;
        if (std::regex_match(line, m, versionSuffix)) {
            name = m[1].str();
            pl.ver = std::atoi(m[2].str().c_str());
        }
        auto comps = safeComponents(name);
        if (comps && comps->size() == 3 && line[0] != '/') {
            pl.layout = layoutAt(base == "/" ? "/" + (*comps)[0] : base + "/" + (*comps)[0]);
        } else if (comps && comps->size() == 2 && line[0] == '/') {
            pl.layout = layoutAt(base);
        }
        if (pl.layout) {
            pl.file = pl.layout->fileByName((*comps)[comps->size() - 2], comps->back());
            if (pl.file && pl.ver == 0) pl.ver = pl.file->ver;
            if (pl.file) {
                for (const LayoutVersion& v : pl.layout->versions(pl.file->id))
                    if (v.ver == pl.ver) totsz_ += uint64_t(v.size);
            }
        }
        plan.push_back(std::move(pl));
    }

    unsigned counter = 0;
    for (Planned& pl : plan) {
        checkCancel();
        if (!ctl_.waitWhilePaused()) checkCancel(true);
        if (!safeComponents(pl.line)) {
            sinks_.err(errorText(99, pl.line, "Invalid argument"));
            continue;
        }
        std::optional<LayoutVersion> version;
        if (pl.file)
            for (const LayoutVersion& v : pl.layout->versions(pl.file->id))
                if (v.ver == pl.ver) version = v;
        if (!version) {
            sinks_.err(errorText(19, pl.line));
            continue;
        }
        if (perFileFault(pl.line)) continue;
        // The original path comes from the drive: it must stay below the restore location.
        std::string original = pl.file->path;
        if (orgloc && !compName.empty()) original = below(original, "/" + compName).value_or(original);
        std::string kept = inv_.has("--no-relative") || orgloc ? original : below(original, relBase).value_or(original);
        auto comps = safeComponents(kept);
        if (!comps || comps->empty()) {
            sinks_.err(errorText(99, pl.line, "Invalid argument"));
            continue;
        }
        std::vector<std::string> dest =
            inv_.has("--no-relative") && !orgloc ? std::vector<std::string>{comps->back()} : *comps;
        int fd = pl.layout->openBlob(*pl.file, pl.ver);
        if (fd < 0) {
            sinks_.err(errorText(19, pl.line));
            continue;
        }
        Progress p;
        p.fname = displayName(pl.line);
        p.mpc = pl.layout->mpc();
        p.folderId = pl.file->folderId;
        p.encName = pl.file->encName;
        p.completeSeekId = seekId(original);
        RestoreSource src{version->kind, version->ver, version->size, version->mtime, version->mode, version->md5,
                          pl.layout->root() + "/" + Layout::blobName(*pl.file, pl.ver), fd};
        placeFile(rootFd, rootPath, dest, src, p, pl.line, &counter);
        ::close(fd);
    }
    ::close(rootFd);
    return 0;
}

int Run::portableDelete() {
    std::string base = withoutTrailingSlashes(inv_.value("--portable-dest", remote_.path));
    if (base.empty()) base = remote_.path;
    std::vector<std::string> lines = readList();
    auto rootPath = findLayoutRoot(remote_.path, base);
    std::unique_ptr<Layout> layout;
    if (rootPath) {
        std::string why;
        layout = Layout::open(*rootPath, false, &why);
    }
    if (layout) {
        KeyClaim claim = keyClaim(inv_);
        switch (layout->checkKey(claim.isPrivate, claim.key, false)) {
        case KeyState::Missing: stop(12);
        case KeyState::Wrong: stop(11);
        case KeyState::Ok: break;
        }
    }
    int64_t total = 0;
    auto deleted = [&](const std::string& name) {
        sinks_.out(xmlLine("item", {{"op", "deleted"}, {"fname", name}}));
        ++total;
    };
    for (const std::string& line : lines) {
        checkCancel();
        auto comps = safeComponents(line);
        if (!comps || comps->empty()) {
            sinks_.err(errorText(99, line, "Invalid argument"));
            continue;
        }
        if (!layout) {
            sinks_.err(errorText(19, line));
            continue;
        }
        std::optional<LayoutFile> f;
        if (comps->size() >= 2 && (comps->size() == 2 ? line[0] == '/' : comps->size() == 3 && (*comps)[0] == layout->mpc()))
            f = layout->fileByName((*comps)[comps->size() - 2], comps->back());
        std::string original = "/";
        for (size_t i = 0; i < comps->size(); ++i) original += (i ? "/" : "") + (*comps)[i];
        if (!f) f = layout->file(original);
        if (f) {
            if (!layout->remove(*f)) stop(25, layout->root());
            deleted(line);
            continue;
        }
        std::vector<LayoutFile> inside;
        layout->forEach(original, [&](const LayoutFile& x) {
            inside.push_back(x);
            return true;
        });
        if (inside.empty()) {
            sinks_.err(errorText(19, line));
            continue;
        }
        deleted(line);
        for (const LayoutFile& x : inside) {
            if (!layout->remove(x)) stop(25, layout->root());
            deleted(x.path);
        }
    }
    sinks_.out(xmlLine("item", {{"tot_items_deleted", std::to_string(total)}}));
    return 0;
}

int Run::portableVersions() {
    std::string base = withoutTrailingSlashes(inv_.value("--portable-dest", remote_.path));
    if (base.empty()) base = remote_.path;
    auto rootPath = findLayoutRoot(parentPath(remote_.path), base);
    std::unique_ptr<Layout> layout;
    if (rootPath) {
        std::string why;
        layout = Layout::open(*rootPath, false, &why);
    }
    std::optional<LayoutFile> f;
    if (layout) {
        KeyClaim claim = keyClaim(inv_);
        switch (layout->checkKey(claim.isPrivate, claim.key, false)) {
        case KeyState::Missing: stop(12);
        case KeyState::Wrong: stop(11);
        case KeyState::Ok: break;
        }
        f = layout->file(below(remote_.path, layout->root()).value_or(remote_.path));
    }
    if (!f) {
        sinks_.err(errorText(19, remote_.path));
        return 0;
    }
    for (const LayoutVersion& v : layout->versions(f->id))
        sinks_.out(xmlLine("item", {{"mod_time", timeText(v.mtime)}, {"size", std::to_string(v.size)},
                                    {"ver", std::to_string(v.ver)}, {"desc", ""}}));
    return 0;
}

int Run::portableReindex() {
    std::string root = withoutTrailingSlashes(inv_.value("--portable-dest"));
    if (root.empty()) stop(28, "--portable-dest is required");
    std::string why;
    auto layout = Layout::open(root, false, &why);
    if (!layout) {
        sinks_.err(errorText(19, root));
        return 0;
    }
    layout->forEach("", [&](const LayoutFile& f) {
        checkCancel();
        sinks_.out(xmlLine("item", {{"folder_id", f.folderId},
                                    {"mpc", layout->mpc()},
                                    {"enc_name", f.encName},
                                    {"mod_time", timeText(f.mtime)},
                                    {"file_ver", std::to_string(f.ver)},
                                    {"size", std::to_string(f.size)},
                                    {"fname", f.path}}));
        return true;
    });
    return 0;
}

}  // namespace cx::standin
