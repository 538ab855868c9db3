#include "daemon/foundation/User.h"

#include <QFile>

#include "daemon/foundation/ProtectedStorage.h"
#include "daemon/foundation/TransportCoding.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"

namespace {
void appTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(text, true);
}
}  // namespace

QByteArray cxBytesFromHexText(const QString& text) {
    auto hexValue = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9') return u - '0';
        if (u >= 'a' && u <= 'f') return u - 'a' + 10;
        if (u >= 'A' && u <= 'F') return u - 'A' + 10;
        return -1;
    };
    QByteArray out;
    if (text.size() < 2) return out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hexValue(text.at(i)), lo = hexValue(text.at(i + 1));
        if (hi < 0 || lo < 0) return {};
        out.append(char((hi << 4) | lo));
    }
    return out;
}

User* User::sharedUser() {
    static User* user = [] {
        auto* u = new User();  // lives as long as the process
        TvUtility::setAccountUserNameSource([u] { return u->UserName(); });
        return u;
    }();
    return user;
}

void User::SaveCertificateIdentityData() {
    const auto text = cx::foundation::protectedstorage::clientCertificateText();
    mCertificateText.set(text ? *text : QString());
}

QByteArray User::decodeCertificateData() const {
    return cxBytesFromHexText(cx::foundation::decodePerRequirement(mCertificateText.get()));
}

CertificateIdentityRecord User::getIdentityForCertificate() const {
    CertificateIdentityRecord record;
    const QByteArray der = decodeCertificateData();
    if (der.isEmpty()) {
        appTrace(QStringLiteral("CLIENT_IDENTITY: No client certificate available"));
        return record;
    }
    const auto pass = cx::foundation::protectedstorage::clientCertificatePassphrase();
    QString error;
    auto id = cx::platform::Pkcs12Identity::fromPkcs12(der, pass ? pass->toUtf8() : QByteArray(), &error);
    if (!id) {
        appTrace(QStringLiteral("CLIENT_IDENTITY: Failed to import certificate: %1").arg(error));
        return record;
    }
    record.data = std::make_shared<const cx::platform::Pkcs12Identity>(std::move(*id));
    return record;
}

bool User::clearTempKeychainData(CertificateIdentityRecord& record) {
    bool did = false;
    if (record.data) {
        record.data.reset();
        did = true;
    }
    if (!record.keychainPath.isEmpty() && QFile::exists(record.keychainPath)) did = QFile::remove(record.keychainPath) || did;
    record.keychainPath.clear();
    return did;
}
