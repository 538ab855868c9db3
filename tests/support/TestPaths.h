#pragma once
#include <QString>

namespace cx::test {
// The build tree (bin/, share/, tests/) and the source tree of this build.
QString buildDir();
QString sourceDir();
// A program built into bin/.
QString programPath(const QString& name);
}  // namespace cx::test
