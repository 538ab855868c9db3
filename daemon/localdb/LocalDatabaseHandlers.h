#pragma once
// The local databases' part of the daemon's requests and background work:
// "DeleteFilesFromDB" and the 30 s lifecycle.
class UserDS;
namespace cx::core {
class MessageHandlerRegistry;
}

namespace cx::localdb {

// Adds the "DeleteFilesFromDB" handler and starts the lifecycle.
void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users);
// Stops the lifecycle and waits for the work it started.
void stopLocalDatabaseWork();

}  // namespace cx::localdb
