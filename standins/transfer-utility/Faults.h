// Fault rules kept in the state root, so a test can make the next run (or the
// next n runs) fail in a chosen way and then let the retry succeed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cx::standin {

struct FaultRule {
    long remaining = -1;  // -1: always
    std::string effect;   // "E1", "stall", "slow=50", ...
    std::map<std::string, std::string> match;  // mode, user, host, port, path
    size_t line = 0;      // position in the file
};

std::optional<FaultRule> parseFaultRule(const std::string& line);

struct RunFacts {
    std::string mode, user, host, port;
};

class Faults {
public:
    explicit Faults(std::string stateRoot) : root_(std::move(stateRoot)) {}
    // Run-level rules that match (first of each kind); matching counted rules are used up.
    std::vector<FaultRule> takeRunRules(const RunFacts& facts);
    // The per-file rule for this path (effect E18..E25), used up when counted.
    std::optional<FaultRule> takeFileRule(const RunFacts& facts, const std::string& path);
    bool hasFileRules() const { return hasFileRules_; }

private:
    std::vector<FaultRule> take(const RunFacts& facts, const std::string* path);
    std::string root_;
    bool hasFileRules_ = true;
};

std::string faultKind(const std::string& effect);  // "error", "stall", "slow", ...
bool isPerFileEffect(const std::string& effect);

}  // namespace cx::standin
