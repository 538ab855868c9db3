#include "daemon/foundation/TransportCoding.h"

#include <mutex>

#include "common/TransportEncoding.h"

namespace cx::foundation {

namespace {
std::mutex gMutex;
TransportCoding gCoding;
}  // namespace

void setTransportCoding(TransportCoding coding) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCoding = std::move(coding);
}

QString encodePerRequirement(const QString& text) {
    std::function<QString(const QString&)> f;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        f = gCoding.encode;
    }
    return f ? f(text) : cx::transport::encodePerRequirement(text);
}

QString decodePerRequirement(const QString& text) {
    std::function<QString(const QString&)> f;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        f = gCoding.decode;
    }
    return f ? f(text) : cx::transport::decodePerRequirement(text);
}

}  // namespace cx::foundation
