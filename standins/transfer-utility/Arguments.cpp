#include "standins/transfer-utility/Arguments.h"

#include "standins/transfer-utility/Common.h"

#include <set>

namespace cx::standin {

namespace {

const std::set<std::string>& flags() {
    static const std::set<std::string> s = {
        "--encode", "--xml-output", "--add-progress", "--relative", "--no-relative", "--seekid", "--trash",
        "--type", "--no-versions", "--enc-opt", "--portable", "--mask-name", "--n-acc", "--restore-orgloc",
        "--overwrite", "--dont-overwrite", "--version-restore", "--keep-latest", "--no-stat", "--no-stat2",
        "--acl", "--inplace", "--compress", "-z", "-v", "-t", "--progress", "-n", "-r", "-j", "-J", "--all",
        "--thumbnail", "--backup-log", "--attrib-ornt2", "--no-bkp", "--search", "--file", "--case",
        "--quick-search", "--app-index64", "--ref-id", "--fileindex-last", "--dedup-search", "--dedup-search2",
        "--snap-shot2", "--auth-list", "--auth-list2", "--folder", "--version-info", "--get-size",
        "--folder-size", "--delete-items", "--empty-trash", "--deletefrom-trash", "--moveto-original",
        "--rename2", "--create-chk", "--no-checksum", "--create-link", "--get-dedup-status", "--get-quota",
        "--quota-fromfile", "--trf-uprate", "--list-device", "--create-bucket", "--link-bucket",
        "--nick-update", "--db-type2", "--expressdb-recreate"};
    return s;
}

const std::set<std::string>& valued() {
    static const std::set<std::string> s = {
        "--app-id", "--utf8-cmd", "--password-file", "--pvt-key", "--port", "--proxy", "--timeout", "--o", "--e",
        "--errlog-from", "--files-from", "--temp", "--chk-cancel", "--bw-file", "--bwrate", "--bwlimit",
        "--device-id", "--nick-name", "--def-local", "--portable-dest", "--comp-name", "--abort",
        "--block-size", "--search-criteria", "--prv-versions", "--limit", "--rowid", "--fld-rowid",
        "--file-index64", "--snapshot-sdate", "--snapshot-edate", "--make-current", "--create-dir",
        "--lower-limit", "--size-limit", "--server-root", "--trf-time", "--uid", "--os", "--location",
        "--bucket-type", "--user", "--string-encode", "--out-file"};
    return s;
}

}  // namespace

bool isKnownFlag(const std::string& name) { return flags().count(name) != 0; }
bool isKnownValued(const std::string& name) { return valued().count(name) != 0; }

std::string Invocation::value(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

std::optional<Remote> parseRemote(const std::string& text) {
    size_t sep = text.find("::");
    if (sep == std::string::npos) return std::nullopt;
    std::string left = text.substr(0, sep);
    std::string right = text.substr(sep + 2);
    size_t at = left.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= left.size()) return std::nullopt;
    Remote r;
    r.user = left.substr(0, at);
    r.host = left.substr(at + 1);
    size_t slash = right.find('/');
    r.module = right.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string("/") : right.substr(slash);
    path = collapseSlashes(path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    r.path = path.empty() ? "/" : path;
    return r;
}

Invocation expandArguments(const std::vector<std::string>& args, const std::vector<std::string>& ownPaths) {
    Invocation inv;
    inv.commandLine = args;
    std::vector<std::string> expanded;
    for (const std::string& a : args) {
        if (startsWith(a, "--utf8-cmd=")) {
            std::string file = a.substr(11);
            std::string why;
            auto text = readWholeFile(file, &why);
            if (!text) {
                if (inv.usageError.empty()) inv.usageError = "cannot read argument file " + file + ": " + why;
                continue;
            }
            for (std::string& line : splitLines(*text)) {
                if (startsWith(line, "--utf8-cmd=")) {
                    if (inv.usageError.empty()) inv.usageError = "argument file names another argument file";
                    continue;
                }
                inv.argFileLines.push_back(line);
                expanded.push_back(std::move(line));
            }
            continue;
        }
        expanded.push_back(a);
    }
    for (const std::string& a : expanded) {
        if (a.empty()) continue;
        if (a[0] == '-' && a.size() > 1) {
            size_t eq = a.find('=');
            std::string name = eq == std::string::npos ? a : a.substr(0, eq);
            if (eq == std::string::npos && isKnownFlag(name)) {
                inv.options[name] = "";
            } else if (eq != std::string::npos && isKnownValued(name)) {
                inv.options[name] = a.substr(eq + 1);
            } else if (inv.usageError.empty()) {
                inv.usageError = "unknown option " + name;
            }
            continue;
        }
        bool own = false;
        for (const std::string& p : ownPaths)
            if (!p.empty() && a == p) own = true;
        if (!own) inv.positionals.push_back(a);
    }
    return inv;
}

}  // namespace cx::standin
