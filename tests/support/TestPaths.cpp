#include "support/TestPaths.h"

namespace cx::test {
QString buildDir() {
    const QByteArray env = qgetenv("CALDRIX_BUILD_DIR");
    return env.isEmpty() ? QStringLiteral(CALDRIX_TEST_BUILD_DIR) : QString::fromLocal8Bit(env);
}
QString sourceDir() {
    const QByteArray env = qgetenv("CALDRIX_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(CALDRIX_TEST_SOURCE_DIR) : QString::fromLocal8Bit(env);
}
QString programPath(const QString& name) { return buildDir() + "/bin/" + name; }
}  // namespace cx::test
