#include "standins/transfer-utility/Lines.h"

#include "standins/transfer-utility/Common.h"

#include <cstdio>

namespace cx::standin {

std::string rateText(double bps) {
    char buf[64];
    if (bps < 1000.0 * 1000.0) std::snprintf(buf, sizeof buf, "%.2fkB/s", bps / 1000.0);
    else std::snprintf(buf, sizeof buf, "%.2fMB/s", bps / (1000.0 * 1000.0));
    return buf;
}

std::string durationText(uint64_t s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s / 60) % 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

std::string progressXml(const Progress& p, bool fixedRates) {
    auto a = [](const char* k, const std::string& v) { return std::string(" ") + k + "=\"" + xmlEscape(v) + "\""; };
    auto n = [](uint64_t v) { return std::to_string(v); };
    std::string ver = p.version > 0 ? std::to_string(p.version) : std::string();
    std::string s = "<item";
    s += a("offset", n(p.offset)) + a("size", n(p.size)) + a("tottrf_sz", n(p.tottrf)) + a("tot_sz", n(p.totsz)) +
         a("cum_size", n(p.cum)) + a("per", std::to_string(p.per)) + a("pct", std::to_string(p.per) + "%") +
         a("rate_trf", fixedRates ? "0.00kB/s" : rateText(p.bytesPerSecond)) +
         a("remain_time", fixedRates ? "00:00:00" : durationText(p.remainSeconds)) + a("trf_type", p.trfType) +
         a("fname", p.fname) + a("file_ver", ver) + a("version", ver) + a("chk", p.chk) + a("mpc", p.mpc) +
         a("enc_name", p.encName) + a("folder_id", p.folderId) + a("complete_seekid", p.completeSeekId) +
         a("soft_link", p.softLink ? "1" : "0") + a("checksum_changed", p.checksumChanged ? "1" : "0") +
         a("initial_checksum", p.initialChecksum) + a("file_mdt", std::to_string(p.mtime));
    s += "/>";
    return s;
}

std::string xmlLine(const char* element, std::initializer_list<std::pair<const char*, std::string>> attrs) {
    std::string s = std::string("<") + element;
    for (const auto& [k, v] : attrs) s += std::string(" ") + k + "=\"" + xmlEscape(v) + "\"";
    return s + "/>";
}

std::string progressBracket(const Progress& p, bool fixedRates) {
    auto col = [](uint64_t v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "[%15llu]", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    char per[32];
    std::snprintf(per, sizeof per, "[%15d]", p.per);
    return col(p.offset) + col(p.size) + col(p.tottrf) + col(p.totsz) + col(p.cum) + per + "[" +
           (fixedRates ? std::string("0.00kB/s") : rateText(p.bytesPerSecond)) + "][" +
           (fixedRates ? std::string("00:00:00") : durationText(p.remainSeconds)) + "][" + p.trfType + "][" +
           p.fname + "]";
}

std::string checksumLine(const std::string& path, const std::string& checksum, int64_t mtime, int64_t size,
                         const std::string& serverRoot) {
    std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    return checksumLineWithFolderSeek(path, checksum, mtime, size, seekId(serverRoot + parent), serverRoot);
}

std::string checksumLineWithFolderSeek(const std::string& path, const std::string& checksum, int64_t mtime,
                                       int64_t size, const std::string& folderSeek, const std::string& serverRoot) {
    std::string line;
    line.reserve(path.size() * 2 + checksum.size() + 96);
    line.append(path).append(":").append(checksum).append("$").append(std::to_string(mtime)).append("$");
    line.append(std::to_string(size)).append("$").append(seekId(lastComponent(path))).append("$");
    line.append(folderSeek).append("$").append(seekId(serverRoot + path));
    return line;
}

namespace {
const char* kEncodedTag = "CXE1";
}

std::string encodeSecret(const std::string& plain) { return kEncodedTag + base64Encode(plain); }

std::string encodeTransport(const std::string& value, char fill) {
    size_t n = value.size();
    int k = int(4 - (n % 4));
    char len[16];
    std::snprintf(len, sizeof len, "%010zu", n);
    std::string frame = std::to_string(k) + len + value + std::string(size_t(k), fill);
    return base64Encode(base64Encode(frame));
}

std::optional<std::string> decodeTransport(const std::string& text) {
    auto once = base64Decode(text);
    if (!once) return std::nullopt;
    auto frame = base64Decode(*once);
    if (!frame || frame->size() < 11) return std::nullopt;
    const std::string& f = *frame;
    if (f[0] < '1' || f[0] > '4') return std::nullopt;
    int k = f[0] - '0';
    size_t n = 0;
    for (size_t i = 1; i <= 10; ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        n = n * 10 + size_t(f[i] - '0');
    }
    if (int(4 - (n % 4)) != k || f.size() != 11 + n + size_t(k)) return std::nullopt;
    return f.substr(11, n);
}

std::string decodeSecret(const std::string& text) {
    if (startsWith(text, kEncodedTag)) {
        if (auto plain = base64Decode(text.substr(4))) return *plain;
    }
    if (auto plain = decodeTransport(text)) return *plain;
    return text;
}

std::string plainFromEncodeRequest(const std::string& text, const std::string& prefix) {
    std::string rest = !prefix.empty() && startsWith(text, prefix) ? text.substr(prefix.size()) : text;
    if (auto plain = decodeTransport(rest)) return *plain;
    return rest;
}

}  // namespace cx::standin
