// Small source files read ahead of an upload on a second thread: each is opened
// without following its last link, read up to the size it had when opened, hashed and
// staged in the store's temporary folder, so the file system work of the next files
// overlaps the catalogue work of the current one. Every decision (in sync, E22,
// stored) stays with the upload; anything unexpected here leaves the file to the
// upload's own careful path.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/transfer-utility/Common.h"

namespace cx::standin {

struct Staged {
    struct stat st {};     // of the open file, before it was read
    std::string tmp;       // the staged content; the taker owns it from then on
    std::string md5;
    int64_t readBytes = 0;
    bool changed = false;  // the file moved while it was read (E22)
};

// Reads one regular file (src) into the open temporary file tfd. nullopt: not a
// regular file, or any error; the caller then drops the temporary file.
std::optional<Staged> stageSmallFile(const std::string& src, int tfd, int64_t sizeLimit);

class Prefetcher {
public:
    using OpenTemp = std::function<int(std::string*)>;
    using DropTemp = std::function<void(const std::string&)>;
    // At most `ahead` staged files wait for the upload at any time.
    Prefetcher(OpenTemp openTemp, DropTemp dropTemp, int64_t sizeLimit, size_t ahead);
    ~Prefetcher();  // stops the thread and removes every staged file nobody took
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Queues item `index` (increasing) read from `src`.
    void add(size_t index, std::string src);
    // The staged file of item `index`, once ready; nullopt when it was not queued or
    // could not be staged.
    std::optional<Staged> take(size_t index);

private:
    void work();
    OpenTemp openTemp_;
    DropTemp dropTemp_;
    int64_t sizeLimit_;
    size_t ahead_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<size_t, std::string>> jobs_;
    std::map<size_t, std::optional<Staged>> done_;
    std::optional<size_t> busy_;  // the item the thread is reading now
    bool stop_ = false;
    std::thread thread_;
};

// The digest of a large file computed on a second thread while the caller reads and
// writes: the caller fills a free buffer, writes it out and hands it over; the thread
// hashes buffers in the order they came and frees them again. Dropping the pipe
// mid-file (error, cancel) stops the thread without waiting for the rest.
class HashPipe {
public:
    HashPipe(size_t buffers, size_t bufferSize);
    ~HashPipe();
    HashPipe(const HashPipe&) = delete;
    HashPipe& operator=(const HashPipe&) = delete;

    char* acquire();                 // blocks until a buffer is free
    size_t bufferSize() const { return size_; }
    void submit(char* buf, size_t n);  // n bytes of buf are the next bytes of the content
    void giveBack(char* buf);          // an acquired buffer that holds nothing to hash
    std::string finish();              // waits for every submitted buffer; the hex digest

private:
    void work();
    size_t size_;
    std::vector<std::vector<char>> storage_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char*> free_;
    std::deque<std::pair<char*, size_t>> queue_;
    bool busy_ = false, stop_ = false;
    Md5 md5_;
    std::thread thread_;
};

}  // namespace cx::standin
