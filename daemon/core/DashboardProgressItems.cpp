#include "daemon/core/DashboardProgressItems.h"

#include "common/platform/NotificationCenter.h"
#include "daemon/core/SubsystemServices.h"

namespace cx::core {

namespace {

QString escaped(const QString& v) {
    QString out;
    out.reserve(v.size());
    for (const QChar c : v) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

QString progressItemXml(const ProgressItemFields& f) {
    const std::pair<const char*, QString> attrs[] = {
        {"desc", f.desc},       {"fname", f.fname},     {"type", f.type},         {"fsize", f.fsize},
        {"cumsize", f.cumsize}, {"totrfsize", f.totrfsize}, {"trfrate", f.trfrate}, {"totpers", f.totpers},
        {"telapse", f.telapse}, {"tleft", f.tleft},     {"bckstart", QStringLiteral("0")},
        {"opType", f.opType},   {"username", f.username}, {"prgtype", f.prgtype}};
    QString out = QStringLiteral("<item");
    for (const auto& [name, value] : attrs)
        out += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), escaped(value));
    out += QStringLiteral(" />");
    return out;
}

QString transferModeCode(const QString& mode) {
    if (mode == QLatin1String("[Full restore]") || mode == QLatin1String("[Full backup]") || mode == QLatin1String("Full"))
        return QStringLiteral("1");
    if (mode == QLatin1String("[Incremental Restore]") || mode == QLatin1String("[Incremental backup]") ||
        mode == QLatin1String("INCREMENTAL"))
        return QStringLiteral("2");
    if (mode == QLatin1String("[Sync File]")) return QStringLiteral("4");
    return {};
}

QString updateProgressInPresistance(const QVariantMap& d, const QString& opType, const QString& progressType,
                                    const QString& user) {
    auto v = [&d](const char* key) { return d.value(QLatin1String(key)).toString(); };
    ProgressItemFields f;
    f.type = transferModeCode(v("tansferMode"));
    f.fname = v("filename");
    f.fsize = v("Remotefilesize");
    f.cumsize = v("RemoteCumulativeSize");
    f.totrfsize = v("RemoteTotalSize");
    f.trfrate = v("RemoteTransferSpeed");
    f.totpers = v("RemotePercentage");
    f.telapse = v("elapsedtime");
    f.tleft = v("estimatedTime");
    const int cut = user.indexOf(QLatin1String(": "));
    f.username = cut < 0 ? user : user.left(cut);
    f.opType = opType;
    f.prgtype = progressType;
    return progressItemXml(f);
}

bool DashboardProgress::interactivePreparingList(const DashboardJobState& state, const QVariantMap& info) {
    if (state.filesEnumerationDone) return false;
    if (info.isEmpty()) return true;
    const QString profile = info.value(QStringLiteral("profileName")).toString();
    if (!remote_.hasConnChannelForProfile(profile)) return true;
    if (info.size() <= 3) return true;
    ProgressItemFields f;
    f.desc = QStringLiteral("MSG_PREP_FILE_LIST");
    f.opType = info.value(QStringLiteral("opType")).toString();
    f.username = info.value(QStringLiteral("userName")).toString();
    f.prgtype = info.value(QStringLiteral("pType")).toString();
    remote_.enqueueProgressItem(profile, progressItemXml(f), false);
    return true;
}

void DashboardProgress::stopProgressChannel(const DashboardJobState& state, const QString& opType,
                                            const QString& progressType, const QString& profile,
                                            const QString& user) {
    if (!remote_.hasConnChannelForProfile(profile)) return;
    ProgressItemFields f;
    f.desc = QStringLiteral("?stop");
    f.opType = opType;
    f.username = user;
    f.prgtype = progressType;
    remote_.enqueueProgressItem(profile, progressItemXml(f), true);
    if (state.isRestore) return;
    const bool blocked = state.isBackupCancel || state.failureCount != 0;
    cx::platform::NotificationCenter::defaultCenter().postNotification(
        QStringLiteral("profileBlocked"), {},
        QVariantMap{{QStringLiteral("Status"), blocked ? QStringLiteral("1") : QStringLiteral("0")},
                    {QStringLiteral("Type"), QStringLiteral("BackupStatus")},
                    {QStringLiteral("Profile"), profile}});
}

}  // namespace cx::core
