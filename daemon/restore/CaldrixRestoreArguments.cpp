#include "daemon/restore/CaldrixRestoreArguments.h"

#include <QDir>
#include <QFileInfo>

#include "common/SafeNames.h"
#include "daemon/operations/CaldrixCoreOperationArguments.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using cx::operations::keyForTemplate;

namespace cx::restore {

QString restoreLocationName(const RestoreArgumentInputs& in) {
    if (in.serverType == 0) return {};
    if (in.serverType == 3) return in.mpcName.isEmpty() ? in.userName : in.mpcName;
    return in.selectedNickNameForRestore.isEmpty() ? in.mpcName : in.selectedNickNameForRestore;
}

QString restoreLocationFor(const RestoreArgumentInputs& in) {
    if (in.serverType == 0) return in.restoreDestinationPath;
    return QStringLiteral("%1/%2/").arg(in.restoreDestinationPath, restoreLocationName(in));
}

QString restoreLocationProblem(const RestoreArgumentInputs& in, const QString& profile) {
    if (in.serverType == 0) return {};
    // The names come from the request: each one plain component, nothing that
    // climbs out of or splits the checked location.
    for (const QString& name : {in.selectedNickNameForRestore, in.mpcName, restoreLocationName(in)}) {
        if (name.isEmpty()) continue;
        bool control = false;
        QString shown = name;
        for (QChar& c : shown)
            if (c.category() == QChar::Other_Control) {
                control = true;
                c = u'?';
            }
        if (!cx::isSafePathComponent(name) || control)
            return QStringLiteral("the computer name \"%1\" cannot name a folder").arg(shown);
    }
    if (in.restoreDestinationPath.isEmpty()) return {};
    cx::operations::ClientFolderCheck check;
    if (!cx::operations::checkClientFolder(restoreLocationFor(in), profile, &check)) return check.why;
    return {};
}

QVariantMap setRestoreArguments(const RestoreArgumentInputs& in) {
    QVariantMap d;
    auto put = [&](const char* templ, const QString& value) { d.insert(keyForTemplate(templ), value); };
    auto fixed = [&](const char* templ) { put(templ, QString::fromLatin1(templ)); };
    const bool rsync = in.serverType == 3;
    const bool local = in.operationType == 3;
    put("cluPath", in.serverType != 0 ? in.utilityPathDedupZeb : in.utilityPathZeb);
    if (rsync) {
        fixed("--progress");
        fixed("-v");
        fixed("-t");
        fixed("--compress");
        fixed("--block-size=30720");
    } else {
        fixed("--relative");
        fixed("--add-progress");
        fixed("--encode");
        put("--pvt-key=%@", QStringLiteral("--pvt-key=") + in.encodedPrivKey);
        QString folder = in.pathForOperationFolder;
        while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
        put("--temp=%@", QStringLiteral("--temp=") + QFileInfo(folder).absolutePath());
    }
    fixed("--xml-output");
    if (in.proxyArgument != u"--proxy=" && !in.proxyArgument.isEmpty()) put("proxy", in.proxyArgument);
    if (local) {
        fixed("--no-versions");
        put("--def-local=%d", QStringLiteral("--def-local=%1").arg(in.isDefaultKeyAccount ? 1 : 0));
        fixed("--enc-opt");
        fixed("--portable");
        fixed("--mask-name");
        put("--portable-dest=%@/", QStringLiteral("--portable-dest=%1/").arg(in.destinationForEngine));
    } else {
        put("--chk-cancel=%@", QStringLiteral("--chk-cancel=%1intCancel").arg(in.pathForOperationFolder));
    }
    if (in.serverType != 0) {
        put("--device-id=%@", QStringLiteral("--device-id=") + in.deviceID);
        if (!local) fixed("--type");
    }
    QString userAtServer = rsync ? QStringLiteral("%1@%2::tarvex").arg(in.loggedUserName.toLower(), in.zebServerIP)
                                 : QStringLiteral("%1@%2::home").arg(in.userName.toLower(), in.zebServerIP);
    if (!in.destinationForEngine.isEmpty()) userAtServer += in.destinationForEngine;
    put("userAtServer", userAtServer);
    put("restoreLocation", restoreLocationFor(in));
    if (!rsync) put("--password-file=%@", QStringLiteral("--password-file=") + in.encodedPwd);
    put("--port=", rsync ? QStringLiteral("--port=%1").arg(in.isSSL ? "43720" : "65368") : in.port);
    return d;
}

QVariantMap setArgumentsWhenSSlIsDisabled(RestoreArgumentInputs in) {
    in.isSSL = false;
    QVariantMap d = setRestoreArguments(in);
    d.insert(keyForTemplate("--port="), QStringLiteral("--port=65368"));
    return d;
}

}  // namespace cx::restore
