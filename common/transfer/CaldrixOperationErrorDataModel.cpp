#include "common/transfer/CaldrixOperationErrorDataModel.h"

#include <QStringList>
#include <mutex>

#include "common/platform/Clock.h"

namespace {

std::mutex gLookupMutex;
CaldrixOperationErrorDataModel::LanguageLookup gLookup;

bool has(const QString& text, QLatin1StringView needle) { return text.contains(needle, Qt::CaseInsensitive); }

bool hasAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (has(text, QLatin1StringView(n))) return true;
    return false;
}

// Session-log time of the error lines, upper-cased as the session logs show it.
QString sessionLogTime() {
    return cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")).toUpper();
}

struct CriticalRow {
    std::initializer_list<const char*> texts;
    int64_t code;
    const char* reason;
};

// The daemon has no thin-client mode, so the re-login variants of rows 2 and 6 never apply.
const CriticalRow kCritical[] = {
    {{"account has been cancelled"}, 1001, "Reason: Account has been cancelled."},
    {{"Invalid device id", "failed to get the device information"}, 1007,
     "Reason: Failed to get the device information."},
    {{"account has been expired"}, 1001, "Reason: Account has been expired."},
    {{"password mismatch"}, 1005, "Reason: Username or password mismatch."},
    {{"encryption verification failed"}, 1008, "Reason: Encryption verification failed."},
    {{"Unable to proceed as device is deleted/removed",
      "Unable to perform the restore operation.\nReason: Device is deleted/removed."},
     1014, nullptr},
    {{"some files could not be transferred due to quota over limit", "skipped-over limit"}, 1009,
     "Reason: Quota exceeded. For further backups, upgrade your account."},
    {{"account is under maintenance"}, 1004, "Reason: Account is under maintenance."},
    {{"account has been blocked"}, 1006, "Reason: Account has been blocked."},
    {{"user information not found"}, 1013, "Reason: User information not found."},
    {{"unauthorized user"}, 1011, "Reason: Unauthorized user."},
    {{"protocol version mismatch"}, 1003, "Reason: Protocol version mismatch."},
    {{"device is not connected"}, 1015, "Reason: Device is not connected."},
    {{"No space left on device", "not enough free space on device"}, 1010, nullptr},
    {{"error in file write for"}, 1016, nullptr},
};

const CriticalRow* criticalRow(const QString& error) {
    for (const CriticalRow& r : kCritical)
        if (hasAny(error, r.texts)) return &r;
    return nullptr;
}

}  // namespace

void CaldrixOperationErrorDataModel::setLanguageLookup(LanguageLookup lookup) {
    std::lock_guard lock(gLookupMutex);
    gLookup = std::move(lookup);
}

QString CaldrixOperationErrorDataModel::localized(const QString& text) {
    LanguageLookup f;
    {
        std::lock_guard lock(gLookupMutex);
        f = gLookup;
    }
    return f ? f(text) : text;
}

QString CaldrixOperationErrorDataModel::getZebOutFileNameWithoutBrackets(const QString& error) {
    qsizetype a = error.indexOf(u'[');
    qsizetype b = error.lastIndexOf(u']');
    QString part;
    if (a >= 0 && b > a) {
        part = error.mid(a, b - a + 1);
    } else {
        a = error.indexOf(u'"');
        b = error.lastIndexOf(u'"');
        if (a >= 0 && b > a) part = error.mid(a, b - a + 1);
    }
    part.remove(u'[');
    part.remove(u']');
    return part;
}

bool CaldrixOperationErrorDataModel::isCriticalError(const QString& error) { return criticalRow(error) != nullptr; }

void CaldrixOperationErrorDataModel::erroCodeAndDescriptionForCriticalError(const QString& error) {
    const CriticalRow* r = criticalRow(error);
    if (!r) return;
    errorCode_ = r->code;
    switch (r->code) {
    case 1014:
        errorDescription_ = localized(QStringLiteral("Reason: %1.")).arg(localized(QStringLiteral("Device deleted or removed from account")));
        break;
    case 1010: {
        errorFileName_ = getZebOutFileNameWithoutBrackets(error);
        errorDescription_ = QStringLiteral("Error Info: [%1] [%2] %3")
                                .arg(sessionLogTime(), errorFileName_,
                                     localized(QStringLiteral("Reason: Not enough free space on device.")));
        break;
    }
    case 1016: {
        errorFileName_ = getZebOutFileNameWithoutBrackets(error);
        errorDescription_ = localized(QStringLiteral("Error Info: [%1] [%2] %3")
                                          .arg(sessionLogTime(), errorFileName_,
                                               QStringLiteral("Reason: Error Occurred while writing the file.")));
        break;
    }
    default:
        errorDescription_ = localized(QString::fromLatin1(r->reason));
    }
}

QString CaldrixOperationErrorDataModel::updateVerificationFailed(const QString& error) {
    static const QString phrase = QStringLiteral("failed verification -- update retained (will try again)");
    return error.contains(phrase, Qt::CaseSensitive) ? phrase : QString();
}

void CaldrixOperationErrorDataModel::errorDescriptionForKnownErrors(const QString& error) {
    struct Row {
        std::initializer_list<const char*> texts;
        const char* reason;
        int64_t code;  // 0: unchanged
    };
    static const Row rows[] = {
        {{"Path not Found"}, "Reason: Path not Found", 3002},
        {{"No such file or directory"}, "Reason : File / Folder does not exist", 3001},
        {{"file name too long"}, "Reason: File path too long", 0},
        {{"device or resource busy", "mount device busy"}, "Reason: Read error, file possibly open for access", 0},
        {{"error in file write"}, "Reason: error in file write", 0},
        {{"some files could not be transferred"}, "Reason: some files could not be transferred", 0},
        {{"device is not connected"}, "Reason: Device is not connected", 0},
        {{"failed verification"}, nullptr, 0},
        {{"syntax or usage error"}, "Reason : Command compatibility issue with syntax error.", 0},
        {{"Permission denied"}, "Reason: permission denied", 0},
        {{"operation not permitted"}, "Reason: Missing permission", 0},
    };
    for (const Row& r : rows) {
        if (!hasAny(error, r.texts)) continue;
        if (!r.reason) {
            // The reason is stored as is; only a retained update is a counted failure.
            errorDescription_ = QStringLiteral("Reason: %1").arg(
                QStringLiteral("File is being used by another process or file cannot be read"));
            if (!updateVerificationFailed(error).isNull()) {
                errorCode_ = 1012;
                failureType_ = EFailureFailure;
            }
            return;
        }
        errorDescription_ = localized(QString::fromLatin1(r.reason));
        if (r.code) errorCode_ = r.code;
        return;
    }
}

void CaldrixOperationErrorDataModel::errorDescriptionForNetworkErros(const QString& error) {
    struct Row {
        const char* text;
        const char* reason;
        bool asIs;
    };
    static const Row rows[] = {
        {"cxzeb: getaddrinfo", "Reason: nodename nor servname provided, or not known", false},
        {"Network is unreachable", "Reason: Network is unreachable", false},
        {"Network is down", "Reason: Network is down", false},
        {"Operation timed out", "Reason: Operation timed out", false},
        {"connection refused", "Reason: Connection refused", false},
        {"unable to process the request", "Reason: Unable to process the request", true},
    };
    for (const Row& r : rows) {
        if (!has(error, QLatin1StringView(r.text))) continue;
        const QString reason = QString::fromLatin1(r.reason);
        errorDescription_ = r.asIs ? reason : localized(reason);
        return;
    }
}

void CaldrixOperationErrorDataModel::errorDescriptionForSyncCheckErrors(const QString& error) {
    if (hasAny(error, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                       "account has been cancelled", "account has been expired", "password mismatch",
                       "account is under maintenance", "account has been blocked", "protocol version mismatch",
                       "user information not found", "unauthorized user"})) {
        failureType_ = EFailureCritical;
        erroCodeAndDescriptionForCriticalError(error);
    } else if (has(error, QLatin1StringView("cxzeb: getaddrinfo"))) {
        failureType_ = EFailureRetry;
        errorDescriptionForNetworkErros(error);
    }
}

void CaldrixOperationErrorDataModel::errorDescriptionForSearchFailureErrors(const QString& error) {
    if (hasAny(error, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                       "account has been blocked", "unauthorized user", "password mismatch",
                       "user information not found"})) {
        failureType_ = EFailureCritical;
        erroCodeAndDescriptionForCriticalError(error);
    } else if (error.toLower().contains(QLatin1StringView("connection timed out"))) {
        errorDescription_ = QStringLiteral("Reason: Network is unreachable");
    } else {
        errorDescriptionForNetworkErros(error);
    }
}

QString CaldrixOperationErrorDataModel::getErrorDescriptionforAbortError() const {
    if (errorCode_ == 1010) return localized(QStringLiteral("Reason: Not enough free space on device."));
    if (errorCode_ == 1016)
        return localized(QStringLiteral(
            "Reason: Error Occurred while writing the file.Check the disk connection or available disk space."));
    return QString("");
}
