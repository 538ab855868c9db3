#pragma once
// Items the web dashboard's progress channels send for the older execution
// path: "preparing the file list", "stopped", and one item per progress record
// of the transfer utility. One XML element each, attributes in a fixed order.
#include <QString>
#include <QVariantMap>

namespace cx::core {

class IRemoteManagementServices;

struct ProgressItemFields {
    QString desc, fname, type, fsize, cumsize, totrfsize, trfrate, totpers, telapse, tleft;
    QString opType, username, prgtype;
};

// `<item desc="" ... prgtype="" />`, every value XML-escaped.
QString progressItemXml(const ProgressItemFields& f);
// "1" full, "2" incremental, "4" sync; "" for a mode outside the table.
QString transferModeCode(const QString& tansferMode);

// The item of one progress record; the account user is cut at its first ": ".
QString updateProgressInPresistance(const QVariantMap& record, const QString& opType, const QString& progressType,
                                    const QString& user);

// The job state the two channel operations read (owned by the older path's job).
struct DashboardJobState {
    bool filesEnumerationDone = false;
    bool isRestore = false;
    bool isBackupCancel = false;
    int failureCount = 0;
};

class DashboardProgress {
public:
    explicit DashboardProgress(IRemoteManagementServices& remote) : remote_(remote) {}
    // The preparing-list timer's tick; false when the timer should stop (list done).
    // info: "profileName", "opType", "userName", "pType" (fewer than 4 keys: nothing).
    bool interactivePreparingList(const DashboardJobState& state, const QVariantMap& info);
    // Ends a job's progress on the dashboard: each progress queue holds only the
    // stop item; posts "profileBlocked" unless the job is a restore. Nothing
    // without a remote channel.
    void stopProgressChannel(const DashboardJobState& state, const QString& opType, const QString& progressType,
                             const QString& profile, const QString& user);

private:
    IRemoteManagementServices& remote_;
};

}  // namespace cx::core
