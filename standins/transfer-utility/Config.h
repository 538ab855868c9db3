// Configuration of the stand-in, found without the environment (pipeline runs
// start it with none) and the description of its server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cx::standin {

struct Config {
    std::string stateRoot;
    std::string runLog;
    bool printConnectionEstablished = false;
    uint64_t progressStepBytes = 8u << 20;
    uint64_t lineRateBytesPerSecond = 0;
    int maxVersions = 30;
    size_t maxNameLength = 255;
    bool fixedRates = false;
    std::string encodePrefix = "CxEncPfx01";
    std::string deviceIdPrefix;
    std::string deviceIdSuffix;
    std::string timezone;  // zone of printed times ("UTC", "Europe/Paris"); empty: the system's
    int batchFiles = 256;  // files of an upload committed together at most (1: each on its own)
    int batchMs = 100;     // longest an upload batch stays open
    // The older quota size run ("-j" engine one, "-J" engine two) writes its
    // request list, increment list and size here (the caller never names them).
    std::string sizeRunRequest[2], sizeRunIncrement[2], sizeRunSize[2];
};

std::map<std::string, std::string> parseKeyValues(const std::string& text);
void applyConfigText(Config& c, const std::string& text);
// Finds and reads the configuration (see the protocol document), then the
// environment overrides.
Config loadConfig(const std::string& argv0);

struct ServerInfo {
    std::vector<std::string> names;
    std::vector<std::string> ips;
    std::vector<std::string> openPorts{"443", "4437"};
    std::vector<std::string> refusedPorts;
    std::vector<std::string> unreachablePorts;
};
std::optional<ServerInfo> loadServerInfo(const std::string& stateRoot);
std::string serverInfoText(const ServerInfo& s);

}  // namespace cx::standin
