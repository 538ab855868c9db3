#pragma once
// A text field that readers always see whole while other threads replace it.
#include <QString>
#include <mutex>

namespace cx::foundation {

class AtomicText {
public:
    AtomicText() = default;
    AtomicText(const AtomicText& other) : value_(other.get()) {}
    AtomicText& operator=(const AtomicText& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    QString get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(const QString& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    QString value_;
};

}  // namespace cx::foundation
