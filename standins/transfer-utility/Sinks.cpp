#include "standins/transfer-utility/Sinks.h"

#include "standins/transfer-utility/Common.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace cx::standin {

std::atomic<bool> gSignalled{false};

namespace {
void onSignal(int) { gSignalled.store(true); }
}  // namespace

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Sinks::~Sinks() {
    if (ownOut_) ::close(outFd_);
    if (ownErr_) ::close(errFd_);
    if (errlogFd_ >= 0) ::close(errlogFd_);
}

bool Sinks::open(const std::string& outPath, const std::string& errPath, const std::string& errlogPath,
                 std::string* why) {
    auto openOne = [&](const std::string& p, int flags) {
        int fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 && why) *why = p + ": " + errnoText(errno);
        return fd;
    };
    if (!errPath.empty()) {
        int fd = openOne(errPath, O_TRUNC | O_APPEND);
        if (fd < 0) return false;
        errFd_ = fd;
        ownErr_ = true;
    }
    if (!outPath.empty()) {
        int fd = openOne(outPath, O_TRUNC | O_APPEND);
        if (fd < 0) return false;
        outFd_ = fd;
        ownOut_ = true;
    }
    if (!errlogPath.empty()) {
        errlogFd_ = openOne(errlogPath, O_APPEND);
        if (errlogFd_ < 0) return false;
    }
    return true;
}

void Sinks::setShaping(const OutputShaping& s) {
    shaping_ = s;
    if (s.invalidBytes) emitOut("\xff\xfe invalid bytes \xc3", true);
}

void Sinks::writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed reader must not stop the work
        }
        data.remove_prefix(size_t(n));
    }
}

void Sinks::emitOut(std::string_view line, bool newline) {
    std::string text(line);
    if (newline) text.push_back('\n');
    if (shaping_.splitUtf8Ms >= 0) {
        size_t cut = std::string::npos;
        for (size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0xC0) {
                cut = i + 1;
                break;
            }
        }
        if (cut != std::string::npos) {
            writeAll(outFd_, std::string_view(text).substr(0, cut));
            sleepMs(shaping_.splitUtf8Ms);
            writeAll(outFd_, std::string_view(text).substr(cut));
        } else {
            writeAll(outFd_, text);
        }
    } else {
        writeAll(outFd_, text);
    }
    if (shaping_.slowMs > 0) sleepMs(shaping_.slowMs);
}

void Sinks::passGate() {
    if (!gate_ || inGate_) return;
    inGate_ = true;
    gate_();
    inGate_ = false;
}

void Sinks::out(std::string_view line) {
    passGate();
    if (shaping_.noFinalNewline) {
        if (holding_) emitOut(held_, true);
        held_.assign(line);
        holding_ = true;
        return;
    }
    emitOut(line, true);
}

void Sinks::outLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (shaping_.slowMs > 0 || shaping_.splitUtf8Ms >= 0 || shaping_.noFinalNewline) {
        for (const auto& l : lines) out(l);
        return;
    }
    passGate();
    std::string text;
    size_t size = 0;
    for (const auto& l : lines) size += l.size() + 1;
    text.reserve(size);
    for (const auto& l : lines) {
        text += l;
        text.push_back('\n');
    }
    writeAll(outFd_, text);
}

void Sinks::err(std::string_view line) {
    passGate();
    std::string text(line);
    text.push_back('\n');
    writeAll(errFd_, text);
    if (errlogFd_ >= 0) writeAll(errlogFd_, text);
}

void Sinks::finish() {
    if (holding_) {
        emitOut(held_, false);
        holding_ = false;
    }
}

bool ControlFiles::cancelled(bool force) {
    if (gSignalled.load()) return true;
    if (cancelledNow_) return true;
    if (cancel_.empty()) return false;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastCancelRead_ < std::chrono::milliseconds(100)) return false;
    lastCancelRead_ = now;
    if (auto text = readWholeFile(cancel_); text && trim(*text) == "3") cancelledNow_ = true;
    return cancelledNow_;
}

void ControlFiles::readBw(bool force) {
    if (bw_.empty()) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastBwRead_ < std::chrono::seconds(1)) return;
    lastBwRead_ = now;
    if (auto text = readWholeFile(bw_)) {
        std::string t = trim(*text);
        if (!t.empty()) percent_ = std::atoi(t.c_str());
    }
}

bool ControlFiles::waitWhilePaused() {
    readBw(false);
    if (percent_ < 0 && beforeWait_) beforeWait_();
    while (percent_ < 0) {
        if (cancelled(true)) return false;
        sleepMs(200);
        readBw(true);
    }
    return !cancelled();
}

bool ControlFiles::throttle(uint64_t bytes, uint64_t lineRate) {
    if (!waitWhilePaused()) return false;
    if (lineRate == 0) return true;
    uint64_t allowed = lineRate * uint64_t(std::clamp(percent_, 1, 100)) / 100;
    windowBytes_ += bytes;
    bool waited = false;
    while (true) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart_).count();
        if (double(windowBytes_) <= double(allowed) * elapsed) break;
        if (cancelled()) return false;
        if (!waited && beforeWait_) beforeWait_();
        waited = true;
        sleepMs(20);
    }
    return true;
}

}  // namespace cx::standin
