// Listings, searches, folder sizes, account queries and devices.
#include "standins/transfer-utility/Run.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

namespace cx::standin {

namespace {

const char* kThumbSuffixes[] = {"_THINT", "_THSML", "_THTIN", "_THVID"};

std::string thumbBase(const std::string& name) {
    for (const char* suf : kThumbSuffixes)
        if (endsWith(name, suf) && name.size() > std::char_traits<char>::length(suf))
            return name.substr(0, name.size() - std::char_traits<char>::length(suf));
    return {};
}

std::string afterFolder(const std::string& path, const std::string& folder) {
    return folder == "/" ? path.substr(1) : path.substr(folder.size() + 1);
}

std::string listingLine(const std::string& restype, const std::string& size, const std::string& ver,
                        const std::string& modTime, bool thumb, const std::string& name) {
    return xmlLine("item", {{"restype", restype},
                            {"size", size},
                            {"file_ver", ver},
                            {"mod_time", modTime},
                            {"thumb", thumb ? "1" : "0"},
                            {"attrib_ornt", ""},
                            {"attrib_star", ""},
                            {"attrib_desc", ""},
                            {"share_id", ""},
                            {"share_access", ""},
                            {"save_time", ""},
                            {"fname", name},
                            {"split_backup", "0"}});
}

}  // namespace

int Run::folderListing() {
    View view = viewFromOptions();
    std::string folder = remote_.path;
    if (folder != "/") {
        auto at = catalog_->entryAt(account_, device_, folder, view);
        if (!at) {
            sinks_.err(errorText(19, folder));
            return 0;
        }
        if (at->kind != "D") {
            sinks_.err(errorText(99, folder, "Not a directory"));
            return 0;
        }
    }
    struct Child {
        bool folder = false, file = false, thumb = false;
        EntryRow row;           // the file (newest entry of that name)
        int64_t newest = -1;    // folders: newest modification below
    };
    std::map<std::string, Child> children;
    catalog_->forEachBelow(account_, device_, folder, view, 0, [&](const EntryRow& r) {
        std::string rest = afterFolder(r.path, folder);
        size_t slash = rest.find('/');
        Child& c = children[rest.substr(0, slash)];
        if (slash != std::string::npos || r.kind == "D") {
            c.folder = true;
            if (r.kind != "D" || c.newest < 0) c.newest = std::max(c.newest, r.mtime);
        } else if (!c.file || r.id > c.row.id) {
            c.file = true;
            c.row = r;
        }
        return true;
    });
    // Thumbnails are side entries of their file: not listed, flagged on the file.
    for (auto it = children.begin(); it != children.end();) {
        std::string base = it->second.file && !it->second.folder ? thumbBase(it->first) : std::string();
        auto owner = base.empty() ? children.end() : children.find(base);
        if (owner != children.end() && owner->second.file) {
            owner->second.thumb = true;
            it = children.erase(it);
        } else {
            ++it;
        }
    }
    bool foldersOnly = inv_.has("--folder");
    for (const auto& [name, c] : children) {
        checkCancel();
        if (c.folder) sinks_.out(listingLine("D", "0", "", timeText(std::max<int64_t>(0, c.newest)), false, name));
        if (c.file && !foldersOnly)
            sinks_.out(listingLine("F", std::to_string(c.row.size), std::to_string(c.row.ver), timeText(c.row.mtime),
                                   c.thumb, name));
    }
    return 0;
}

int Run::search() {
    View view = viewFromOptions();
    std::string raw = rawRemotePath();
    size_t cut = raw.rfind('/');
    std::string folder = joinServerPath(cut == std::string::npos ? std::string() : raw.substr(0, cut + 1), "");
    std::string key = cut == std::string::npos ? raw : raw.substr(cut + 1);
    bool caseSensitive = inv_.has("--case");
    bool wildcard = key.find_first_of("*?") != std::string::npos;
    std::string lowerKey = toLower(key);
    auto matches = [&](const std::string& name) {
        if (key.empty()) return true;
        if (wildcard) return ::fnmatch(key.c_str(), name.c_str(), caseSensitive ? 0 : FNM_CASEFOLD) == 0;
        return caseSensitive ? name.find(key) != std::string::npos : toLower(name).find(lowerKey) != std::string::npos;
    };
    if (folder != "/") {
        auto at = catalog_->entryAt(account_, device_, folder, view);
        if (!at || at->kind != "D") {
            sinks_.err(errorText(19, folder));
            return 0;
        }
    }

    bool quick = inv_.has("--quick-search");
    bool paged = quick || inv_.has("--limit");
    int64_t limit = paged ? std::max<int64_t>(1, std::strtoll(inv_.value("--limit", "5000").c_str(), nullptr, 10))
                          : INT64_MAX;
    int64_t rowid = std::max<int64_t>(0, std::strtoll(inv_.value("--rowid", "0").c_str(), nullptr, 10));
    int64_t skip = 0;
    if (quick) skip = (std::max<int64_t>(1, rowid) - 1) * limit;

    auto isSideEntry = [&](const EntryRow& r) {
        std::string base = r.kind == "D" ? std::string() : thumbBase(r.path);
        if (base.empty()) return false;
        auto owner = catalog_->entryAt(account_, device_, base, view);
        return owner && owner->kind != "D";
    };
    auto hasThumb = [&](const EntryRow& r) {
        if (r.kind == "D") return false;
        for (const char* suf : kThumbSuffixes)
            if (catalog_->entryAt(account_, device_, r.path + suf, view)) return true;
        return false;
    };
    int64_t seen = 0, emitted = 0;
    bool more = false;
    auto visit = [&](const EntryRow& r) {
        checkCancel();
        if (!matches(lastComponent(r.path)) || isSideEntry(r)) return true;
        if (seen++ < skip) return true;
        if (emitted == limit) {
            more = true;
            return false;
        }
        bool isFolder = r.kind == "D";
        std::string id = std::to_string(r.id);
        sinks_.out(xmlLine("item", {{"mod_time", timeText(r.mtime)},
                                    {"size", isFolder ? "0" : std::to_string(r.size)},
                                    {"file_ver", isFolder ? "" : std::to_string(r.ver)},
                                    {"in_trash", view.kind == ViewKind::Snapshot ? "0" : std::to_string(r.inTrash)},
                                    {"thumb", hasThumb(r) ? "1" : "0"},
                                    {"restype", isFolder ? "D" : "F"},
                                    {"ref_id", id},
                                    {"rowid", id},
                                    {"fname", isFolder ? r.path + "/" : r.path}}));
        ++emitted;
        return true;
    };
    if (!quick && inv_.has("--fld-rowid")) {
        // Two cursors: folders first (after the folder cursor), then files (after the file cursor).
        int64_t fld = std::max<int64_t>(0, std::strtoll(inv_.value("--fld-rowid", "0").c_str(), nullptr, 10));
        bool stopped = false;
        if (rowid == 0) {
            catalog_->forEachBelow(account_, device_, folder, view, fld, [&](const EntryRow& r) {
                if (r.kind != "D") return true;
                return !(stopped = !visit(r));
            });
        }
        if (!stopped)
            catalog_->forEachBelow(account_, device_, folder, view, rowid, [&](const EntryRow& r) {
                return r.kind == "D" ? true : visit(r);
            });
    } else {
        catalog_->forEachBelow(account_, device_, folder, view, quick ? 0 : rowid, visit);
    }
    sinks_.out(xmlLine("item", {{"items_found", std::to_string(emitted)}, {"status", more ? "IN PROGRESS" : "COMPLETED"}}));
    return 0;
}

int Run::folderSize() {
    View view = viewFromOptions();
    std::string folder = remote_.path;
    int64_t bytes = 0, count = 0;
    if (folder != "/") {
        auto at = catalog_->entryAt(account_, device_, folder, view);
        if (!at) {
            sinks_.err(errorText(19, folder));
            return 0;
        }
        if (at->kind != "D") {
            bytes = at->size;
            count = 1;
        }
    }
    catalog_->forEachBelow(account_, device_, folder, view, 0, [&](const EntryRow& r) {
        if (r.kind != "D" && thumbBase(r.path).empty()) {
            bytes += r.size;
            ++count;
        }
        return true;
    });
    sinks_.out(xmlLine("item", {{"folder_size", std::to_string(bytes)}, {"files_count", std::to_string(count)}}));
    return 0;
}

int Run::accountQuery() {
    auto a = catalog_->account(account_);
    if (!a) stop(13);
    if (inv_.has("--get-quota")) {
        sinks_.out(xmlLine("tree", {{"message", "SUCCESS"},
                                    {"totalquota", std::to_string(a->quota)},
                                    {"usedquota", std::to_string(a->used)},
                                    {"filecount", std::to_string(catalog_->liveFileCount(account_))},
                                    {"hlimit", std::to_string(a->hlimit)}}));
    } else if (inv_.has("--quota-fromfile")) {
        sinks_.out(xmlLine("item", {{"quota_used", std::to_string(a->used)},
                                    {"files_count", std::to_string(catalog_->liveFileCount(account_))}}));
    } else if (inv_.has("--db-type2")) {
        sinks_.out(xmlLine("tree", {{"message", "SUCCESS"},
                                    {"desc", a->dbType},
                                    {"n_acc", std::to_string(a->nAcc)},
                                    {"db_size", std::to_string(a->dbSize)}}));
    } else if (inv_.has("--trf-uprate")) {
        sinks_.out(xmlLine("item", {{"trf_type", "upload"},
                                    {"trf_rate", rateText(double(a->uploadRate))},
                                    {"bwrate", std::to_string(a->uploadRate)}}));
    } else if (inv_.has("--fileindex-last")) {
        sinks_.out(xmlLine("item", {{"last_recreate_time", std::to_string(a->lastRecreateNs)},
                                    {"index", std::to_string(a->lastIndex)}}));
    } else {
        sinks_.out(xmlLine("item", {{"dedup_status", a->dedupEnabled ? "ENABLED" : "DISABLED"}}));
    }
    return 0;
}

int Run::devices() {
    auto deviceLine = [&](const Device& d) {
        return xmlLine("item", {{"in_trash", d.deleted ? "1" : "0"},
                                {"loc", d.loc},
                                {"server_root", d.serverRoot},
                                {"bucket_ctime", timeText(d.ctime)},
                                {"device_id", d.id},
                                {"bucket_type", d.bucketType},
                                {"uid", d.uid},
                                {"nick_name", d.nickName},
                                {"os", d.os},
                                {"ip", d.ip}});
    };
    auto nickTaken = [&](const std::string& nick, const std::string& except) {
        for (const Device& d : catalog_->devices(account_))
            if (!d.deleted && d.id != except && d.nickName == nick) return true;
        return false;
    };
    if (inv_.has("--list-device")) {
        std::vector<Device> all = catalog_->devices(account_);
        if (all.empty()) sinks_.out("No devices found");
        for (const Device& d : all) sinks_.out(deviceLine(d));
        return 0;
    }
    if (inv_.has("--create-bucket")) {
        std::string nick = inv_.value("--nick-name");
        if (nick.empty()) stop(28, "--nick-name is required");
        if (nickTaken(nick, "")) stop(31);
        Device d;
        d.account = account_;
        d.id = randomHex(8);
        d.nickName = nick;
        d.uid = inv_.value("--uid");
        d.os = inv_.value("--os");
        d.loc = inv_.value("--location");
        d.bucketType = inv_.value("--bucket-type", "D");
        d.serverRoot = d.id;
        d.ctime = int64_t(::time(nullptr));
        if (!catalog_->putDevice(d)) stop(29);
        sinks_.out(xmlLine("item", {{"server_root", d.serverRoot},
                                    {"status", "SUCCESS"},
                                    {"device_id", d.id},
                                    {"uid", d.uid},
                                    {"nick_name", d.nickName}}));
        return 0;
    }
    // Link and nick-name update work on the device named by --device-id.
    if (device_.empty()) stop(28, "--device-id is required");
    auto d = catalog_->device(account_, device_);
    if (!d) stop(15);
    if (inv_.has("--nick-name") && !inv_.value("--nick-name").empty()) {
        if (nickTaken(inv_.value("--nick-name"), d->id)) stop(31);
        d->nickName = inv_.value("--nick-name");
    }
    if (inv_.has("--os")) d->os = inv_.value("--os");
    if (inv_.has("--location")) d->loc = inv_.value("--location");
    if (inv_.has("--link-bucket") && inv_.has("--uid")) d->uid = inv_.value("--uid");
    if (!catalog_->putDevice(*d)) stop(29);
    if (inv_.has("--link-bucket"))
        sinks_.out(xmlLine("item", {{"status", "SUCCESS"},
                                    {"device_id", d->id},
                                    {"server_root", d->serverRoot},
                                    {"nick_name", d->nickName}}));
    else
        sinks_.out(xmlLine("item", {{"status", "SUCCESS"}, {"device_id", d->id}, {"nick_name", d->nickName}}));
    return 0;
}

}  // namespace cx::standin
