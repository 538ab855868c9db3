#pragma once
// The one table of system locations that the backup rules name, in their Linux
// form, shared by every program: default exclusions, trash folders, the folders
// a walk of "/" never enters, the volumes roots and the cloud-storage folders.
// Each entry is mapped by meaning, never by spelling: the desktop's "/Users"
// (homes) and "/Volumes" (other disks) become user homes and the volumes roots
// of the platform layer, so a rule meant for other disks never touches /home.
// docs/linux-locations.md lists the table.
#include <QString>
#include <QStringList>

namespace cx::locations {

// The per-profile default exclusions ("User Profile Default Exclusion" built-in
// list), filled with the profile's home folder, in table order.
QStringList profileDefaultExclusions(const QString& home);

// Trash folders: "<vol>/.Trashes/", "<dir>/.Trash/", "<mount>/.Trash-<uid>/" and
// the freedesktop home trash ".local/share/Trash/". `withSlash` asks the
// folder-content form (a trash folder's contents); without it the path only has
// to contain the folder name followed by its end or a "/".
bool isTrashPath(const QString& path, bool withSlash = true);

// The volumes roots the platform layer knows, made concrete (patterns with "*"
// are expanded against the existing folders): "/media", "/media/<u>", "/mnt", ...
QStringList volumesRoots();
// A volumes root itself, with or without a trailing "/" (the desktop's "/Volumes").
bool isVolumesRootFolder(const QString& path);
// The path lies inside a volumes root (another disk, the desktop's "/Volumes/...").
bool isUnderVolumesRoot(const QString& path);

// File-system types that hold no user data; a walk never descends into them.
bool isPseudoFileSystemType(const QString& fsType);
// Top-level folders a walk of "/" never enters (kernel and runtime trees).
const QStringList& rootWalkSkippedFolders();

// Cloud storage. The folder (relative to a home) where cloud providers keep
// their mounted folders, the desktop's "Library/CloudStorage"; the marker text
// is that folder with a trailing "/", as path tests look for it.
QString cloudStorageRelativeFolder();
QString cloudStorageMarker();
// The provider-synced document folder of the desktop ("Library/Mobile
// Documents"); "" on Linux, where no such provider runs.
QString mobileDocumentsRelativeFolder();
// Volume names under which a Google Drive client mounts its drive.
QStringList googleDriveVolumeNames();

// The backup-store folder name of the desktop's backup tool; items inside
// such a store are kept even when they are links.
inline constexpr char kBackupStoreFolderName[] = "Backups.backupdb";

}  // namespace cx::locations
