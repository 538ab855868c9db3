#include "standins/transfer-utility/Faults.h"

#include "standins/transfer-utility/Common.h"

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace cx::standin {

std::optional<FaultRule> parseFaultRule(const std::string& text) {
    std::string line = trim(text);
    if (line.empty() || line[0] == '#') return std::nullopt;
    std::vector<std::string> words = splitList(line, ' ');
    if (words.size() < 2) return std::nullopt;
    FaultRule r;
    if (words[0] == "*") r.remaining = -1;
    else {
        char* end = nullptr;
        r.remaining = std::strtol(words[0].c_str(), &end, 10);
        if (!end || *end || r.remaining < 0) return std::nullopt;
    }
    r.effect = words[1];
    for (size_t i = 2; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        r.match[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return r;
}

std::string faultKind(const std::string& effect) {
    if (!effect.empty() && effect[0] == 'E') return "error";
    size_t eq = effect.find('=');
    return eq == std::string::npos ? effect : effect.substr(0, eq);
}

bool isPerFileEffect(const std::string& effect) {
    static const std::set<std::string> perFile = {"E18", "E19", "E20", "E21", "E22", "E24", "E25"};
    return perFile.count(effect) != 0;
}

namespace {
bool matches(const FaultRule& r, const RunFacts& f, const std::string* path) {
    for (const auto& [k, v] : r.match) {
        if (k == "skip") continue;
        if (k == "mode" && v != f.mode) return false;
        if (k == "user" && toLower(v) != toLower(f.user)) return false;
        if (k == "host" && v != f.host) return false;
        if (k == "port" && v != f.port) return false;
        if (k == "path" && (!path || !globMatch(v, *path))) return false;
    }
    bool fileRule = isPerFileEffect(r.effect) && r.match.count("path");
    return path ? fileRule : !fileRule;
}
}  // namespace

std::vector<FaultRule> Faults::take(const RunFacts& facts, const std::string* path) {
    std::vector<FaultRule> chosen;
    if (root_.empty()) return chosen;
    std::string file = root_ + "/faults";
    int lockFd = ::open((root_ + "/faults.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return chosen;
    ::flock(lockFd, LOCK_EX);
    auto text = readWholeFile(file);
    if (text) {
        std::vector<std::string> lines = splitLines(*text);
        std::set<std::string> kinds;
        bool changed = false;
        bool anyFileRule = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            auto rule = parseFaultRule(lines[i]);
            if (!rule) continue;
            if (isPerFileEffect(rule->effect) && rule->match.count("path")) anyFileRule = true;
            if (rule->remaining == 0 || !matches(*rule, facts, path)) continue;
            std::string kind = faultKind(rule->effect);
            if (kinds.count(kind)) continue;
            // skip=<n>: the first n matching runs pass; the rule applies from the next one.
            auto skip = rule->match.find("skip");
            if (skip != rule->match.end()) {
                long left = std::strtol(skip->second.c_str(), nullptr, 10);
                if (left > 0) {
                    std::string from = "skip=" + skip->second;
                    size_t at = lines[i].find(from);
                    if (at != std::string::npos) {
                        lines[i].replace(at, from.size(), "skip=" + std::to_string(left - 1));
                        changed = true;
                    }
                    continue;
                }
            }
            kinds.insert(kind);
            chosen.push_back(*rule);
            if (rule->remaining > 0) {
                std::string rest = lines[i].substr(lines[i].find_first_not_of(" \t"));
                rest = rest.substr(rest.find(' '));
                lines[i] = std::to_string(rule->remaining - 1) + rest;
                changed = true;
            }
            if (path) break;
        }
        if (!path) hasFileRules_ = anyFileRule;
        if (changed) {
            std::string out;
            for (const auto& l : lines) out += l + "\n";
            std::string tmp = file + ".tmp";
            if (writeWholeFile(tmp, out)) ::rename(tmp.c_str(), file.c_str());
        }
    } else if (!path) {
        hasFileRules_ = false;
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return chosen;
}

std::vector<FaultRule> Faults::takeRunRules(const RunFacts& facts) { return take(facts, nullptr); }

std::optional<FaultRule> Faults::takeFileRule(const RunFacts& facts, const std::string& path) {
    if (!hasFileRules_) return std::nullopt;
    auto v = take(facts, &path);
    if (v.empty()) return std::nullopt;
    return v.front();
}

}  // namespace cx::standin
