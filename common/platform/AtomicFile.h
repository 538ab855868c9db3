#pragma once
// Atomic replacement of a file: write a temporary file beside the target,
// fsync, set its mode, rename over the target. The old file is never removed
// first, so a failed write leaves it intact.
#include <QByteArray>
#include <QString>

namespace cx::platform {

// mode < 0: 0644. Returns false (target untouched) on any failure, and for a
// relative path.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, int mode = -1);

}  // namespace cx::platform
