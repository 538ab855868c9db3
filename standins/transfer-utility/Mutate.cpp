// Mutations of the backup space (delete, purge, put back, rename, folders) and
// version queries.
#include "standins/transfer-utility/Run.h"

#include <cstdlib>

namespace cx::standin {

namespace {
// A list line as a server path below the remote; nullopt for a line with "..".
std::optional<std::string> serverPath(const std::string& remotePath, const std::string& line) {
    if (!safeComponents(line)) return std::nullopt;
    return joinServerPath(remotePath, line);
}
}  // namespace

int Run::deleteItems() {
    int64_t total = 0;
    for (const std::string& line : readList()) {
        checkCancel();
        auto path = serverPath(remote_.path, line);
        if (!path || *path == "/") {
            sinks_.err(errorText(99, line, "Invalid argument"));
            continue;
        }
        auto moved = catalog_->moveToTrash(account_, device_, *path);
        if (!moved) {
            sinks_.err(errorText(19, line));
            continue;
        }
        for (const std::string& p : *moved) {
            sinks_.out(xmlLine("item", {{"op", "deleted"}, {"fname", p}}));
            ++total;
        }
    }
    sinks_.out(xmlLine("item", {{"tot_items_deleted", std::to_string(total)}}));
    return 0;
}

int Run::purgeItems() {
    std::vector<std::string> lines = readList(false);
    int64_t total = 0;
    auto report = [&](const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            sinks_.out(xmlLine("item", {{"op", "deleted"}, {"fname", p}}));
            ++total;
        }
    };
    if (!inv_.has("--files-from")) {
        // Emptying the whole trash.
        if (auto purged = catalog_->purge(account_, device_, "")) report(*purged);
    }
    for (const std::string& line : lines) {
        checkCancel();
        auto path = serverPath(remote_.path, line);
        if (!path || *path == "/") {
            sinks_.err(errorText(99, line, "Invalid argument"));
            continue;
        }
        auto purged = catalog_->purge(account_, device_, *path);
        if (!purged) {
            sinks_.err(errorText(19, line));
            continue;
        }
        report(*purged);
    }
    sinks_.out(xmlLine("item", {{"tot_items_deleted", std::to_string(total)}}));
    return 0;
}

int Run::putBack() {
    for (const std::string& line : readList()) {
        checkCancel();
        auto path = serverPath(remote_.path, line);
        if (!path || *path == "/") {
            sinks_.err(errorText(99, line, "Invalid argument"));
            continue;
        }
        // Not an error line: callers fail the whole run on "error" in the error text.
        auto back = catalog_->putBack(account_, device_, *path);
        sinks_.out(xmlLine("item", {{"op", back ? "moved successfully" : "not in trash"}, {"fname", *path}}));
    }
    return 0;
}

int Run::renameItems() {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> lines = readList();
    for (size_t i = 0; i < lines.size(); i += 2) {
        if (!startsWith(lines[i], "--O=") || i + 1 >= lines.size() || !startsWith(lines[i + 1], "--N="))
            stop(28, "rename list needs --O= and --N= lines in pairs");
        pairs.emplace_back(lines[i].substr(4), lines[i + 1].substr(4));
    }
    for (const auto& [o, n] : pairs) {
        checkCancel();
        auto from = serverPath(remote_.path, o);
        auto to = serverPath(remote_.path, n);
        RenameOutcome r = !from || *from == "/" ? RenameOutcome::OldMissing
                          : !to || *to == "/"   ? RenameOutcome::Failed
                                                : catalog_->rename(account_, device_, *from, *to);
        const char* desc = r == RenameOutcome::Renamed     ? ""
                           : r == RenameOutcome::OldMissing ? "invalid old path"
                           : r == RenameOutcome::NewExists  ? "file or folder exists"
                                                            : "invalid new path";
        sinks_.out(xmlLine("item", {{"op_status", r == RenameOutcome::Renamed ? "success" : "failed"},
                                    {"oldname", o},
                                    {"newname", n},
                                    {"desc", desc}}));
    }
    return 0;
}

int Run::createDir() {
    std::string name = inv_.value("--create-dir");
    auto comps = safeComponents(name);
    if (!comps || comps->empty()) stop(28, "invalid folder name " + name);
    bool made = catalog_->createFolder(account_, device_, joinServerPath(remote_.path, name));
    sinks_.out(xmlLine("item", {{"op_status", made ? "success" : "failed"},
                                {"dir_name", name},
                                {"desc", made ? "create directory" : "file or folder exists"}}));
    return 0;
}

int Run::versionInfo() {
    auto versions = catalog_->versions(account_, device_, remote_.path, inv_.has("--trash"));
    if (versions.empty()) {
        sinks_.err(errorText(19, remote_.path));
        return 0;
    }
    for (const VersionRow& v : versions)
        sinks_.out(xmlLine("item", {{"mod_time", timeText(v.mtime)}, {"size", std::to_string(v.size)},
                                    {"ver", std::to_string(v.ver)}, {"desc", ""}}));
    return 0;
}

int Run::makeCurrent() {
    int ver = std::atoi(inv_.value("--make-current").c_str());
    StoreResult r = ver > 0 ? catalog_->makeCurrent(account_, device_, remote_.path, ver, cfg_.maxVersions)
                            : StoreResult{};
    if (r.outcome != StoreOutcome::Stored) {
        sinks_.err(errorText(19, remote_.path + "_TVVER" + std::to_string(ver)));
        return 0;
    }
    auto versions = catalog_->versions(account_, device_, remote_.path, false);
    for (const VersionRow& v : versions)
        if (v.ver == r.version)
            sinks_.out(xmlLine("item", {{"mod_time", timeText(v.mtime)}, {"size", std::to_string(v.size)},
                                        {"ver", std::to_string(v.ver)}, {"desc", ""}}));
    return 0;
}

}  // namespace cx::standin
