#pragma once
// The older runner of the transfer utility: reads the child's standard output
// and standard error through pipes; no argument file, no retries, no clean-up.
#include "daemon/foundation/CaldrixProcessLib.h"

class CxRProcessLib : public TransferRunner {
    Q_OBJECT
public:
    explicit CxRProcessLib(TransferRunnerController* controller) : TransferRunner(controller) {}
    // The pipes are made by the runner itself; given ones are not used.
    CxRProcessLib(TransferRunnerController* controller, void*, void*, void*, const QString& workingDirectory,
                  const std::optional<QProcessEnvironment>& environment, const QStringList& arguments);

    void startProcess() override;
    void stopProcess() override;
    void haltforamoment();

private:
    void getData(bool isError, const QByteArray& bytes);
    void cleanup();

    bool stdoutEmpty_ = false, stderrEmpty_ = true;
    cx::transfer::Utf8LineDecoder outDecoder_, errDecoder_;
    cx::transfer::CredentialFiles credentials_;
};
