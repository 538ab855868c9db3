#pragma once
// The daemon's entry to the backup flows, kept free of the pipeline's headers
// so main.cpp can include it beside the core's.
namespace cx::enumeration {
struct EnumerationInstallation;
}

namespace cx::flows {

// Every backup of the daemon's shared coordinator goes through the flows; the
// database road uses the daemon's enumeration registry.
void installBackupFlows(cx::enumeration::EnumerationInstallation& enumeration);

}  // namespace cx::flows
