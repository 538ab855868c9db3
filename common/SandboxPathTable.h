#pragma once
// A path table for tests and the demo: every absolute value of the shipped
// table moves under a temporary root, so the real programs run end to end
// without touching /var, /run or /usr. Home-relative templates stay as they
// are: homes come from the user-database override (CALDRIX_PASSWD_FILE).
#include <QString>
#include <QVariantMap>

namespace cx {

// Every text value that starts with "/" gets the root in front of it; then the
// overrides replace or add keys as given (not prefixed).
QVariantMap sandboxPathTable(const QVariantMap& shipped, const QString& root,
                             const QVariantMap& overrides = {});

// Reads the shipped table, writes <outDir>/Localizable.plist (XML) for
// CALDRIX_RESOURCE_DIR. False when the shipped table cannot be read or the
// result cannot be written.
bool writeSandboxPathTable(const QString& shippedPlistPath, const QString& root, const QString& outDir,
                           const QVariantMap& overrides = {});

}  // namespace cx
