#include "standins/transfer-utility/Prefetch.h"

#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Run.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace cx::standin {

std::optional<Staged> stageSmallFile(const std::string& src, int tfd, int64_t sizeLimit) {
    int fd = openSource(src);
    if (fd < 0) return std::nullopt;
    Staged s;
    if (::fstat(fd, &s.st) != 0 || !S_ISREG(s.st.st_mode) || s.st.st_size > sizeLimit) {
        ::close(fd);
        return std::nullopt;
    }
    // One buffer per reading thread, grown to the largest file: no allocation and
    // zero-fill per file.
    thread_local std::vector<char> buf;
    if (buf.size() < size_t(s.st.st_size)) buf.resize(size_t(s.st.st_size));
    while (s.readBytes < s.st.st_size) {
        ssize_t n = ::read(fd, buf.data() + s.readBytes, size_t(s.st.st_size - s.readBytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        s.readBytes += n;
    }
    s.changed = sourceChanged(fd, s.st, s.readBytes);
    ::close(fd);
    if (s.changed) return s;
    Md5 md5;
    md5.update(buf.data(), size_t(s.readBytes));
    s.md5 = md5.hexDigest();
    for (int64_t off = 0; off < s.readBytes;) {
        ssize_t n = ::write(tfd, buf.data() + off, size_t(s.readBytes - off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        off += n;
    }
    return s;
}

Prefetcher::Prefetcher(OpenTemp openTemp, DropTemp dropTemp, int64_t sizeLimit, size_t ahead)
    : openTemp_(std::move(openTemp)), dropTemp_(std::move(dropTemp)), sizeLimit_(sizeLimit),
      ahead_(ahead < 1 ? 1 : ahead), thread_([this] { work(); }) {}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& [index, s] : done_)
        if (s && !s->tmp.empty()) dropTemp_(s->tmp);
}

void Prefetcher::add(size_t index, std::string src) {
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.emplace_back(index, std::move(src));
    }
    cv_.notify_all();
}

std::optional<Staged> Prefetcher::take(size_t index) {
    std::unique_lock<std::mutex> lock(m_);
    auto queued = [&] {
        if (busy_ == index) return true;
        for (const auto& j : jobs_)
            if (j.first == index) return true;
        return false;
    };
    while (!done_.count(index)) {
        if (!queued()) return std::nullopt;
        cv_.wait(lock);
    }
    std::optional<Staged> s = std::move(done_[index]);
    done_.erase(index);
    lock.unlock();
    cv_.notify_all();  // room for one more
    return s;
}

void Prefetcher::work() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
        cv_.wait(lock, [&] { return stop_ || (!jobs_.empty() && done_.size() < ahead_); });
        if (stop_) return;
        auto [index, src] = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = index;
        lock.unlock();
        std::optional<Staged> s;
        std::string tmp;
        int tfd = openTemp_(&tmp);
        if (tfd >= 0) {
            s = stageSmallFile(src, tfd, sizeLimit_);
            if (::close(tfd) != 0) s.reset();
            if (s && !s->changed) s->tmp = tmp;
            else dropTemp_(tmp);
        }
        lock.lock();
        busy_.reset();
        done_[index] = std::move(s);
        cv_.notify_all();
    }
}

HashPipe::HashPipe(size_t buffers, size_t bufferSize) : size_(bufferSize), storage_(buffers) {
    for (auto& b : storage_) {
        b.resize(size_);
        free_.push_back(b.data());
    }
    thread_ = std::thread([this] { work(); });
}

HashPipe::~HashPipe() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

char* HashPipe::acquire() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !free_.empty(); });
    char* b = free_.back();
    free_.pop_back();
    return b;
}

void HashPipe::submit(char* buf, size_t n) {
    {
        std::lock_guard<std::mutex> lock(m_);
        queue_.emplace_back(buf, n);
    }
    cv_.notify_all();
}

void HashPipe::giveBack(char* buf) {
    {
        std::lock_guard<std::mutex> lock(m_);
        free_.push_back(buf);
    }
    cv_.notify_all();
}

std::string HashPipe::finish() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return md5_.hexDigest();
}

void HashPipe::work() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        auto [buf, n] = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        md5_.update(buf, n);
        lock.lock();
        busy_ = false;
        free_.push_back(buf);
        cv_.notify_all();
    }
}

}  // namespace cx::standin
