#include "daemon/core/ClientUser.h"

ClientUser::ClientUser(const ClientUser& o)
    : mUserName(o.mUserName), mPassword(o.mPassword), mPort(o.mPort), mZebServerIP(o.mZebServerIP),
      mWebServerIP(o.mWebServerIP), mPrivateKey(o.mPrivateKey), mLoggedUserName(o.mLoggedUserName),
      mLoggedPassword(o.mLoggedPassword), mMPCName_(o.mMPCName_), mEncodedPwd(o.mEncodedPwd),
      mEncodedPrivKey(o.mEncodedPrivKey), mServer1(o.mServer1), mAccountPlanType_(o.mAccountPlanType_),
      serverIP_(o.serverIP_), isDefaultKey_(o.isDefaultKey_.load()), isZebUser_(o.isZebUser_.load()),
      isBusinessUser_(o.isBusinessUser_.load()), isSubAccount_(false) {}
