#include "daemon/transfer/Backup.h"

#include <QFile>
#include <QFileInfo>

#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace ct = cx::transfer;

namespace {

QByteArray readSmall(const QString& path, qint64 max = 1 << 20) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(max) : QByteArray();
}

QString withLeadingSlash(QString p) {
    while (p.endsWith(u'/') && p.size() > 1) p.chop(1);
    if (!p.startsWith(u'/')) p.prepend(u'/');
    return p;
}

}  // namespace

Backup::Backup(const QString& executorPath, const QString& userName, const QString& password, const QString& port,
               const QString& serverIP, const QString& errorFile, const QString& backupSetPath,
               const QString& serverPath, bool isSSL, bool isZebUser, bool isDefaultKey, const QString& privateKey,
               BackupType backupType)
    : executorPath_(executorPath),
      userName_(userName),
      password_(password),
      port_(port),
      serverIP_(serverIP),
      errorFile_(errorFile),
      backupSetPath_(backupSetPath),
      serverPath_(serverPath),
      isSSL_(isSSL),
      isZebUser_(isZebUser),
      isDefaultKey_(isDefaultKey),
      privateKey_(privateKey),
      backupType_(backupType) {}

Backup::~Backup() { stopProcess(); }

void Backup::stopProcess() {
    std::lock_guard<std::mutex> g(lock_);
    if (current_) current_->stopProcess();
}

QStringList Backup::lastArguments() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastArguments_;
}

QString Backup::lastErrors() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastErrors_;
}

QStringList Backup::buildArguments(const QString& sourceList, const QString& serverPath, const QString& outFile) const {
    const QString folder = QFileInfo(sourceList).absolutePath();
    // The constructor's server path names the account's target; the call's is
    // the fallback for callers that give it only there.
    const QString target = withLeadingSlash(serverPath_.isEmpty() ? serverPath : serverPath_);
    QStringList a;
    a << QStringLiteral("--files-from=") + sourceList << QStringLiteral("--errlog-from=") + errorFile_
      << QStringLiteral("--o=") + outFile << QStringLiteral("--temp=") + folder << QStringLiteral("--relative");
    if (!port_.isEmpty()) a << (port_.startsWith(QLatin1StringView(ct::kPortPrefix)) ? port_ : ct::kPortPrefix + port_);
    // Secrets go to 0600 files when the runner starts the child (never on the command line).
    if (!password_.isEmpty()) a << QStringLiteral("--password-file=") + password_ << QStringLiteral("--encode");
    if (!isDefaultKey_ && !privateKey_.isEmpty()) a << QStringLiteral("--pvt-key=") + privateKey_;
    if (thumbnail_) a << QStringLiteral("--thumbnail");
    if (uploadLog_) a << QStringLiteral("--backup-log");
    if (!nickName_.isEmpty()) {
        a << QStringLiteral("--nick-name=") + nickName_;
        if (!deviceID_.isEmpty()) a << QStringLiteral("--device-id=") + deviceID_;
    }
    if (backupType_ == kLocalBackup) a << QStringLiteral("--portable") << QStringLiteral("--portable-dest=") + target;
    QString base = backupSetPath_;
    if (base.isEmpty()) base = QStringLiteral("/");
    a << base << QStringLiteral("%1@%2::home%3").arg(userName_.toLower(), serverIP_, target == u"/" ? QString() : target);
    return a;
}

int Backup::BackupDataServerPath(const QString& sourceList, const QString& serverPath) {
    if (running_.exchange(true)) {
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            QStringLiteral("Backup: a run of this uploader is still going; %1 not sent").arg(sourceList), true);
        return -1;
    }
    const QString outFile = QFileInfo(sourceList).absolutePath() + QStringLiteral("/backup_output.txt");
    const QStringList args = buildArguments(sourceList, serverPath, outFile);
    QStringList shown;
    for (const QString& a : args) shown << (ct::isCredentialArgument(a) ? a.section(u'=', 0, 0) + QStringLiteral("=***") : a);

    CxCommandExcecuter runner;
    runner.setCommandString(executorPath_);
    runner.setCommandArguments(args);
    runner.setZebServerIP(serverIP_);
    runner.setServerIP(newServerIP_);
    {
        std::lock_guard<std::mutex> g(lock_);
        current_ = &runner;
        lastArguments_ = shown;
        lastErrors_.clear();
    }
    QString stderrText;
    qint32 pid = 0;
    runner.excecutewithProcessID(&stderrText, &pid);
    {
        std::lock_guard<std::mutex> g(lock_);
        current_ = nullptr;
    }
    // The error log is the verdict: the utility ends with status 0 when only
    // single files failed, and writes each failure there.
    QString errors = QString::fromUtf8(readSmall(errorFile_)).trimmed();
    const QString extra = stderrText.trimmed();
    if (!extra.isEmpty() && !errors.contains(extra)) errors += (errors.isEmpty() ? QString() : QStringLiteral("\n")) + extra;
    QFile::remove(outFile);
    // A child ended by a signal or a stop writes nothing: its status says it failed.
    const int status = runner.lastTerminationStatus();
    if (status != 0 && errors.isEmpty())
        errors = status < 0 ? QStringLiteral("the utility did not start")
                            : QStringLiteral("the utility ended with status %1").arg(status);
    const bool ok = errors.isEmpty();
    {
        std::lock_guard<std::mutex> g(lock_);
        lastErrors_ = errors;
    }
    running_ = false;
    if (ok) return 0;
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
        QStringLiteral("Backup of %1 failed: %2").arg(sourceList, errors),
        true);
    if (delegate_) delegate_->backupDidFailWithErrors(this, errors);
    return -1;
}
