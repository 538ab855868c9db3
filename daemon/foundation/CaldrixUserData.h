#pragma once
// The account details that one operation carries. Texts are read and written
// whole across threads; the record owns its values.
#include <QString>
#include <atomic>
#include <cstdint>

#include "daemon/foundation/AtomicText.h"

class CaldrixUserData {
public:
#define CX_TEXT(name, setter)                      \
    QString name() const { return name##_.get(); } \
    void setter(const QString& v) { name##_.set(v); }
    CX_TEXT(userName, setUserName)
    CX_TEXT(password, setPassword)
    CX_TEXT(port, setPort)
    CX_TEXT(zebServerIP, setZebServerIP)
    CX_TEXT(webServerIP, setWebServerIP)
    CX_TEXT(privateKey, setPrivateKey)
    CX_TEXT(loggedUserName, setLoggedUserName)
    CX_TEXT(loggedPassword, setLoggedPassword)
    CX_TEXT(mpcName, setMpcName)
    CX_TEXT(encodedPwd, setEncodedPwd)
    CX_TEXT(encodedPrivKey, setEncodedPrivKey)
    CX_TEXT(server1, setServer1)
    CX_TEXT(accountPlanType, setAccountPlanType)
    CX_TEXT(serverRoot, setServerRoot)
    CX_TEXT(deviceID, setDeviceID)
    CX_TEXT(nickName, setNickName)
    CX_TEXT(serverIP, setServerIP)
#undef CX_TEXT
    bool isSubAccount() const { return isSubAccount_; }
    void setIsSubAccount(bool v) { isSubAccount_ = v; }
    bool isDefaultKeyAccount() const { return isDefaultKeyAccount_; }
    void setIsDefaultKeyAccount(bool v) { isDefaultKeyAccount_ = v; }
    int32_t serverType() const { return serverType_; }
    void setServerType(int32_t v) { serverType_ = v; }
    bool isSSL() const { return isSSL_; }
    void setIsSSL(bool v) { isSSL_ = v; }
    bool isZebUser() const { return isZebUser_; }
    void setIsZebUser(bool v) { isZebUser_ = v; }

private:
    cx::foundation::AtomicText userName_, password_, port_, zebServerIP_, webServerIP_, privateKey_,
        loggedUserName_, loggedPassword_, mpcName_, encodedPwd_, encodedPrivKey_, server1_, accountPlanType_,
        serverRoot_, deviceID_, nickName_, serverIP_;
    std::atomic<bool> isSubAccount_{false}, isDefaultKeyAccount_{false}, isSSL_{false}, isZebUser_{false};
    std::atomic<int32_t> serverType_{0};
};
