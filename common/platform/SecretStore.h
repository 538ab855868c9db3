#pragma once
// Protected storage: small secrets (keys, certificate text, passphrases) kept
// as files readable only by the process owner (root for the daemon): mode 0600
// inside a folder of mode 0700 owned by that user. A file or folder that others
// could read or replace, or a symbolic link in its place, is refused.
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace cx::platform {

class SecretStore {
public:
    explicit SecretStore(QString folder);
    const QString& folder() const { return folder_; }

    // The bytes of a secret; nullopt when it is missing or unsafe (why in *error).
    std::optional<QByteArray> read(const QString& name, QString* error = nullptr) const;
    // read() as UTF-8 text without one trailing line break (files written with
    // an editor or echo end in one).
    std::optional<QString> readText(const QString& name, QString* error = nullptr) const;
    // Replaces the secret atomically (mode 0600); creates the folder (0700).
    bool write(const QString& name, const QByteArray& value, QString* error = nullptr) const;
    // The stored secret, or makeValue() stored first and then answered.
    std::optional<QByteArray> readOrCreate(const QString& name, const std::function<QByteArray()>& makeValue,
                                           QString* error = nullptr) const;

private:
    bool ensureFolder(bool create, QString* error) const;
    QString folder_;
};

// Random bytes from the system's CSPRNG (aborts the call with an empty result
// only if the generator fails).
QByteArray randomBytes(int count);
// count characters drawn uniformly from alphabet with the CSPRNG.
QString randomText(int count, const QString& alphabet =
                                  QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));

}  // namespace cx::platform
