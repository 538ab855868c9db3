#pragma once
// Whether background work keeps its fixed pauses. By default it does not: the
// walk, the checksum runs and the engines run at background priority instead
// (common/platform/BackgroundPriority.h), and the database road pauses only
// while a walk of its set is still filling the table. "fixedpauses" = true in
// the pacing plist ("FileEnumerationSettings") keeps every pause as configured.

namespace cx::foundation {

// Read from the plist on each call (a job reads it once at its start).
bool fixedPausesWanted();

}  // namespace cx::foundation
