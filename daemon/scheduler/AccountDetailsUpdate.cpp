#include "daemon/scheduler/AccountDetailsUpdate.h"

#include <QFileInfo>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/ScheduleItem.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"

namespace cx::scheduler {
namespace {

using cx::platform::Plist;

QString tablePath(const QString& key, const QStringList& args) {
    for (const QString& a : args)
        if (!cx::isSafePathComponent(a) && !a.startsWith(QLatin1Char('/'))) return QString();
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key) return QString();
    return cx::PathRules::fillStandardized(tmpl, args);
}

QString text(const QVariantMap& m, const QString& key) { return m.value(key).toString(); }

// An entry whose key or value is missing is not written.
void put(QVariantMap& m, const QString& key, const QString& value) {
    if (!key.isEmpty() && !value.isEmpty()) m.insert(key, value);
}

QString accountAtServer(const QVariantMap& reply, const QString& account) {
    return isUsingSSL() ? text(reply, "userAtServer") : QStringLiteral("%1@localhost::tarvex").arg(account);
}

}  // namespace

bool isUsingSSL() {
    return Plist::readDictionary(TvLocalizedString(QStringLiteral("DeamonPreferencePath"))).value("SKeyL").toBool();
}

QString updateCurrentSchedulerItemAfterLoginScriptCall(const QVariantMap& reply, const QString& account,
                                                       const ScheduleOwner& owner) {
    const QString uas = accountAtServer(reply, account);
    QString found;
    const auto id = cx::platform::fsIdentityOf(owner.profile);
    ScheduleArchiveAccess access;
    access.requiredOwner = owner.uid;
    access.identity = ::geteuid() == 0 && id ? &*id : nullptr;
    ScheduleArchive::update(CaldrixSchedulerController::archivePathFor(owner), [&](QList<CaldrixScheduleItem>& items) {
        for (CaldrixScheduleItem& i : items) {
            const qsizetype at = i.username.indexOf(QLatin1String(": "));
            const QString name = at < 0 ? i.username : i.username.left(at);
            if (name != account || i.profileName != owner.profile) continue;
            i.userAtServer = uas;
            i.serverName = text(reply, "serverName");
            i.quotaServerName = text(reply, "quotaServerName");
            found = i.caldrixUserName;
        }
        return true;
    }, access);
    return found;
}

void updateUserLoginDetailsPlist(const QVariantMap& reply, const QString& account, const ScheduleOwner& owner) {
    const QString loginPath = tablePath(QStringLiteral("LoginDetailsFilePath"), {owner.home, account});
    const QString lastPath = tablePath(QStringLiteral("LastUserLoginDetailsFilePath"), {owner.home});
    const QString infoPath = tablePath(QStringLiteral("UserInfoPath"), {account});
    bool loginOk = false, lastOk = false, infoOk = false;
    QVariantMap login = cx::platform::readUserPlist(loginPath, owner.profile, &loginOk).toMap();
    QVariantMap last = cx::platform::readUserPlist(lastPath, owner.profile, &lastOk).toMap();
    QVariantMap info;
    if (!infoPath.isEmpty() && QFileInfo::exists(infoPath)) info = Plist::readDictionary(infoPath, &infoOk);

    const QString uas = accountAtServer(reply, account);
    put(last, "UserAtServer", uas);
    put(login, "UserAtServer", uas);
    QString q;
    if (reply.contains("zebwebsrvrip")) {
        q = text(reply, "zebwebsrvrip");
        put(login, "quotaServername", q);
        put(last, "quotaServername", q);
    } else {
        q = text(login, "quotaServername");
    }
    QString s;
    if (reply.contains("serverName")) {
        s = text(reply, "serverName");
        const QString web = text(reply, "zebwebsrvrip");
        for (QVariantMap* m : {&last, &login}) {
            put(*m, "webServerName", web);
            put(*m, "serverName", s);
            put(*m, s, text(reply, "zebsrvr"));
            put(*m, web, text(reply, "zebwebsrvr"));
            put(*m, "serverIP", text(reply, "serverIP"));
            put(*m, account, s);
            put(*m, "Plan", text(reply, "Plan"));
        }
        put(info, "zebsrvrip", text(reply, "serverIP"));
        put(info, "zebwebsrvrip", web);
        put(info, "zebsrvr", text(reply, "zebsrvr"));
        put(info, "zebwebsrvr", text(reply, "zebwebsrvr"));
        put(info, "datacenter", text(reply, "datacenter"));
        put(info, "Plan", text(reply, "Plan"));
    } else {
        s = text(login, "serverName");
    }
    const QString n = TvUtility::getServername1(text(reply, "quotaServerName"));
    if (!s.isEmpty() && !n.isEmpty()) {
        put(login, n, s);
        put(last, n, s);
    }
    QString k;
    if (!q.isEmpty() && !s.isEmpty()) {
        put(login, s, text(reply, "zebsrvr"));
        put(last, s, text(reply, "zebsrvr"));
        k = q;
    } else if (!s.isEmpty()) {
        k = text(login, s);
    } else {
        k = q;
    }
    const QString m = k.isEmpty() ? QString() : TvUtility::getServername1(k);
    if (!m.isEmpty()) {
        put(login, account, m);
        put(last, account, m);
    }
    // Missing plists are not created; the user's own ones are written as the user.
    if (loginOk) cx::platform::writeUserPlist(loginPath, owner.profile, login, 0644);
    if (lastOk) cx::platform::writeUserPlist(lastPath, owner.profile, last, 0644);
    if (infoOk) Plist::writeFile(infoPath, info, cx::platform::PlistFormat::Xml, 0644);
    const QString plan = text(reply, "Plan");
    const QString planPath = tablePath(QStringLiteral("PlanFilePath"), {account});
    if (!plan.isEmpty() && !planPath.isEmpty() && QFileInfo(QFileInfo(planPath).absolutePath()).isDir())
        cx::platform::writeFileAtomically(planPath, plan.toUtf8(), 0644);
}

void updateUserDataAndCurrentSchedularPlist(const QVariantMap& reply, const QString& account,
                                            const ScheduleOwner& owner) {
    TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(
        QStringLiteral("updating user details fetched from script call"), true);
    if (!updateCurrentSchedulerItemAfterLoginScriptCall(reply, account, owner).isEmpty())
        updateUserLoginDetailsPlist(reply, account, owner);
}

}  // namespace cx::scheduler
