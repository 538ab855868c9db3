#pragma once
// Who sits at the console, which programs run, how this machine names itself to
// the servers, and which system runs. No state is kept; every call asks again.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <sys/types.h>

namespace TvUtility {

// Console user ---------------------------------------------------------------

// The user at the console now; a null text when nobody is logged in.
QString currentConsoleUserName();
// The console user, or lastConsoleUserName() when there is none, the login
// screen holds the console ("loginwindow", or a system account such as the
// display manager's greeter), or the user has no home folder.
QString getConsoleUserName();
// The newest console login of the login history; "" when unknown.
QString lastConsoleUserName();
// YES when a process of `user` has an executable path containing `appName`,
// and also when the process table cannot be read.
bool isApplicationRunningForUseruser(const QString& appName, const QString& user);

// Processes ------------------------------------------------------------------

// The names of the running processes.
QStringList getBSDProcessList();
// {"pid", "name", "executable", "uid"} of a process; empty when it does not exist.
QVariantMap infoForPID(pid_t pid);
// SIGKILL; the result of kill(2). Ids below 1 are ignored (0).
int killProcess(pid_t pid);

// Machine identity -------------------------------------------------------------

// "machineId" of the root machine-info plist as stored, else the hardware
// serial; a null text when neither exists.
QString machineID();
// As machineID(), but a serial loses its "/" characters.
QString machineIDForRemoteMange();
// The hardware serial alone; "null" when there is none.
QString machineIDForNullCheck();
// The computer name with only letters and digits (local host name as fallback).
QString machineName();
// The computer name as set when it holds a letter or digit, else the host name.
QString currentMachineName();
// "/" + the account's multiple-machine folder name, else "/" + machineName().
QString mpcName();
QString mpcNameForAccountUser(const QString& accountUser);
// Where mpcName() learns the shared account record's user name (set by the
// account record's owner; none set: no account user).
void setAccountUserNameSource(std::function<QString()> source);
// IPv4 address of an up, non-loopback interface (loopback only when there is no
// other); "error" when none.
QString getIPAddress();
// "Caldrix Mac:<build number>".
QString getUserAgent();
// Short hardware report for error reports (cached in the "MachineDetails" file).
QString machineDetails();

// Operating system and hardware ---------------------------------------------------

QString MacOSVersion();             // "%d.%d"
QString MacOSVersionWithBugfix();   // "%d.%d.%d"
QString getMacOSVersion();          // "Mac OS X <version>", "" when unknown
bool isMojaveOrLaterOS();
bool isOSVersionGreaterThanminorVersion(int major, int minor);
QString getHardwareType();          // kernel machine field
QString systemArchitecture();

}  // namespace TvUtility
