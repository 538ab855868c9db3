#pragma once
// The core's trace lines go to the daemon trace, flushed at once.
#include <QString>

namespace cx::core {
void daemonTrace(const QString& text);
}
