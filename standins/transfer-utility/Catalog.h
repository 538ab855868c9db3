// The stand-in server's catalogue: accounts, devices, entries, versions and the
// content store of one state root. Every change is one SQLite transaction, so
// several runs against one account at once stay consistent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace cx::standin {

struct Account {
    std::string name;
    std::string salt, passwordHash;
    std::string keyType = "DEFAULT";
    std::string keyHash;
    int kind = 0;
    std::string status = "active";
    int64_t quota = 0;  // 0: no limit
    int64_t used = 0;
};

struct Device {
    std::string account, id, nickName;
    bool deleted = false;
};

struct StoredVersion {
    int64_t entry = 0;
    int64_t rowId = 0;
    std::string kind;  // "F" file, "L" symbolic link
    int ver = 0;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5, object;
};

enum class StoreOutcome { Stored, InSync, OverQuota, Failed };

struct StoreRequest {
    std::string account, device, path, kind;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5;
    std::string tempFile;  // content, in the store's temporary folder; consumed
    std::string fullPathSeekId;
    std::string origin = "backup";
    int maxVersions = 30;
};

struct StoreResult {
    StoreOutcome outcome = StoreOutcome::Failed;
    int version = 0;
    int64_t addedBytes = 0;
    std::string why;
};

class Catalog {
public:
    ~Catalog();
    static std::unique_ptr<Catalog> open(const std::string& stateRoot, std::string* why);
    const std::string& root() const { return root_; }
    std::string tempFolder() const { return root_ + "/objects/tmp"; }

    std::optional<Account> account(const std::string& name);
    bool putAccount(const Account& a);
    bool setAccountStatus(const std::string& name, const std::string& status);
    bool setAccountQuota(const std::string& name, int64_t quota);
    std::optional<Device> device(const std::string& account, const std::string& id);
    bool putDevice(const Device& d);

    std::optional<StoredVersion> live(const std::string& account, const std::string& device, const std::string& path);
    // ver 0: the current version; trash: the newest trashed entry of the path.
    std::optional<StoredVersion> version(const std::string& account, const std::string& device,
                                         const std::string& path, bool trash, int ver);
    StoreResult store(const StoreRequest& r);
    std::string objectPath(const std::string& object) const;

    // One line per version (see the protocol document, admin "dump").
    std::string dump(const std::string& account);

private:
    explicit Catalog(std::string root) : root_(std::move(root)) {}
    bool exec(const char* sql);
    std::string root_;
    sqlite3* db_ = nullptr;
};

std::string randomHex(size_t bytes);
std::string secretHash(const std::string& salt, const std::string& secret);

}  // namespace cx::standin
