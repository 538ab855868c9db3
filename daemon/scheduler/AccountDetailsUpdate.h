#pragma once
// After the account script's call from the scheduler: the reply's server names
// go into the account's schedule items and into the login-details, last-login
// and user-info plists (only those that exist), and its plan into the plan file.
#include <QString>
#include <QVariantMap>

#include "daemon/scheduler/SchedulerHost.h"

namespace cx::scheduler {

// "SKeyL" of the daemon preferences; NO when missing.
bool isUsingSSL();
// The account of the last item that matched, or "" (the archive is rewritten either way).
QString updateCurrentSchedulerItemAfterLoginScriptCall(const QVariantMap& reply, const QString& account,
                                                       const ScheduleOwner& owner);
void updateUserLoginDetailsPlist(const QVariantMap& reply, const QString& account, const ScheduleOwner& owner);
// Both, the plists only when an item of the account was found.
void updateUserDataAndCurrentSchedularPlist(const QVariantMap& reply, const QString& account,
                                            const ScheduleOwner& owner);

}  // namespace cx::scheduler
