#include "common/platform/Clock.h"

namespace cx::platform {
namespace {
Clock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};
}  // namespace

Clock& Clock::instance() { return *gClock.load(); }
void Clock::setInstance(Clock* clock) { gClock.store(clock ? clock : &gSystemClock); }

}  // namespace cx::platform
