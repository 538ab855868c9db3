#pragma once
// Business or personal account: the plan file ("PlanFilePath": "Business" or
// "Personal") and the business-flag file ("AccountTypeFilePath": "true") of an account.
#include <QString>

namespace cx::core {

struct AccountPlan {
    bool business = false;
    bool personal = false;
};

// From a plan text: "Business" or "Personal", else neither.
AccountPlan accountPlanFromText(const QString& plan);
// From the account's two files; neither when they are missing or the name is no safe one.
AccountPlan accountPlanOf(const QString& account);

}  // namespace cx::core
