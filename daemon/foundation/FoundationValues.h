#pragma once
// How the daemon reads plist and message values that may be numbers, booleans
// or texts: a text counts as its leading number, and as true when it starts
// with "Y", "y", "T", "t" or a non-zero digit (as the stored files are written).
#include <QVariant>

namespace cx::foundation {
bool boolValue(const QVariant& value);
long long integerValue(const QVariant& value);
bool isText(const QVariant& value);
}  // namespace cx::foundation
