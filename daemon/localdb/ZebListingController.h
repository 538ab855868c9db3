#pragma once
// The dashboard's listing of one folder of a local backup, read from the
// destination's local file database on a thread of its own. The requesting
// channel gets exactly one answer: the children as "<item .../>" lines
// (polling channels) or a JSON array, "ERROR" when the query gave nothing,
// "###" when the database could not be used.
#include <QString>
#include <QVariant>
#include <memory>
#include <thread>

namespace cx::localdb {

class ListingDelegate {
public:
    virtual ~ListingDelegate() = default;
    virtual bool shouldFollowPollingFlow() const = 0;
    virtual void setListingResponseString(const QString& answer) = 0;
};

class ZebListingController {
public:
    ZebListingController() = default;
    // Waits for the listing thread: it never outlives the controller.
    ~ZebListingController();
    ZebListingController(const ZebListingController&) = delete;
    ZebListingController& operator=(const ZebListingController&) = delete;

    // Held weakly: a channel that went away gets no answer.
    void setDelegate(std::weak_ptr<ListingDelegate> d) { delegate_ = std::move(d); }
    void setPathRoot(const QString& p) { root_ = p; }
    QString rootPath() const { return root_; }
    void setExecutorPath(const QString& p) { executor_ = p; }
    // The backup destination (the drive) and the account whose database is read.
    void setDestinationDrive(const QString& drive) { drive_ = drive; }
    void setUserName(const QString& user) { user_ = user; }
    void setIsDedupServer(bool v) { dedup_ = v; }

    // Returns at once; the answer comes from the listing thread. A second call
    // waits for the first listing to end.
    void startListing(bool unused = true);

    static QString removeLeadTrailSlash(QString path);
    // The answer for the rows of a listing (invalid: "ERROR").
    static QString listingResponse(const QVariant& rows, bool pollingFlow);

private:
    std::thread thread_;

    std::weak_ptr<ListingDelegate> delegate_;
    QString root_, executor_, drive_, user_;
    bool dedup_ = false;
};

}  // namespace cx::localdb
