#pragma once
// The argument dictionary of a restore's engines (keys of the utility's option
// vocabulary) and its copy for a run without SSL.
#include <QString>
#include <QVariantMap>

namespace cx::restore {

struct RestoreArgumentInputs {
    int operationType = 2;  // 2 online, 3 local
    int operationDetailedType = 2;
    int serverType = 0;
    QString utilityPathZeb, utilityPathDedupZeb;
    QString userName, loggedUserName, zebServerIP, encodedPwd, encodedPrivKey, deviceID, mpcName, port;
    bool isDefaultKeyAccount = false;
    bool isSSL = false;
    QString destinationForEngine;
    QString restoreDestinationPath;
    QString selectedNickNameForRestore;
    QString pathForOperationFolder;  // ends with "/"
    QString proxyArgument;           // "--proxy=" when none
};

QVariantMap setRestoreArguments(const RestoreArgumentInputs& in);
// The same set with SSL off and port 65368.
QVariantMap setArgumentsWhenSSlIsDisabled(RestoreArgumentInputs in);
// The restore location the engines write to (also the completion's "restoreLocation").
QString restoreLocationFor(const RestoreArgumentInputs& in);
// The computer's folder that location adds below the destination (servers 1-3; "" for 0).
QString restoreLocationName(const RestoreArgumentInputs& in);
// Why that location cannot be used ("" when it can): the added name is not one
// plain component, or the location fails the client-folder check for `profile`.
QString restoreLocationProblem(const RestoreArgumentInputs& in, const QString& profile);

}  // namespace cx::restore
