// One run of the stand-in: the expanded arguments, the sinks, the server or the
// portable layout, and the modes. The modes live in several source files
// (transfers, browsing, mutations, portable layout).
#pragma once

#include "standins/transfer-utility/Arguments.h"
#include "standins/transfer-utility/Catalog.h"
#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Config.h"
#include "standins/transfer-utility/Faults.h"
#include "standins/transfer-utility/Lines.h"
#include "standins/transfer-utility/Sinks.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cx::standin {

constexpr size_t kChunk = 1u << 20;
// Checksum runs read in 64 KiB blocks: a block stays in the processor's cache
// between the copy out of the page cache and the digest (1 MiB blocks were
// ~25 % slower over a 1 GiB file).
constexpr size_t kHashBlock = 64u << 10;
// Checksum lines held before one write of the block.
constexpr size_t kChecksumLinesHeld = 512;
// Files larger than this are hashed on a second thread while they are read and staged.
constexpr size_t kHashPipeFrom = 4 * kChunk;

struct ExitRun {
    int status;
};

class Layout;

// Where an upload puts what it reads: the server catalogue or a portable layout.
class UploadStore {
public:
    virtual ~UploadStore() = default;
    virtual std::optional<StoredVersion> live(const std::string& target) = 0;
    // Fills the layout attributes of a progress line for this target.
    virtual void describe(const std::string& target, Progress& p) = 0;
    // A new temporary file for content; its name goes back into store().
    virtual int openTemp(std::string* name) = 0;
    virtual void dropTemp(const std::string& name) = 0;
    // openTemp and dropTemp may be called from another thread (reading ahead).
    virtual bool tempsFromAnyThread() const { return false; }
    virtual StoreResult store(StoreRequest& req, Progress& p) = 0;
    // Local writes: a failed write stops the run (E24/E25) instead of skipping the file.
    virtual bool localWrites() const = 0;
    // Checked before a file is reported; false: the destination is gone.
    virtual bool destinationPresent() { return true; }
    virtual std::string destinationText() const { return {}; }
    // Batches: files stored but not yet committed are held; their lines wait for commit().
    virtual bool holding() { return false; }
    virtual bool batchDue() { return false; }
    virtual bool commit(std::string* why) {
        (void)why;
        return true;
    }
};

// What a restore writes at one target.
struct RestoreSource {
    std::string kind;  // "F" or "L"
    int ver = 0;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5, contentPath;
    int contentFd = -1;  // when set, read from here (the caller closes it)
};

class Run {
public:
    Run(Config cfg, Invocation inv, Sinks& sinks)
        : cfg_(std::move(cfg)), inv_(std::move(inv)), sinks_(sinks),
          ctl_(inv_.value("--chk-cancel"), inv_.value("--bw-file")), faults_(cfg_.stateRoot) {}

    int execute();

    [[noreturn]] void stop(int code, const std::string& a = {}, const std::string& b = {}) {
        sinks_.err(errorText(code, a, b));
        throw ExitRun{exitStatusFor(code)};
    }
    void checkCancel(bool force = false) {
        if (ctl_.cancelled(force)) stop(27);
    }
    void applyRunFaults();
    void connectAndAuthenticate();
    std::vector<std::string> readList(bool required = true);
    int sizeRun(int engine);
    void emitProgress(Progress p);
    std::string progressLine(Progress p);
    // Commits the upload's open batch, then writes the lines held for it (error lines
    // in their place when the commit failed).
    void settle();
    std::optional<FaultRule> fileFault(const std::string& path) { return faults_.takeFileRule(facts_, path); }
    // Applies a per-file fault; true when the file is to be skipped.
    bool perFileFault(const std::string& listPath);

    // Transfers (Utility.cpp)
    int upload(const std::string& base, UploadStore& store);
    int download(const std::string& location);
    int checksums();
    int encode();
    // Writes one restored file below rootFd at dest (components); false when skipped.
    bool placeFile(int rootFd, const std::string& rootPath, const std::vector<std::string>& dest,
                   const RestoreSource& src, Progress p, const std::string& line, unsigned* counter);

    // Listings, searches and account queries (Browse.cpp)
    int folderListing();
    int search();
    int folderSize();
    int accountQuery();
    int devices();

    // Mutations and versions (Mutate.cpp)
    int deleteItems();
    int purgeItems();
    int putBack();
    int renameItems();
    int createDir();
    int versionInfo();
    int makeCurrent();

    // Portable layout (Portable.cpp)
    int portableTransfer(bool isUpload, size_t remoteAt);
    int portableDelete();
    int portableVersions();
    int portableReindex();

    // Text of the remote after "::module", as given (searches split it at the last "/").
    std::string rawRemotePath() const;
    View viewFromOptions() const;
    std::string timeText(int64_t seconds) const;  // "yyyy/MM/dd HH:mm:ss", configured zone

    Config cfg_;
    Invocation inv_;
    Sinks& sinks_;
    ControlFiles ctl_;
    Faults faults_;
    RunFacts facts_;
    Remote remote_;
    std::string remoteText_;
    std::unique_ptr<Catalog> catalog_;
    std::string account_, device_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t tottrf_ = 0, totsz_ = 0, cum_ = 0;
    struct HeldLine {
        std::string text, path;
        bool stored = false;  // needs the batch's commit
    };
    std::vector<HeldLine> held_;
    UploadStore* batchStore_ = nullptr;
};

// Opens (creating) each folder below rootFd without following links; -1 with errno set.
int openFolders(int rootFd, const std::vector<std::string>& comps, size_t count, std::string* failedAt);
std::string displayName(const std::string& line);
// After reading readBytes of a file opened with the stat `opened`: true when what was
// read may not be one consistent content (the size or mtime moved, or fewer bytes came).
bool sourceChanged(int fd, const struct stat& opened, int64_t readBytes);
bool nameTooLong(const std::vector<std::string>& comps, size_t limit);

}  // namespace cx::standin
