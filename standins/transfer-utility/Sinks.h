// Output and error sinks, and the control files polled during a run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cx::standin {

struct OutputShaping {
    int slowMs = 0;          // pause after each output line
    int splitUtf8Ms = -1;    // >= 0: split lines inside a multi-byte character
    bool invalidBytes = false;
    bool noFinalNewline = false;
};

class Sinks {
public:
    Sinks() = default;
    ~Sinks();
    Sinks(const Sinks&) = delete;
    Sinks& operator=(const Sinks&) = delete;

    // Opens (truncating) the named files; empty names mean stdout / stderr.
    bool open(const std::string& outPath, const std::string& errPath, const std::string& errlogPath,
              std::string* why);
    void setShaping(const OutputShaping& s);
    void out(std::string_view line);
    // Several output lines in one write when no output fault shapes them (an upload's
    // batch); otherwise line by line like out().
    void outLines(const std::vector<std::string>& lines);
    void err(std::string_view line);
    void finish();  // writes a held last line (fault "no-final-newline")
    // Called before any line is written (not again for lines it writes itself): an
    // upload writes the lines it holds back first, so the order of lines never changes.
    void setGate(std::function<void()> gate) { gate_ = std::move(gate); }
    // Output paced by a fault: each line is meant to appear (and its work be done) slowly.
    bool paced() const { return shaping_.slowMs > 0 || shaping_.splitUtf8Ms > 0; }

private:
    void passGate();
    std::function<void()> gate_;
    bool inGate_ = false;
    void writeAll(int fd, std::string_view data);
    void emitOut(std::string_view line, bool newline);
    int outFd_ = 1, errFd_ = 2, errlogFd_ = -1;
    bool ownOut_ = false, ownErr_ = false;
    OutputShaping shaping_;
    bool holding_ = false;
    std::string held_;
};

// Set by SIGINT/SIGTERM/SIGHUP.
extern std::atomic<bool> gSignalled;
void installSignalHandlers();

class ControlFiles {
public:
    ControlFiles(std::string cancelPath, std::string bwPath) : cancel_(std::move(cancelPath)), bw_(std::move(bwPath)) {}
    // True when the run must stop; reads the cancel file at most every 100 ms unless forced.
    bool cancelled(bool force = false);
    // Blocks while the bandwidth file says "-1"; returns false when cancelled meanwhile.
    bool waitWhilePaused();
    // Sleeps as needed so that `bytes` more do not exceed the allowed rate.
    bool throttle(uint64_t bytes, uint64_t lineRate);
    // Called before the run blocks for a pause or the rate limit.
    void setBeforeWait(std::function<void()> fn) { beforeWait_ = std::move(fn); }

private:
    std::string cancel_, bw_;
    std::function<void()> beforeWait_;
    bool cancelledNow_ = false;
    std::chrono::steady_clock::time_point lastCancelRead_{}, lastBwRead_{};
    int percent_ = 100;
    std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
    uint64_t windowBytes_ = 0;
    void readBw(bool force);
};

void sleepMs(int ms);

}  // namespace cx::standin
