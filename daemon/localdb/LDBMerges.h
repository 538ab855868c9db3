#pragma once
// Merges that keep the local file databases current: the pending journals of a
// destination folder into its keyed database (one merge at a time), the
// carry-over of synchronisation columns between older databases, and the
// throw-away merged copy of an account's older database for the quota.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace cx::localdb {

class LDBListingReader;

class DataBaseWrapper {
public:
    // The daemon's shared instance.
    static DataBaseWrapper& common();

    // Applies the 13-column ".tvt" journals directly inside `folder` to
    // "<user>.tvenc" there and removes those merged. NO at once when a merge is
    // running, when the folder is missing or holds no 13-column journal.
    bool updateMasterDataBaseuser(const QString& folder, const QString& user);
    // The same, waiting for a running merge first (deletes must see every journal applied).
    bool updateMasterDataBaseuserWaiting(const QString& folder, const QString& user);

    // Account kind for a user (deduplicating); unset: not deduplicating.
    void setDedupLookup(std::function<bool(const QString&)> lookup);

private:
    bool mergeLocked(const QString& folder, const QString& user);
    std::mutex mLock;
    std::condition_variable idle_;
    bool shouldGoInSide = false;
    std::mutex lookupMutex_;
    std::function<bool(const QString&)> dedupLookup_;
};

// Carries FILE_LMD, FILE_SIZE, BKSET_LMD and SYNC_DATE of the source's rows that
// have one of ENC_PSWD, BKSET_LMD, SYNC_DATE set into the target's rows of the same path.
bool mergeDatabaseAtPathtoDatabaseAtPath(const QString& source, const QString& target);

// The older database "<user>.tv" of `ldbFolder` with every ".tvt" under it applied,
// in `mergeFolder` (made anew). NO (and nothing made) when no journal is pending.
// The end of a server listing: the listing database "<account>.tv" of the
// listing folder takes the place of the account's older database, after the
// old one's synchronisation columns were carried into it; the listing folder
// goes, "Is listing done for recalculate" and "Login Date" are set. `reader`
// (may be null) first writes the text it still holds. The caller merges only a
// listing received and read whole. NO when the older database was left as it was.
bool mergeFinalLDBtoLocalLDB(const QString& account, LDBListingReader* reader);
// The same after a storage-server listing (nothing held back to write).
bool ZebmergeFinalLDBtoLocalLDB(const QString& account);
// Removes the download's files ("LDBSource", the downloaded listing, "LDBError").
void cleanupLDBFiles(const QString& account);

bool doLocalMerge(const QString& ldbFolder, const QString& mergeFolder, const QString& user);
void removeLocalMergeFiles(const QString& mergeFolder);

}  // namespace cx::localdb
