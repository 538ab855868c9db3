#pragma once
// Cloud-storage folders of the console user: where the provider folders lie
// (docs/linux-locations.md), the link state file ("CloudLoginFilePath"), the
// cloud test of a path, link <-> target mapping, path conversions and the
// rewrite of backup sets whose entries pass through symbolic links.
// Class operations only; the link state file is the only state.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

class CloudDriveHelper {
public:
    // Drive entry {"targetPath", "symbolicPath"}.
    static QVariantList getOneDrivePaths();
    static QVariantList getGoogleDrivePaths();
    static QVariantList scanFileProviderGoogleDrives();
    static QString findVirtualPathFast(const QString& target);

    // Refresh of the link state file.
    static void fetchCloudSymbolicLink();
    static void fetchCloudDriveSymbolicLink();
    static void getAllCloudDriveLastPathComponents();
    static void saveCloudbasedTragetsWithItems(const QVariantMap& state);

    // {profile: cloud dictionary} or {} (no profile, no home, no file, not a dictionary).
    static QVariantMap readAllCloudDriveLastPathComponents(const QString& profile);
    static bool isPathUnderCloudStorageCloudDictionaryforProfile(const QString& path, const QVariantMap& cloud,
                                                                 const QString& profile);
    static QStringList pathsContainingCloudLinks(const QStringList& paths);
    // Null QString for an empty dictionary; the path itself when nothing maps.
    static QString getPathFromCloupPathcloudDictionaryforProfile(const QString& path, const QVariantMap& cloud,
                                                                 const QString& profile);

    static QString removeCurrentVolumePathComponent(const QString& path);
    static QString getActualPathFromReferncePath(const QString& path);
    static QString removeCloudStoragePath(const QString& path);
    static QStringList filteredPathsFromInputwithSet(const QVariantList& items, const QStringList& set);
    static QStringList pathsContainingSymbolicLinks(const QStringList& paths);
    static bool doesPathContainSymbolicLink(const QString& path);
    // Home folder -> user name of every person's account.
    static QVariantMap getMacUsers();
    static QString constructLastUserLoginPlistPathForFolder(const QString& profile);

    static void updateCloudBackupSetUserProfilewithUpdatebackupSetRequired(const QString& profile, bool tellClients);
    static void parseBackupSetDataforBackupTypewithProfile(const QVariantList& items, const QString& kind,
                                                           const QString& profile);
    static void updateOnlineBackupsetSizewithProfile(const QString& user, const QString& profile);

    // The settings store's backup-set writer (paths, kind, profile, user) and the
    // sender of "RemoteManage" to a profile's clients; unset = nothing happens.
    static void setBackupSetWriter(std::function<void(const QStringList&, const QString&, const QString&,
                                                      const QString&)> writer);
    static void setClientMessageSender(std::function<void(const QVariantMap&, const QString&, const QString&)> sender);
    // The start-up volume's path prefix of paths that come from elsewhere; "" = none.
    static void setStartupVolumePath(const QString& path);
};
