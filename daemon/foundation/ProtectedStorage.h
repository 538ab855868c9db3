#pragma once
// The daemon's protected storage: root-only secret files in the folder of the
// path key "ProtectedStorageFolderPath", each named by a path key of its own.
// Secrets are read at every use and never kept by the callers.
#include <QString>
#include <optional>

#include "common/platform/SecretStore.h"

namespace cx::foundation::protectedstorage {

cx::platform::SecretStore store();

// Key of the stored-password cipher. With create, a missing key is made once
// (32 random characters) so that new stored texts can be enciphered.
std::optional<QString> storedPasswordKey(bool create);
// Client-certificate text (hexadecimal PKCS#12 in the transport encoding) and
// its passphrase; nullopt when not provisioned.
std::optional<QString> clientCertificateText();
std::optional<QString> clientCertificatePassphrase();
// The pinned root certificate of the maker's servers: Base64 of its DER,
// without line breaks; nullopt when not provisioned.
std::optional<QString> pinnedRootCertificate();
// Per-installation secret that completes the trust-archive password; made on
// first use.
std::optional<QString> trustArchiveSecret();

}  // namespace cx::foundation::protectedstorage
