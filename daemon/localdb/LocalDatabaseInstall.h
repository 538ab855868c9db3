#pragma once
// The daemon's one call that puts the local file databases to work: the
// restore side's reader and the local backups' updater.
namespace cx::localdb {

void installLocalDatabases();
// Takes them back (the owner, at shutdown, before the databases' users end).
void removeLocalDatabases();

}  // namespace cx::localdb
