#include "daemon/core/AccountPlan.h"
#include "daemon/core/CaldrixDaemonController.h"

namespace {
int code(const cx::core::AccountPlan& p) { return p.business ? 1 : p.personal ? 2 : 0; }
}  // namespace

void CaldrixDaemonController::setIsBusinessUser(const QString& plan) {
    mAccountPlan = code(cx::core::accountPlanFromText(plan));
}

void CaldrixDaemonController::isBusinessUser(const QString& account) {
    mAccountPlan = code(cx::core::accountPlanOf(account));
}
