#include "standins/transfer-utility/Common.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

namespace cx::standin {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> splitList(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = text.find(sep, start);
        std::string piece = trim(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (!piece.empty()) out.push_back(piece);
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

std::optional<std::string> readWholeFile(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = errnoText(errno);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (why) *why = errnoText(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

bool writeWholeFile(const std::string& path, std::string_view data, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        off += size_t(n);
    }
    return ::close(fd) == 0;
}

std::string errnoText(int err) {
    switch (err) {  // the texts the classifiers look for, independent of the C library's wording
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case ENAMETOOLONG: return "File name too long";
    case ENOSPC: return "No space left on device";
    case EINVAL: return "Invalid argument";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case ELOOP: return "Too many levels of symbolic links";
    default: return std::strerror(err);
    }
}

namespace {
std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}
}  // namespace

// The digests use the library's direct routines: the algorithm-fetching layer
// loads its configuration and providers on first use, a large share of the
// start-up of a short run, and every run is a new process.
Md5::Md5() : ctx_(new MD5_CTX) { MD5_Init(ctx_); }
Md5::~Md5() { delete ctx_; }
void Md5::update(const void* data, size_t len) { MD5_Update(ctx_, data, len); }
std::string Md5::hexDigest() {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5_Final(out, ctx_);
    return hex(out, sizeof out);
}

std::string md5Hex(std::string_view data) {
    Md5 m;
    m.update(data.data(), data.size());
    return m.hexDigest();
}

namespace {
std::string sha256Raw(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(out, &c);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}
}  // namespace

std::string sha256Hex(std::string_view data) {
    std::string raw = sha256Raw(data);
    return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string seekId(std::string_view text) {
    std::string raw = sha256Raw(text);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(raw[size_t(i)]);
    v &= 0x7fffffffffffffffULL;
    return std::to_string(v);
}

std::string base64Encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    out.resize(size_t(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    if (endsWith(text, "==")) pad = 2;
    else if (endsWith(text, "=")) pad = 1;
    out.resize(size_t(n) - pad);
    return out;
}

std::string collapseSlashes(std::string_view p) {
    std::string r;
    r.reserve(p.size());
    for (char c : p) {
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r.push_back(c);
    }
    return r;
}

std::string joinServerPath(std::string_view base, std::string_view rel) {
    std::string r = collapseSlashes(std::string("/") + std::string(base) + "/" + std::string(rel));
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::optional<std::vector<std::string>> safeComponents(std::string_view rel) {
    if (rel.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t p = rel.find('/', start);
        std::string_view c = rel.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        if (c == "..") return std::nullopt;
        if (!c.empty() && c != ".") parts.emplace_back(c);
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

std::string lastComponent(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t s = p.rfind('/');
    return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

bool globMatch(std::string_view pattern, std::string_view text) {
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

std::string xmlEscape(std::string_view v) {
    std::string r;
    r.reserve(v.size() + 8);
    for (char c : v) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        case '\'': r += "&apos;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                r += "&#" + std::to_string(int(static_cast<unsigned char>(c))) + ";";
            } else {
                r.push_back(c);
            }
        }
    }
    return r;
}

std::string errorText(int code, std::string_view a, std::string_view b) {
    std::string A(a), B(b);
    switch (code) {
    case 1: return "cxzeb: getaddrinfo: " + A + ": nodename nor servname provided, or not known";
    case 2: return "cxzeb: failed to connect to " + A + " port " + B + ": Network is unreachable";
    case 3: return "cxzeb: failed to connect to " + A + " port " + B + ": Connection refused";
    case 4: return "cxzeb: io timeout after " + A + " seconds -- exiting";
    case 5: return "cxzeb: connection reset: software caused connection abort";
    case 6: return "@ERROR: account has been cancelled";
    case 7: return "@ERROR: account has been expired";
    case 8: return "@ERROR: account has been blocked";
    case 9: return "@ERROR: account is under maintenance";
    case 10: return "@ERROR: password mismatch";
    case 11: return "@ERROR: AUTHENTICATION FAILED: encryption verification failed";
    case 12: return "@ERROR: AUTHENTICATION FAILED: PRIVATE ENCRYPTION KEY IS REQUIRED (encryption verification failed)";
    case 13: return "@ERROR: user information not found";
    case 14: return "@ERROR: unauthorized user";
    case 15: return "@ERROR: Invalid device id";
    case 16: return "@ERROR: Unable to proceed as device is deleted/removed.";
    case 17: return "cxzeb error: some files could not be transferred due to quota over limit";
    case 18: return "[skipped-over limit] [" + A + "]";
    case 19: return "IOERROR [" + A + "] (in tarvex), Reason: No such file or directory";
    case 20: return "IOERROR [" + A + "] (in tarvex), Reason: " + (B.empty() ? std::string("Permission denied") : B);
    case 21: return "IOERROR [" + A + "] (in tarvex), Reason: File name too long";
    case 22: return "WARNING: " + A + " failed verification -- update retained (will try again).";
    case 23: return "cxzeb: mkdir \"" + A + "\" failed: " + (B.empty() ? std::string("No such file or directory") : B);
    case 24: return "cxzeb: write failed on [" + A + "]: No space left on device";
    case 25: return "cxzeb: error in file write for [" + A + "]";
    case 26: return "WARNING RTO: [" + A + "] exists at the original location and was not overwritten";
    case 27: return "cxzeb: cancelled by request (received SIGINT, SIGTERM, or SIGHUP)";
    case 28: return "cxzeb: syntax or usage error: " + A;
    case 29: return "@ERROR: unable to process the request";
    case 30: return "@ERROR: protocol version mismatch";
    case 31: return "@ERROR: bucket exists with same nick name";
    default: return "IOERROR [" + A + "] (in tarvex), Reason: " + B;
    }
}

int exitStatusFor(int code) {
    switch (code) {
    case 1: case 2: case 3: case 5: return 10;
    case 4: return 30;
    case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16: return 5;
    case 17: return 23;
    case 24: case 25: return 11;
    case 27: return 20;
    case 28: return 1;
    case 29: case 30: case 31: return 12;
    default: return 0;
    }
}

int openSource(const std::string& path) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Older kernels: one component at a time, none of them a link.
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (dir >= 0) {
        while (at < path.size() && path[at] == '/') ++at;
        const size_t end = path.find('/', at);
        const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) {
            const int out = ::openat(dir, name.c_str(), flags);
            const int err = errno;
            ::close(dir);
            errno = err;
            return out;
        }
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        errno = err;
        dir = next;
        at = end + 1;
    }
    return -1;
}

}  // namespace cx::standin
