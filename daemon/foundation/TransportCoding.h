#pragma once
// The remote-management transport encoding (encodePerRequirement /
// decodePerRequirement) as the foundation needs it: common/TransportEncoding.h
// unless a test installs other functions.
#include <QString>
#include <functional>

namespace cx::foundation {

struct TransportCoding {
    std::function<QString(const QString&)> encode;
    std::function<QString(const QString&)> decode;
};

void setTransportCoding(TransportCoding coding);
QString encodePerRequirement(const QString& text);
QString decodePerRequirement(const QString& text);

}  // namespace cx::foundation
