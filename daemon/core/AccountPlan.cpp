#include "daemon/core/AccountPlan.h"

#include <QFile>

#include "common/SafeNames.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::core {

namespace {

QString accountText(const QString& key, const QString& account) {
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key || !cx::isSafePathComponent(account)) return QString();
    QFile f(cx::PathRules::fillStandardized(tmpl, {account}));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.read(4096)).trimmed() : QString();
}

}  // namespace

AccountPlan accountPlanFromText(const QString& plan) {
    AccountPlan p;
    if (plan == QLatin1String("Business")) p.business = true;
    else if (plan == QLatin1String("Personal")) p.personal = true;
    return p;
}

AccountPlan accountPlanOf(const QString& account) {
    const QString plan = accountText(QStringLiteral("PlanFilePath"), account);
    AccountPlan p = accountPlanFromText(plan);
    if (accountText(QStringLiteral("AccountTypeFilePath"), account) == QLatin1String("true")) {
        p.business = true;
        p.personal = false;
    }
    return p;
}

}  // namespace cx::core
