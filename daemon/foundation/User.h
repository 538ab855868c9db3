#pragma once
// The process-wide record of the signed-in account, and the client-certificate
// identity offered to servers that ask for one. The identity is parsed from the
// PKCS#12 text of protected storage into memory; no keychain file is made.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>

#include "common/platform/Pkcs12Identity.h"
#include "daemon/foundation/AtomicText.h"

// What getIdentityForCertificate answers. `data` is null when no identity could
// be made; keychainPath stays empty (the identity never touches the disk).
struct CertificateIdentityRecord {
    std::shared_ptr<const cx::platform::Pkcs12Identity> data;
    QString keychainPath;
};

class User {
public:
    static User* sharedUser();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

#define CX_USER_TEXT(getter, setter, field)        \
    QString getter() const { return field.get(); } \
    void setter(const QString& v) { field.set(v); }
    CX_USER_TEXT(UserName, setUserName, mUserName)
    CX_USER_TEXT(Password, setPassword, mPassword)
    CX_USER_TEXT(Port, setPort, mPort)
    CX_USER_TEXT(ZebServerIP, setZebServerIP, mZebServerIP)
    CX_USER_TEXT(WebServerIP, setWebServerIP, mWebServerIP)
    CX_USER_TEXT(PrivateKey, setPrivateKey, mPrivateKey)
    CX_USER_TEXT(LoggedUserName, setLoggedUserName, mLoggedUserName)
    CX_USER_TEXT(LoggedPassword, setLoggedPassword, mLoggedPassword)
    CX_USER_TEXT(mMPCName, setMPCName, mMPCName_)
    CX_USER_TEXT(EncodedPwd, setEncodedPwd, mEncodedPwd)
    CX_USER_TEXT(EncodedPrivKey, setEncodedPvtKey, mEncodedPrivKey)
    CX_USER_TEXT(Server1, setServer1Name, mServer1)
    CX_USER_TEXT(mAccountPlanType, setMAccountPlanType, mAccountPlanType_)
    CX_USER_TEXT(WebServerAddress, setWebServerAddress, mWebServerAddress)
#undef CX_USER_TEXT

    bool isDefaultKey() const { return isDefaultKey_; }
    void setISDefaultKey(bool v) { isDefaultKey_ = v; }
    bool isZebUser() const { return isZebUser_; }
    void setZebUser(bool v) { isZebUser_ = v; }
    bool isBusinessUser() const { return isBusinessUser_; }
    void setIsBusinessUser(bool v) { isBusinessUser_ = v; }
    bool mUnlimtedAccess() const { return mUnlimtedAccess_; }
    void setMUnlimtedAccess(bool v) { mUnlimtedAccess_ = v; }
    bool mIsSubAccount() const { return mIsSubAccount_; }
    void setMIsSubAccount(bool v) { mIsSubAccount_ = v; }
    bool isNewDBZebUser() const { return isNewDBZebUser_; }
    void setIsNewDBZebUser(bool v) { isNewDBZebUser_ = v; }
    bool keyChainUnlockEnabled() const { return keyChainUnlockEnabled_; }
    void setKeyChainUnlockEnabled(bool v) { keyChainUnlockEnabled_ = v; }

    // Fetches the client-certificate text from protected storage and keeps it.
    void SaveCertificateIdentityData();
    // The kept text, transport-decoded and read as hexadecimal (two digits per
    // byte, an odd last digit ignored); empty when there is none or it is not hex.
    QByteArray decodeCertificateData() const;
    // Parses the certificate with the passphrase from protected storage.
    CertificateIdentityRecord getIdentityForCertificate() const;
    // Releases what a record holds; YES when it held an identity or a file.
    static bool clearTempKeychainData(CertificateIdentityRecord& record);

    // The certificate text as kept (tests and the connection classes).
    void setCertificateText(const QString& text) { mCertificateText.set(text); }

private:
    User() = default;
    cx::foundation::AtomicText mUserName, mPassword, mPort, mZebServerIP, mWebServerIP, mPrivateKey,
        mLoggedUserName, mLoggedPassword, mMPCName_, mEncodedPwd, mEncodedPrivKey, mServer1, mAccountPlanType_,
        mWebServerAddress, mCertificateText;
    std::atomic<bool> isDefaultKey_{false}, isZebUser_{false}, isBusinessUser_{false}, mUnlimtedAccess_{true},
        mIsSubAccount_{false}, isNewDBZebUser_{false}, keyChainUnlockEnabled_{false};
};

// Reads hexadecimal text two digits per byte; nullopt-like empty result for
// fewer than two digits or a character that is not a hex digit.
QByteArray cxBytesFromHexText(const QString& text);
