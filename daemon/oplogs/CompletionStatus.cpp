#include "daemon/oplogs/CompletionStatus.h"

#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/LogText.h"

namespace cx::oplogs {

namespace {

const QString kPermissionText = QStringLiteral(
    "Some files/folders were not backed up as permission was denied or the backup set contains files restricted by the OS.");

bool present(const QVariantMap& m, const char* key) {
    const QVariant v = m.value(QLatin1String(key));
    return v.isValid() && !v.isNull();
}
qint64 number(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toLongLong(); }

bool isBackup(int type) { return type == 0 || type == 1; }
bool isRestore(int type) { return type == 2 || type == 3; }

struct Decider {
    const CompletionInputs& in;
    const Translate& tr;
    CompletionOutcome out;
    quint64 failed = 0;

    void trace(const QString& line) { out.trace << line; }

    void store(long code, const QString& status, QString text) {
        out.statusCode = code;
        out.status = status;
        const bool noFiles = status == u"Failure" && !in.hasError && in.stats.fileCountConsideredForEngine == 0 &&
                             isBackup(in.operationType);
        if (noFiles) {
            if (text.contains(tr(QStringLiteral("Full Disk Access"))))
                text += tr(QStringLiteral("\nThere are no files to backup."));
            else
                text += tr(QStringLiteral("Unable to continue the backup operation.\nReason: There are no files to backup."));
            if (shouldShowEmptyStatus(in.extraData)) {
                out.status = QString();
                out.statusCode = 5;
            }
            trace(fmt(QStringLiteral("Should Show Empty Status:%hhd ExtraData: %@ "),
                      {QString::number(out.statusCode == 5 ? 1 : 0), QString()}));
        } else if (status != u"Canceled" && in.currentState != 3 && present(in.extraData, "EDMissingBackupsetContent") &&
                   in.startType != 2) {
            text += tr(QStringLiteral("\nOne or more folder(s) in the backup set are missing."));
        }
        out.finalStatusStr = text;
    }

    QString osPermissionFailure() {
        return fmt(tr(QStringLiteral("%@ operation failed. %@")), {tr(in.detailName), tr(kPermissionText)});
    }

    void decide() {
        const int c = in.completionCode;
        const QVariantMap& x = in.extraData;
        if (c == 3) {
            const QString reason = reasonForCancel(in, tr);
            if (in.cancellationType == 8)
                store(1, QStringLiteral("Failure"),
                      fmt(tr(QStringLiteral("Unable to perform the %@.\nReason: %@")), {tr(in.detailName), reason}));
            else
                store(2, QStringLiteral("Canceled"), fmt(tr(QStringLiteral("Backup operation stopped %@.")), {reason}));
            return;
        }
        if (in.currentState == 3) {
            store(1, QStringLiteral("Failure"), QString());
            return;
        }
        if (present(x, "EDMissingBackupsetContent") && in.startType != 2 && in.notifySpecialFailureState) {
            QString text = tr(QStringLiteral("Reason(s): \nOne or more folder(s) in the backup set are missing."));
            if (number(x, "EDPermissionDeniedBackupsetFolders") != 0) {
                // Linux has no older-system branch: the permission road always applies.
                if (present(x, "EFDA_ACCESS_NOT_EXISTS"))
                    text += fmt(tr(QStringLiteral(
                                    "\nMissing permission for one or more files / folders in the backup set content. To "
                                    "enable access, add %@ and %@ under Full Disk Access in Security and Privacy pane "
                                    "from System Preferences.")),
                                {in.applicationExecName, in.daemonExecName});
                else
                    text += fmt(QStringLiteral("\n%@\n\n"), {tr(kPermissionText)});
                trace(tr(QStringLiteral("Setting Status as failure as missing permission for backupset folders")));
            }
            store(1, QStringLiteral("Failure"), text + u' ');
            trace(tr(QStringLiteral("Setting Status as failure as backupset content is missing")));
            return;
        }
        if (!present(x, "EDPermissionDeniedBackupsetFolders")) {
            if (!in.shouldIgnoreFilePermission && present(x, "EDOSPermissionDeniedBackupsetFolders")) {
                store(1, QStringLiteral("Failure"), osPermissionFailure());
                return;
            }
            const CaldrixCoreOperationStatsModel& s = in.stats;
            if (s.fileCountFailureForEngine == 0 || in.failureType == 2) {
                if (c == 5)
                    store(6, QStringLiteral("Skipped"), fmt(tr(QStringLiteral("%@ operation skipped.")), {tr(in.detailName)}));
                else if (c == 0 && s.fileCountConsideredForEngine > 0 && !s.didFailureCountMismatchOccur)
                    store(0,
                          present(x, "EDUpdateRetainFiles") || present(x, "EDCloudOnlineFiles") ? QStringLiteral("Success*")
                                                                                                : QStringLiteral("Success"),
                          QString());
                else
                    store(1, QStringLiteral("Failure"), QString());
                return;
            }
            if (isRestore(in.operationType)) {
                store(1, QStringLiteral("Failure"), QString());
                return;
            }
            thresholds();
            return;
        }
        // Permission missing on backup-set folders.
        if (present(x, "EFDA_ACCESS_NOT_EXISTS"))
            store(1, QStringLiteral("Failure"),
                  fmt(tr(QStringLiteral("%@ operation failed. Reason: Missing permission for one or more files / folders "
                                        "in the backup set content. To enable access, add %@ and %@ under Full Disk "
                                        "Access. To know more visit %@.")),
                      {tr(in.detailName), in.applicationExecName, in.daemonExecName, in.helpPageAddress}));
        else
            store(1, QStringLiteral("Failure"), osPermissionFailure());
        trace(QStringLiteral("Setting Status as failure as missing permission for backupset folders"));
    }

    void thresholds() {
        const CaldrixCoreOperationStatsModel& s = in.stats;
        const quint64 failedFiles = s.fileCountFailureForEngine;
        const quint64 sum = s.fileCountSuccessForEngine + failedFiles;
        const quint64 total = sum > 100 ? sum : s.fileCountConsideredForEngine;
        trace(fmt(QStringLiteral("Operation Failed With failurenotification percentage %d failed files count %llu | "
                                 "\"no such file directory\" filefailurenotification percentage %d failed files count "
                                 "with specific error %llu | Total count %d"),
                  {QString::number(in.failureThreshold), QString::number(failedFiles), QString::number(in.specialThreshold),
                   QString::number(s.fileCountSpecialErrorForEngine), QString::number(total)}));
        // A total of 0 gives an infinite percentage: never acceptable.
        const double failPct = total ? double(failedFiles) * 100.0 / double(total) : INFINITY;
        const double specialPct = total ? double(s.fileCountSpecialErrorForEngine) * 100.0 / double(total)
                                        : (s.fileCountSpecialErrorForEngine ? INFINITY : 0.0);
        const bool normal = failPct > 0 && failPct <= in.failureThreshold;
        if (normal) trace(QStringLiteral("Considering intial success* for normal failure percentage"));
        bool special = specialPct == 0;
        if (!special) {
            special = specialPct <= in.specialThreshold;
            trace(special ? QStringLiteral("Considering intial success* \"filepath not found no such file directory\" error")
                          : QStringLiteral("Not Considering intial success* for \"filepath not found no such file "
                                           "directory\" error due to specialErrorpercentage %1")
                                .arg(specialPct, 0, 'f', 6));
        } else if (normal) {
            trace(QStringLiteral("Considering Overall success* for normal failure percentage as no file with \"filepath "
                                 "not found no such file directory\" error"));
        }
        const bool acceptable = normal && special;
        trace(acceptable ? QStringLiteral("Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = YES "
                                          "&&shouldConsiderSuccessStarForSpecialFailure = YES")
              : specialPct == 0 ? QStringLiteral("Not Considering Overall success* as specialErrorpercentage = 0 and "
                                                 "shouldConsiderSuccessStarForNormalFailure = NO")
                                : QStringLiteral("Not Considering Overall success* as shouldConsiderSuccessStarForNormalFailure "
                                                 "= NO shouldConsiderSuccessStarForSpecialFailure = NO"));
        if (acceptable && !s.didFailureCountMismatchOccur && failedFiles != s.permissionDeniedCount)
            store(0, QStringLiteral("Success*"), QString());
        else
            store(1, QStringLiteral("Failure"), QString());
    }

    // The count lines in the given language (tr or identity).
    QString countLines(const Translate& t, bool trashStar) const {
        const CaldrixCoreOperationStatsModel& s = in.stats;
        QString lines;
        lines += fmt(t(QStringLiteral("\nFiles considered for %@: %llu")),
                     {t(in.typeName).toLower(), QString::number(s.fileCountConsideredForEngine)});
        lines += fmt(t(QStringLiteral("\nFiles already present in your %@: %llu")),
                     {t(in.locationKind), QString::number(s.fileCountSyncForEngine)});
        const QString now = s.fileCountSuccessForEngine < 2 ? QStringLiteral("\nFiles %@ now: %llu file (%@)")
                                                            : QStringLiteral("\nFiles %@ now: %llu files (%@)");
        lines += fmt(t(now), {t(in.verb).toLower(), QString::number(s.fileCountSuccessForEngine),
                              TvUtility::formatedFileSizeAsString(QVariant::fromValue(s.totalBackedUpFileSizeForEngine))});
        if (failed > 0)
            lines += fmt(t(isBackup(in.operationType) ? QStringLiteral("\nFiles failed to backup: %lld")
                                                      : QStringLiteral("\nFiles failed to restore: %lld")),
                         {QString::number(failed)});
        if (trashStar)
            lines.replace(t(QStringLiteral("Files already present")), t(QStringLiteral("Files already present*")));
        return lines;
    }

    void counts() {
        const CaldrixCoreOperationStatsModel& s = in.stats;
        failed = s.fileCountFailureForEngine;
        const QString d = in.errorDescription;
        for (const char* ejected : {"Restore failed as the target disk was ejected. Load the disk to continue with restore.",
                                    "Reason: Device is not connected.",
                                    "Express backup failed as the target disk was ejected. Load the disk to continue with backup.",
                                    "Local backup failed as the target disk was ejected. Load the disk to continue with backup."}) {
            if (!in.hasError || !d.contains(tr(QString::fromLatin1(ejected)))) continue;
            trace(QStringLiteral("FileCountConsideredForEngine:%1 fileCountConsideredForEngine:%2 %3")
                      .arg(s.fileCountConsideredForEngine)
                      .arg(s.fileCountSuccessForEngine)
                      .arg(s.fileCountSyncForEngine));
            const qint64 left = qint64(s.fileCountConsideredForEngine) - qint64(s.fileCountSuccessForEngine) -
                                qint64(s.fileCountSyncForEngine);
            if (left > 0) failed = quint64(left);
            break;
        }
        out.failedCount = failed;
        const bool trashStar = in.operationType == 0 && in.serverType == 0 && s.fileCountSyncForEngine > 0;
        out.fileCountInfoStr = countLines(tr, trashStar);
        out.fileCountInfoEnglish = countLines([](const QString& e) { return e; }, trashStar);

        const QVariantMap& x = in.extraData;
        QString notes;
        if (s.didFailureCountMismatchOccur)
            notes += tr(isRestore(in.operationType)
                            ? QStringLiteral("Some files / folders could not be restored due to an unexpected error.\n\n")
                            : QStringLiteral("Some files / folders could not be backed up due to an unexpected error.\n\n"));
        if (present(x, "EDPermissionDeniedBackupsetFiles") && !present(x, "EDPermissionDeniedBackupsetFolders") &&
            isBackup(in.operationType)) {
            if (present(x, "EFDA_ACCESS_NOT_EXISTS"))
                notes += fmt(tr(QStringLiteral("Some files / folders could not be backed up due to missing permissions. To "
                                               "enable access, add %@ and %@ under Full Disk Access. To know more visit "
                                               "%@.\n\n")),
                             {in.applicationExecName, in.daemonExecName, in.helpPageAddress});
            else
                notes += fmt(QStringLiteral("%@\n\n"), {tr(kPermissionText)});
        }
        if (present(x, "EDExcludeDuringEnumeration") &&
            (number(x, "EDExcludedFileCount") != 0 || number(x, "EDExcludedFolderCount") != 0) && isBackup(in.operationType))
            notes += fmt(tr(QStringLiteral("Some of the files/folders selected for backup may have been excluded from the "
                                           "operation. To view excluded files/folders go to the \"Exclude files/folders "
                                           "from backup\" section of the Settings tab in the %@ application")),
                         {in.applicationName});
        QString cloud;
        if (present(x, "EDUpdateiCloudFiles"))
            cloud = tr(QStringLiteral("Some of the files and folders you have chosen may be iCloud files and these files "
                                      "cannot be backed up. To back up these files, you must download them from iCloud and "
                                      "make them available offline."));
        else if (present(x, "EDUpdateRetainFiles") || present(x, "EDCloudOnlineFiles"))
            cloud = tr(QStringLiteral("Some of the files and folders you have chosen cannot be read or may be used by or "
                                      "stored in cloud storage applications. To backup files stored or in use by cloud "
                                      "storage applications, you must make them available offline or stop the "
                                      "applications using these files and try to backup again."));
        if (!cloud.isEmpty()) {
            if (!notes.isEmpty() && !notes.endsWith(QLatin1String("\n\n"))) notes += QLatin1String("\n\n");
            notes += cloud;
        }
        if (in.rtoEnabled) {
            QStringList phrases;
            if (present(x, "EDRTOExcludedPathNotExists"))
                phrases << tr(QStringLiteral("if the drive or path selected for restore does not exist"));
            if (present(x, "EDRTOExcludedSystemFiles"))
                phrases << tr(QStringLiteral("if the restore location includes system paths"));
            if (present(x, "EDRTOExcludedCloudFiles"))
                phrases << tr(QStringLiteral("if the restore location is a third-party cloud folder"));
            if (!phrases.isEmpty())
                notes += fmt(tr(QStringLiteral("\n\nNOTE:  Files / folders may not be considered for %@ ")),
                             {tr(in.typeName).toLower()}) +
                         phrases.join(tr(QStringLiteral(", or "))) + QLatin1Char('.');
            if (present(x, "EDRTOSkippedAlreadyPathExists"))
                notes += tr(QStringLiteral("\nNOTE:  Some of the files selected for restore is skipped as already "
                                           "file/directory exists.\n"));
            if (present(x, "EDRTOSkippedAlreadyLatestExists"))
                notes += tr(QStringLiteral("\nNOTE:  Some of the files selected for restore is skipped as already latest "
                                           "version of file exists.\n"));
        }
        if (present(x, "EDEjectedDriveDuringEnumeration"))
            notes += fmt(tr(QStringLiteral("\n\nNOTE:  Files / folders may not be considered for %@ if the selected "
                                           "drives are disconnected.")),
                         {tr(in.typeName).toLower()});
        if (trashStar)
            notes += tr(QStringLiteral("\n\n* If files are in Trash, they may be restored directly to the account if the "
                                       "files match your backup set items during backup. These files will be included in "
                                       "the 'Files already present' count."));
        if (out.status == u"Success*")
            notes += tr(QStringLiteral("\n\nNOTE: Success* denotes 'mostly success' or 'majority of files are successfully "
                                       "backed up'."));
        out.opExtraData = notes;

        if (in.hasError && !in.errorDescription.isEmpty()) {
            trace(QStringLiteral("error string %1").arg(in.errorDescription));
            QString e;
            if (in.currentState == 3) e = fmt(tr(QStringLiteral("Unable to perform the %@.\n")), {tr(in.detailName)});
            e += in.failureType == 5 && !in.abortDescription.isEmpty() ? in.abortDescription : in.errorDescription;
            out.errorStr = e;
        } else {
            out.errorStr.clear();
        }
    }
};

}  // namespace

QString reasonForCancel(const CompletionInputs& in, const Translate& tr) {
    switch (in.cancellationType) {
    case 0: return tr(QStringLiteral("by the user"));
    case 1: return fmt(tr(QStringLiteral("due to scheduled backup cut-off time (%@)")), {in.cutOffTime});
    case 2: return tr(QStringLiteral("due to low battery"));
    case 3: return tr(QStringLiteral("since user clicked on Verify Now button"));
    case 4: return tr(QStringLiteral("since exclude settings are modified"));
    case 5: return tr(QStringLiteral("since backup set is changed during on going backup"));
    case 6:
        return in.startType == 2 ? tr(QStringLiteral("as interactive/scheduled backup is initiated"))
                                 : tr(QStringLiteral("by the user"));
    case 8: return tr(QStringLiteral("Device deleted or removed from account"));
    case 9: return tr(QStringLiteral("as user modified CPU optimization settings"));
    case 10: return tr(QStringLiteral("as the desktop application was uninstalled"));
    default: return QString();
    }
}

bool shouldShowEmptyStatus(const QVariantMap& x) {
    if (x.isEmpty()) return false;
    if (present(x, "EDPermissionDeniedBackupsetFiles") || present(x, "EDPermissionDeniedBackupsetFolders") ||
        present(x, "EDOSPermissionDeniedBackupsetFolders"))
        return true;
    if (!present(x, "EDEjectedDriveDuringEnumeration") &&
        ((present(x, "EDExcludeDuringEnumeration") && number(x, "EDExcludedFileCount") != 0) ||
         number(x, "EDExcludedFolderCount") != 0))
        return true;
    return present(x, "EDUpdateRetainFiles") || present(x, "EDCloudOnlineFiles") || present(x, "EDUpdateiCloudFiles");
}

CompletionOutcome decideCompletion(const CompletionInputs& in, const Translate& tr) {
    Decider d{in, tr, {}};
    d.decide();
    d.counts();
    return d.out;
}

}  // namespace cx::oplogs
