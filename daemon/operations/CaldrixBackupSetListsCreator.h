#pragma once
// The file creator used while no backup flow is installed: the regular files
// of the operation's backup set (folders walked, links never followed), read
// with the profile user's file-system identity so that nothing the user could
// not read reaches a list, written as numbered lists of 950 paths.
#include <QString>
#include <QStringList>
#include <atomic>
#include <thread>

#include "daemon/operations/CaldrixCoreOperationManager.h"

class CaldrixBackupSetListsCreator : public CaldrixOperationProcessesFilesCreator {
public:
    static constexpr int kPathsPerList = 950;

    ~CaldrixBackupSetListsCreator() override;
    void startProcessFileCreation(CaldrixCoreOperationManager* manager) override;
    void stopProcessFileCreation() override;
    QStringList missingFileBackupsetContent() const override { return missing_; }

private:
    void run(CaldrixCoreOperationManager* manager);

    std::atomic<bool> stop_{false};
    std::thread thread_;
    QStringList missing_;  // written by the thread, read after the last list
};
