#pragma once
// Names that come from outside (account, profile, backup-set and operation
// names) end up as path components of files that root writes. A name that is
// empty, holds a separator or NUL, or is "." / ".." could move such a path
// somewhere else, so every name is checked before it fills a path.
// Header-only, so the platform layer (below common/) uses the same check.
#include <QString>

namespace cx {

// True when the name can be used as exactly one path component.
inline bool isSafePathComponent(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c.isNull()) return false;
    return true;
}

}  // namespace cx
