#pragma once
// Bundle resources: each program's resource folder lies at
// <exe dir>/../share/caldrix/<program>/ ; CALDRIX_RESOURCE_DIR overrides the
// folder (tests and the sandbox install their own tables this way).
#include <QString>

namespace cx::platform {

class Bundle {
public:
    // The bundle of the running program; its name is set once at start-up.
    static Bundle& mainBundle();
    static void setMainProgramName(const QString& program);

    QString resourceDirectory() const;
    // Full path of "<name>.<type>" in the resource folder, or "" when absent.
    QString pathForResource(const QString& name, const QString& type) const;

private:
    QString program_;
};

}  // namespace cx::platform
