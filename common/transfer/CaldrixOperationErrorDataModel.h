#pragma once
// One error of the transfer utility: its class, code, file and the reason the
// user sees. The methods are the tables from the utility's error texts to codes
// and reasons; a row matches when the text contains the row's text, ignoring
// case, and the first matching row wins.
#include <QString>
#include <cstdint>
#include <functional>

class CaldrixOperationErrorDataModel {
public:
    enum EFailureType : int32_t {
        EFailureNone = 0,
        EFailureCritical = 1,
        EFailureRetry = 2,
        EFailureSkip = 3,
        EFailureFailure = 4,
        EFailureAbort = 5,
    };

    int64_t errorCode() const { return errorCode_; }
    void setErrorCode(int64_t v) { errorCode_ = v; }
    QString errorDescription() const { return errorDescription_; }
    void setErrorDescription(const QString& v) { errorDescription_ = v; }
    QString errorFileName() const { return errorFileName_; }
    void setErrorFileName(const QString& v) { errorFileName_ = v; }
    QString errorChecksum() const { return errorChecksum_; }
    void setErrorChecksum(const QString& v) { errorChecksum_ = v; }
    QString errorCompleteSeekID() const { return errorCompleteSeekID_; }
    void setErrorCompleteSeekID(const QString& v) { errorCompleteSeekID_ = v; }
    int32_t FailureType() const { return failureType_; }
    void setFailureType(int32_t v) { failureType_ = v; }
    int64_t specialErrorCase() const { return specialErrorCase_; }
    void setSpecialErrorCase(int64_t v) { specialErrorCase_ = v; }

    // The tables. Each sets only what its matching row gives; no match changes nothing.
    void erroCodeAndDescriptionForCriticalError(const QString& error);
    void errorDescriptionForKnownErrors(const QString& error);
    void errorDescriptionForNetworkErros(const QString& error);
    void errorDescriptionForSyncCheckErrors(const QString& error);
    void errorDescriptionForSearchFailureErrors(const QString& error);
    // Non-null when the text holds the retained-update phrase (exact case).
    static QString updateVerificationFailed(const QString& error);
    QString getErrorDescriptionforAbortError() const;

    // Whether the critical table has a row for the text (classifiers ask first).
    static bool isCriticalError(const QString& error);
    // The text between the first "[" and the last "]" (else between the first and
    // the last double quote) with every bracket removed.
    static QString getZebOutFileNameWithoutBrackets(const QString& error);

    // Reason texts go through the program's message-language lookup; until a
    // program installs one they stay in English.
    using LanguageLookup = std::function<QString(const QString&)>;
    static void setLanguageLookup(LanguageLookup lookup);
    static QString localized(const QString& text);

private:
    int64_t errorCode_ = 0;
    QString errorDescription_;
    QString errorFileName_;
    QString errorChecksum_;
    QString errorCompleteSeekID_;
    int32_t failureType_ = 0;
    int64_t specialErrorCase_ = 0;
};
