#pragma once
// Names that come from outside (account, profile, backup-set and operation
// names) end up as path components of files that root writes. A name that is
// empty, holds a separator or NUL, or is "." / ".." could move such a path
// somewhere else, so every name is checked before it fills a path.
#include <QString>

namespace cx {

// True when the name can be used as exactly one path component.
bool isSafePathComponent(const QString& name);

}  // namespace cx
