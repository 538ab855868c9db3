#include "daemon/scheduler/BWUploadRate.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/FsIdentity.h"
#include "common/SafeNames.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/transfer/CxCommandExcecuter.h"

namespace cx::scheduler {
namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(text, true); }

QString userPath(const QString& key, const ScheduleOwner& owner, const QString& account) {
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key || !cx::isSafePathComponent(account)) return QString();
    return cx::PathRules::fillStandardized(tmpl, {owner.home, account});
}

bool isDigits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

}  // namespace

QStringList uploadRateOptions(const UploadRateInputs& in) {
    return {QStringLiteral("--encode"),
            QStringLiteral("--xml-output"),
            in.proxyArgument,
            QStringLiteral("--timeout=60"),
            QStringLiteral("--trf-uprate"),
            QStringLiteral("--trf-time=10"),
            QStringLiteral("--port=%1").arg(in.port),
            QStringLiteral("%1@%2::home").arg(in.loginUser.toLower(), in.serverName)};
}

std::optional<QString> uploadRateFromOutput(const QString& output) {
    std::optional<QString> rate;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.size() < 11) continue;
        TvSYNCParserDictionaryData sink;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &sink, 5) != 0) continue;
        const QVariantMap d = sink.dataDictionary();
        const QString value = d.value(QStringLiteral("bwrate")).toString().trimmed();
        if (d.value(QStringLiteral("trf_type")).toString() != QLatin1String("upload") || value.isEmpty()) continue;
        // The value becomes part of an option: digits only.
        if (!isDigits(value)) {
            trace(QStringLiteral("Ignored an upload rate that is not a number"));
            continue;
        }
        rate = value;
    }
    return rate;
}

void fetchAndUpdateUploadTransferRateForUserandProfile(const QString& account, const ScheduleOwner& owner,
                                                       const UploadRateInputs& in) {
    const QString argPath = userPath(QStringLiteral("BandWidthRateArgPath"), owner, account);
    const QString ratePath = userPath(QStringLiteral("BandwidthRate"), owner, account);
    if (argPath.isEmpty() || ratePath.isEmpty()) return;
    const auto id = cx::platform::fsIdentityOf(owner.profile);
    const cx::platform::FsIdentity* as = ::geteuid() == 0 && id ? &*id : nullptr;
    bool written = false;
    {
        cx::platform::ScopedThreadFsIdentity user(as);
        if (!user.failed()) {
            QDir().mkpath(QFileInfo(argPath).absolutePath());
            // It may hold proxy credentials: the owner's only.
            written = cx::platform::writeFileAtomically(argPath, uploadRateOptions(in).join(QLatin1Char('\n')).toUtf8(), 0600);
        }
    }
    if (!written) return;
    CxCommandExcecuter runner;
    runner.setCommandString(in.utility);
    runner.setCommandArguments(uploadRateOptions(in) << argPath);
    runner.setIsUtf8Commnd(true);
    runner.setPasswordArg(in.passwordArgument);
    runner.setPvtKeyArg(in.privateKeyArgument);
    runner.shouldShowprogress(false);
    runner.setServerIP(in.serverIP);
    runner.setZebServerIP(in.serverName);
    QString error;
    qint32 pid = 0;
    const QString output = runner.excecutewithProcessID(&error, &pid);
    {
        cx::platform::ScopedThreadFsIdentity user(as);
        QFile::remove(argPath);
    }
    if (!error.isEmpty()) {
        trace(QStringLiteral("Error in fetching bandwidth upload rate%1").arg(error));
        return;
    }
    const auto rate = uploadRateFromOutput(output);
    if (!rate) return;
    trace(QStringLiteral("Bandwidth Upload rate written to the file:%1").arg(*rate));
    cx::platform::ScopedThreadFsIdentity user(as);
    if (!user.failed()) {
        QDir().mkpath(QFileInfo(ratePath).absolutePath());
        cx::platform::writeFileAtomically(ratePath, rate->toUtf8(), 0644);
    }
}

}  // namespace cx::scheduler
