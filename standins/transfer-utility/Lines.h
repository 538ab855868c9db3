// Line formats the stand-in prints, and the encoded credential form.
#pragma once

#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>
#include <utility>

namespace cx::standin {

struct Progress {
    uint64_t offset = 0, size = 0, tottrf = 0, totsz = 0, cum = 0;
    int per = 100;
    double bytesPerSecond = 0;
    uint64_t remainSeconds = 0;
    std::string trfType, fname;
    int version = 0;
    std::string chk, completeSeekId;
    bool softLink = false, checksumChanged = false;
    std::string initialChecksum;
    int64_t mtime = 0;
    std::string mpc, encName, folderId;  // portable layout
};

// One XML element line: <name k1="v1" k2="v2"/>, values escaped.
std::string xmlLine(const char* element, std::initializer_list<std::pair<const char*, std::string>> attrs);

std::string rateText(double bytesPerSecond);
std::string durationText(uint64_t seconds);
std::string progressXml(const Progress& p, bool fixedRates);
std::string progressBracket(const Progress& p, bool fixedRates);
std::string checksumLine(const std::string& path, const std::string& checksum, int64_t mtime, int64_t size,
                         const std::string& serverRoot);
// The same line with the folder's seek id already made (files of one folder share it).
std::string checksumLineWithFolderSeek(const std::string& path, const std::string& checksum, int64_t mtime,
                                       int64_t size, const std::string& folderSeek, const std::string& serverRoot);

// Encoded form carried by "--password-file=" / "--pvt-key=" with "--encode".
std::string encodeSecret(const std::string& plain);
// Undoes the encoded form, else the transport encoding, else returns the text.
std::string decodeSecret(const std::string& text);
// Input of "--string-encode=": strips the prefix and the transport encoding when present.
std::string plainFromEncodeRequest(const std::string& text, const std::string& prefix);
std::optional<std::string> decodeTransport(const std::string& text);
std::string encodeTransport(const std::string& value, char fill = '#');

}  // namespace cx::standin
