// The portable layout of local, express and Wi-Fi device backups: one computer
// folder on the destination drive holding "<folder_id>/<enc_name>" content files
// and an index (".cxlayout.db") that maps every original path to them.
#pragma once

#include "standins/transfer-utility/Catalog.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace cx::standin {

struct LayoutFile {
    int64_t id = 0;
    std::string path;  // original path, "/Users/ann/a.txt"
    std::string folderId, encName;
    // Current version
    std::string kind;  // "F" or "L"
    int ver = 0;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5;
};

struct LayoutVersion {
    int ver = 0;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5, kind;
};

enum class KeyState { Ok, Missing, Wrong };

class Layout {
public:
    static constexpr const char* kIndexName = ".cxlayout.db";
    ~Layout();
    // create: make the folder (with its parents) and the index when missing.
    static std::unique_ptr<Layout> open(const std::string& root, bool create, std::string* why);
    static bool holdsIndex(const std::string& root);

    const std::string& root() const { return root_; }
    std::string mpc() const;
    int rootFd() const { return rootFd_; }
    // The root path still names the folder this layout was opened on.
    bool stillPresent() const;

    // claimPrivate: the caller says the account uses a private key; adopt: a
    // layout without a key record takes this one (first backup).
    KeyState checkKey(bool claimPrivate, const std::string& key, bool adopt);

    std::optional<LayoutFile> file(const std::string& path);
    std::optional<LayoutFile> fileByName(const std::string& folderId, const std::string& encName);
    std::vector<LayoutVersion> versions(int64_t id);
    // Files in path order; below "" = all, else the files strictly below the folder.
    void forEach(const std::string& folder, const std::function<bool(const LayoutFile&)>& fn);

    // Content file of a version, relative to the root: "<folder_id>/<enc_name>" for
    // the current one, "<folder_id>/<enc_name>_TVVER<nnn>" for older ones.
    static std::string blobName(const LayoutFile& f, int ver);
    // Opens a version's content without following links; -1 with errno set.
    int openBlob(const LayoutFile& f, int ver);

    int openTemp(std::string* name);  // below the root, O_EXCL; name relative to the root
    void dropTemp(const std::string& name);
    StoreResult store(const std::string& path, const std::string& kind, int64_t size, int64_t mtime, int mode,
                      const std::string& md5, const std::string& tempName, int maxVersions, LayoutFile* out);
    bool remove(const LayoutFile& f);

    static std::string folderIdFor(const std::string& parent);
    static std::string encNameFor(const std::string& path);

private:
    Layout() = default;
    bool exec(const char* sql);
    std::string root_;
    int rootFd_ = -1;
    sqlite3* db_ = nullptr;
    unsigned tempCounter_ = 0;
};

}  // namespace cx::standin
