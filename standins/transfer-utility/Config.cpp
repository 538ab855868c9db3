#include "standins/transfer-utility/Config.h"

#include "standins/transfer-utility/Common.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

std::map<std::string, std::string> parseKeyValues(const std::string& text) {
    std::map<std::string, std::string> kv;
    for (const std::string& raw : splitLines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        kv[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return kv;
}

void applyConfigText(Config& c, const std::string& text) {
    auto kv = parseKeyValues(text);
    auto num = [&](const char* key, auto& field) {
        auto it = kv.find(key);
        if (it != kv.end() && !it->second.empty()) field = decltype(field + 0)(std::strtoull(it->second.c_str(), nullptr, 10));
    };
    if (kv.count("state_root")) c.stateRoot = kv["state_root"];
    if (kv.count("run_log")) c.runLog = kv["run_log"];
    if (kv.count("print_connection_established")) c.printConnectionEstablished = kv["print_connection_established"] == "1";
    if (kv.count("fixed_rates")) c.fixedRates = kv["fixed_rates"] == "1";
    num("progress_step_bytes", c.progressStepBytes);
    num("line_rate_bytes_per_s", c.lineRateBytesPerSecond);
    num("max_versions", c.maxVersions);
    num("max_name_length", c.maxNameLength);
    num("batch_files", c.batchFiles);
    num("batch_ms", c.batchMs);
    if (kv.count("encode_prefix")) c.encodePrefix = kv["encode_prefix"];
    if (kv.count("device_id_prefix")) c.deviceIdPrefix = kv["device_id_prefix"];
    if (kv.count("device_id_suffix")) c.deviceIdSuffix = kv["device_id_suffix"];
    if (kv.count("timezone")) c.timezone = kv["timezone"];
    for (int i = 0; i < 2; ++i) {
        const std::string x = i == 0 ? "a" : "b";
        if (kv.count("size_run_request_" + x)) c.sizeRunRequest[i] = kv["size_run_request_" + x];
        if (kv.count("size_run_increment_" + x)) c.sizeRunIncrement[i] = kv["size_run_increment_" + x];
        if (kv.count("size_run_size_" + x)) c.sizeRunSize[i] = kv["size_run_size_" + x];
    }
    if (c.maxVersions < 1) c.maxVersions = 1;
    if (c.batchFiles < 1) c.batchFiles = 1;
    if (c.batchMs < 0) c.batchMs = 0;
    if (c.progressStepBytes == 0) c.progressStepBytes = 8u << 20;
}

namespace {
bool isFile(const std::string& p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
std::string resolvedExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}
}  // namespace

Config loadConfig(const std::string& argv0) {
    Config c;
    std::vector<std::string> candidates;
    if (const char* e = std::getenv("CX_STANDIN_CONF")) candidates.emplace_back(e);
    if (argv0.find('/') != std::string::npos) candidates.push_back(argv0 + ".conf");
    std::string exe = resolvedExe();
    if (!exe.empty()) candidates.push_back(exe + ".conf");
    if (argv0.find('/') != std::string::npos)
        candidates.push_back(argv0.substr(0, argv0.rfind('/') + 1) + "cx-transfer-utility.conf");
    for (const std::string& p : candidates) {
        if (isFile(p)) {
            if (auto text = readWholeFile(p)) applyConfigText(c, *text);
            break;
        }
    }
    if (const char* e = std::getenv("CX_STANDIN_SERVER_ROOT"); e && *e) c.stateRoot = e;
    if (const char* e = std::getenv("CX_STANDIN_RUN_LOG"); e && *e) c.runLog = e;
    return c;
}

std::optional<ServerInfo> loadServerInfo(const std::string& stateRoot) {
    if (stateRoot.empty()) return std::nullopt;
    auto text = readWholeFile(stateRoot + "/server.conf");
    if (!text) return std::nullopt;
    auto kv = parseKeyValues(*text);
    ServerInfo s;
    s.names = splitList(kv["names"], ',');
    s.ips = splitList(kv["ips"], ',');
    if (kv.count("open_ports")) s.openPorts = splitList(kv["open_ports"], ',');
    s.refusedPorts = splitList(kv["refused_ports"], ',');
    s.unreachablePorts = splitList(kv["unreachable_ports"], ',');
    return s;
}

std::string serverInfoText(const ServerInfo& s) {
    auto join = [](const std::vector<std::string>& v) {
        std::string r;
        for (const auto& x : v) r += (r.empty() ? "" : ",") + x;
        return r;
    };
    return "names=" + join(s.names) + "\nips=" + join(s.ips) + "\nopen_ports=" + join(s.openPorts) +
           "\nrefused_ports=" + join(s.refusedPorts) + "\nunreachable_ports=" + join(s.unreachablePorts) + "\n";
}

}  // namespace cx::standin
