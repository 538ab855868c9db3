// Small helpers of the stand-in transfer utility: texts, digests, paths, error lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MD5state_st;

namespace cx::standin {

std::vector<std::string> splitLines(std::string_view text);  // "\n"-separated, final "\n" ignored
std::vector<std::string> splitList(std::string_view text, char sep);
std::string trim(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);

std::optional<std::string> readWholeFile(const std::string& path, std::string* why = nullptr);
bool writeWholeFile(const std::string& path, std::string_view data, int mode = 0600);
std::string errnoText(int err);
// Opens a source file for reading without following a link in any component
// of the path (a folder swapped for a link after the list was made leads
// nowhere), without blocking on a pipe; -1 with errno (ELOOP for a link).
int openSource(const std::string& path);

// Incremental MD5 (the checksum every line of the protocol carries).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, size_t len);
    std::string hexDigest();  // 32 lower-case hex digits; ends the digest
private:
    MD5state_st* ctx_;
};
std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// Seek id: first 8 bytes of SHA-256 big-endian, top bit cleared, decimal.
std::string seekId(std::string_view text);

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

// Paths
std::string collapseSlashes(std::string_view p);          // runs of "/" -> one
std::string joinServerPath(std::string_view base, std::string_view rel);  // "/a" + "b/c" -> "/a/b/c"
// Components of a relative path; nullopt when one is "..", or the text holds a NUL.
std::optional<std::vector<std::string>> safeComponents(std::string_view rel);
std::string lastComponent(std::string_view p);
bool globMatch(std::string_view pattern, std::string_view text);

// XML attribute value escaping (control bytes as numeric references).
std::string xmlEscape(std::string_view v);

// Error lines of the protocol (numbering as in the protocol document).
std::string errorText(int code, std::string_view a = {}, std::string_view b = {});
int exitStatusFor(int code);  // 0 for per-file errors

}  // namespace cx::standin
