// The completion decision: status word and code, reason, counts and notes.
#include <gtest/gtest.h>

#include "daemon/oplogs/CompletionStatus.h"
#include "daemon/oplogs/LogText.h"

using namespace cx::oplogs;

namespace {

const Translate kEnglish = [](const QString& e) { return e; };

CompletionInputs backup(quint64 considered, quint64 transferred, quint64 failed) {
    CompletionInputs in;
    in.detailName = "Online backup";
    in.typeName = "Backup";
    in.verb = "backed up";
    in.locationKind = "account";
    in.stats.fileCountConsideredForEngine = considered;
    in.stats.fileCountSuccessForEngine = transferred;
    in.stats.fileCountFailureForEngine = failed;
    return in;
}

TEST(CompletionStatus, StatusTable) {
    struct Case {
        const char* name;
        CompletionInputs in;
        QString status;
        long code;
        QString finalText;  // checked when not null
    };
    QList<Case> cases;
    cases.append({"5 % failed is mostly success", backup(200, 190, 10), "Success*", 0, ""});
    cases.append({"11 failed of 201 is a failure", backup(200, 190, 11), "Failure", 1, ""});
    // 45 + 3 is not above 100: the total is the 50 considered, 6 % > 5 %.
    cases.append({"small totals count the files considered", backup(50, 45, 3), "Failure", 1, ""});
    {
        CompletionInputs in = backup(50, 48, 2);  // 4 % of 50, but every failure is a permission denial
        in.stats.permissionDeniedCount = 2;
        cases.append({"permission-denied-only failures", in, "Failure", 1, ""});
    }
    {
        CompletionInputs in = backup(200, 191, 9);
        in.completionCode = 3;
        in.cancellationType = 8;
        cases.append({"device deleted stops as failure", in, "Failure", 1,
                      "Unable to perform the Online backup.\nReason: Device deleted or removed from account"});
    }
    {
        CompletionInputs in = backup(20, 3, 0);
        in.completionCode = 3;
        cases.append({"stopped by the user", in, "Canceled", 2, "Backup operation stopped by the user."});
    }
    cases.append({"nothing considered", backup(0, 0, 0), "Failure", 1,
                  "Unable to continue the backup operation.\nReason: There are no files to backup."});
    {
        CompletionInputs in = backup(0, 0, 0);
        in.extraData = {{"EDExcludeDuringEnumeration", true}, {"EDExcludedFileCount", 4}};
        cases.append({"everything excluded", in, "", 5, QString()});
    }
    {
        CompletionInputs in = backup(0, 0, 0);
        in.completionCode = 5;
        cases.append({"skipped job", in, "Skipped", 6, "Online backup operation skipped."});
    }
    {
        CompletionInputs in = backup(10, 9, 1);
        in.operationType = 2;
        in.detailName = "Online restore";
        in.typeName = "Restore";
        cases.append({"one failed restore", in, "Failure", 1, ""});
    }
    cases.append({"all transferred", backup(3, 3, 0), "Success", 0, ""});
    {
        CompletionInputs in = backup(3, 2, 0);
        in.extraData = {{"EDCloudOnlineFiles", true}};
        cases.append({"cloud-only files left out", in, "Success*", 0, ""});
    }
    {
        CompletionInputs in = backup(3, 3, 0);
        in.currentState = 3;
        cases.append({"terminated", in, "Failure", 1, ""});
    }
    {
        CompletionInputs in = backup(200, 180, 0);
        in.stats.fileCountFailureForEngine = 0;
        in.stats.didFailureCountMismatchOccur = true;
        cases.append({"failure-count mismatch", in, "Failure", 1, ""});
    }
    for (const Case& c : cases) {
        const CompletionOutcome out = decideCompletion(c.in, kEnglish);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.statusCode, c.code) << c.name;
        if (!c.finalText.isNull()) EXPECT_EQ(out.finalStatusStr, c.finalText) << c.name;
    }
}

TEST(CompletionStatus, ThresholdTraceNamesTheTotalAndUserThresholdsApply) {
    CompletionOutcome out = decideCompletion(backup(50, 45, 3), kEnglish);
    EXPECT_TRUE(out.trace.join('\n').contains("Total count 50")) << out.trace.join('\n').toStdString();
    CompletionInputs in = backup(50, 45, 3);
    in.failureThreshold = 10;  // the user accepts 10 %
    EXPECT_EQ(decideCompletion(in, kEnglish).status, "Success*");
    // No total at all: never acceptable.
    EXPECT_EQ(decideCompletion(backup(0, 0, 2), kEnglish).status, "Failure");
}

TEST(CompletionStatus, CountLinesNotesAndErrorText) {
    CompletionInputs in = backup(200, 1, 10);
    in.stats.fileCountSyncForEngine = 4;
    in.stats.totalBackedUpFileSizeForEngine = 1500;
    in.hasError = true;
    in.errorDescription = "Some error";
    const CompletionOutcome out = decideCompletion(in, kEnglish);
    EXPECT_TRUE(out.fileCountInfoStr.startsWith("\nFiles considered for backup: 200\nFiles already present* in your account: 4\n"
                                                "Files backed up now: 1 file ("))
        << out.fileCountInfoStr.toStdString();
    EXPECT_TRUE(out.fileCountInfoStr.endsWith("\nFiles failed to backup: 10"));
    EXPECT_TRUE(out.opExtraData.contains("* If files are in Trash"));
    EXPECT_EQ(out.errorStr, "Some error");
    EXPECT_EQ(out.fileCountInfoEnglish, out.fileCountInfoStr);

    CompletionInputs two = backup(2, 2, 0);
    EXPECT_TRUE(decideCompletion(two, kEnglish).fileCountInfoStr.contains("Files backed up now: 2 files ("));
    // Ejected disk: the files not handled become failures.
    CompletionInputs ejected = backup(10, 4, 0);
    ejected.operationType = 1;
    ejected.hasError = true;
    ejected.errorDescription = "Local backup failed as the target disk was ejected. Load the disk to continue with backup.";
    EXPECT_EQ(decideCompletion(ejected, kEnglish).failedCount, 6u);
    // A translation reaches the formats.
    const Translate upper = [](const QString& e) { return e == "\nFiles considered for %@: %llu" ? QString("\nZ %@ %llu") : e; };
    EXPECT_TRUE(decideCompletion(backup(5, 5, 0), upper).fileCountInfoStr.startsWith("\nZ backup 5"));
    EXPECT_TRUE(decideCompletion(backup(5, 5, 0), upper).fileCountInfoEnglish.startsWith("\nFiles considered for backup: 5"));
}

TEST(CompletionStatus, CancelReasonsAndFormats) {
    CompletionInputs in;
    in.cutOffTime = "10:00 PM";
    const std::pair<int, QString> table[] = {{0, "by the user"},
                                             {1, "due to scheduled backup cut-off time (10:00 PM)"},
                                             {2, "due to low battery"},
                                             {6, "by the user"},
                                             {8, "Device deleted or removed from account"},
                                             {10, "as the desktop application was uninstalled"},
                                             {7, ""}};
    for (const auto& [type, reason] : table) {
        in.cancellationType = type;
        EXPECT_EQ(reasonForCancel(in, kEnglish), reason) << type;
    }
    in.cancellationType = 6;
    in.startType = 2;
    EXPECT_EQ(reasonForCancel(in, kEnglish), "as interactive/scheduled backup is initiated");
    EXPECT_EQ(fmt("%@ and %llu, %d%% %x %@", {"a", "2", "3"}), "a and 2, 3%% %x %@");
}

}  // namespace
