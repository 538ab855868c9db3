#include "daemon/foundation/ProtectedStorage.h"

#include <QDir>
#include <QRegularExpression>

#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::foundation::protectedstorage {

namespace {

std::optional<QString> readSecret(const QString& nameKey, int createLength) {
    const auto s = store();
    const QString name = TvLocalizedString(nameKey);
    QString error;
    std::optional<QString> value;
    if (createLength > 0) {
        auto bytes = s.readOrCreate(
            name, [&] { return cx::platform::randomText(createLength).toUtf8(); }, &error);
        if (bytes) value = QString::fromUtf8(*bytes).trimmed();
    } else {
        value = s.readText(name, &error);
    }
    if (!value || value->isEmpty()) {
        // The reason names the file, never its content.
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            QStringLiteral("Protected storage: %1 unavailable: %2").arg(nameKey, error), true);
        return std::nullopt;
    }
    return value;
}

}  // namespace

cx::platform::SecretStore store() {
    return cx::platform::SecretStore(QDir::cleanPath(TvLocalizedString("ProtectedStorageFolderPath")));
}

std::optional<QString> pinnedRootCertificate() {
    auto v = readSecret(QStringLiteral("PinnedRootCertificateName"), 0);
    if (v) v->remove(QRegularExpression(QStringLiteral("\\s")));
    return v;
}

std::optional<QString> storedPasswordKey(bool create) {
    return readSecret(QStringLiteral("StoredPasswordKeyName"), create ? 32 : 0);
}

std::optional<QString> clientCertificateText() {
    return readSecret(QStringLiteral("ClientCertificateName"), 0);
}

std::optional<QString> clientCertificatePassphrase() {
    return readSecret(QStringLiteral("ClientCertificatePassphraseName"), 0);
}

std::optional<QString> trustArchiveSecret() {
    return readSecret(QStringLiteral("TrustArchiveSecretName"), 32);
}

}  // namespace cx::foundation::protectedstorage
