#pragma once
// The connection values and credentials of one account as an operation
// carries them. Texts are read and written whole across threads.
#include <QString>
#include <atomic>

#include "daemon/foundation/AtomicText.h"

class ClientUser {
public:
    ClientUser() = default;
    // A copy carries every field except isSubAccount, which stays NO.
    ClientUser(const ClientUser& other);
    ClientUser& operator=(const ClientUser&) = delete;
    ClientUser copyWithZone() const { return ClientUser(*this); }

#define CX_TEXT(getter, setter, field)              \
    QString getter() const { return field.get(); } \
    void setter(const QString& v) { field.set(v); }
    CX_TEXT(UserName, setUserName, mUserName)
    CX_TEXT(Password, setPassword, mPassword)
    CX_TEXT(Port, setPort, mPort)
    CX_TEXT(ZebServerIP, setZebServerIP, mZebServerIP)
    CX_TEXT(WebServerIP, setWebServerIP, mWebServerIP)
    CX_TEXT(PrivateKey, setPrivateKey, mPrivateKey)
    CX_TEXT(LoggedUserName, setLoggedUserName, mLoggedUserName)
    CX_TEXT(LoggedPassword, setLoggedPassword, mLoggedPassword)
    CX_TEXT(mMPCName, setMPCName, mMPCName_)
    CX_TEXT(EncodedPwd, setEncodedPwd, mEncodedPwd)
    CX_TEXT(EncodedPrivKey, setEncodedPvtKey, mEncodedPrivKey)
    CX_TEXT(Server1, setServer1Name, mServer1)
    CX_TEXT(serverIP, setServerIP, serverIP_)
#undef CX_TEXT
    QString mAccountPlanType() const { return mAccountPlanType_.get(); }
    void setMAccountPlanType(const QString& v) { mAccountPlanType_.set(v); }

    bool isDefaultKey() const { return isDefaultKey_; }
    void setISDefaultKey(bool v) { isDefaultKey_ = v; }
    bool isZebUser() const { return isZebUser_; }
    void setZebUser(bool v) { isZebUser_ = v; }
    bool isBusinessUser() const { return isBusinessUser_; }
    void setIsBusinessUser(bool v) { isBusinessUser_ = v; }
    bool isSubAccount() const { return isSubAccount_; }
    void setIsSubAccount(bool v) { isSubAccount_ = v; }

private:
    cx::foundation::AtomicText mUserName, mPassword, mPort, mZebServerIP, mWebServerIP, mPrivateKey, mLoggedUserName,
        mLoggedPassword, mMPCName_, mEncodedPwd, mEncodedPrivKey, mServer1, mAccountPlanType_, serverIP_;
    std::atomic<bool> isDefaultKey_{false}, isZebUser_{false}, isBusinessUser_{false}, isSubAccount_{false};
};
