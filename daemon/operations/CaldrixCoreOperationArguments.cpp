#include "daemon/operations/CaldrixCoreOperationArguments.h"

#include <QFile>
#include <cmath>
#include <cstring>

#include "common/platform/AtomicFile.h"
#include "common/transfer/TransferRunnerCore.h"

namespace cx::operations {

const QList<ArgumentKey>& argumentKeyTable() {
    static const QList<ArgumentKey> table = {
        {"--files-from=%@", "MFileFromArgument"},
        {"--o=%@", "MOutputFileArgument"},
        {"--e=%@", "MErrorFileArgument"},
        {"--relative", "MRelativeArgument"},
        {"--add-progress", "MAddProgressArgument"},
        {"--trash", "MTrashArgument"},
        {"--xml-output", "MXmlOutputrgument"},
        {"--encode", "MEncodeArgument"},
        {"--timeout=%d", "MTimeoutArgument"},
        {"--bw-file=%@", "MBandWidthArgument"},
        {"--pvt-key=%@", "MPrivateKeyArgument"},
        {"--password-file=%@", "MPasswordFileArgument"},
        {"--def-local=%d", "MNoAuthArgument"},
        {"--temp=%@", "MtempPathArgument"},
        {"--no-versions", "MNoVersionArgument"},
        {"--enc-opt", "MEncryptedFileOptionArgument"},
        {"--portable", "MPortableArgument"},
        {"--portable-dest=%@/", "MPortableDestinationArgument"},
        {"/", "MRootArgument"},
        {"--chk-cancel=%@", "MChkCancelArgument"},
        {"--nick-name=%@", "MNickNameArgument"},
        {"--device-id=%@", "MDeviceIdArgument"},
        {"--type", "MTypeArgument"},
        {"--proxy=", "MEmptyProxyArgument"},
        {"--seekid", "MSeekIdArgument"},
        {"--mask-name", "MMaskNameArgument"},
        {"--port=", "MPortArgument"},
        {"cluPath", "MCluPath"},
        {"destination", "MDestinationPath"},
        {"proxy", "MProxy"},
        {"userAtServer", "MUserAtServer"},
        {"restoreLocation", "MRestoreLocation"},
        {"--no-relative", "MNoRelativeArgument"},
        {"--progress", "MProgressForRsyncArgument"},
        {"--block-size=30720", "MBlockSize"},
        {"--inplace", "MInplace"},
        {"-t", "MT"},
        {"--compress", "MCompress"},
        {"--bwlimit=%.0f", "Mbwlimit"},
        {"-v", "MV"},
        {"--app-id=MAC", "MAppIDArgument"},
        {"--bwrate=%@", "MBandWidthUpRateArgument"},
        {"--n-acc", "MNonCompressionArgument"},
        {"--restore-orgloc", "MOnlineRestoreRTOArgument"},
        {"--comp-name=%@", "MComputerNameArgument"},
    };
    return table;
}

QString keyForTemplate(const char* templ) {
    for (const ArgumentKey& k : argumentKeyTable())
        if (std::strcmp(k.templ, templ) == 0) return QString::fromLatin1(k.key);
    return {};
}

namespace {
// Fills a template's one placeholder; templates come from the table only.
QString fillTemplate(const char* templ, const QString& value) {
    QString t = QString::fromLatin1(templ);
    for (const char* ph : {"%@", "%d", "%.0f"}) {
        const qsizetype i = t.indexOf(QLatin1StringView(ph));
        if (i >= 0) return t.left(i) + value + t.mid(i + qsizetype(std::strlen(ph)));
    }
    return t;
}
void place(QVariantMap& d, const char* templ, const QString& value) { d.insert(keyForTemplate(templ), value); }
void placeFixed(QVariantMap& d, const char* templ) { d.insert(keyForTemplate(templ), QString::fromLatin1(templ)); }
}  // namespace

QString bandwidthLimitArgument(const QString& throttleText) {
    const double p = static_cast<double>(throttleText.trimmed().toFloat());
    const float product = static_cast<float>(p * 327.65);
    return QString::asprintf("--bwlimit=%.0f", std::ceil(static_cast<double>(product)));
}

QVariantMap buildBackupArguments(const BackupArgumentInputs& in) {
    const bool local = in.operationType == 1;
    const bool online = in.operationType == 0;
    const bool rsync = in.serverType == 3;
    // Destination.
    QString dest = QStringLiteral("%1@%2::home").arg((rsync ? in.loggedUserName : in.userName).toLower(), in.zebServerIP);
    if (local) dest += in.destinationForEngine;
    else if (online && in.serverType == 0) dest += u'/' + in.destinationForEngine;
    if (rsync) {
        dest = in.isSSL ? QStringLiteral("%1@localhost::tarvex/").arg(in.loggedUserName)
                        : QStringLiteral("%1@%2::tarvex/").arg(in.loggedUserName.toLower(), in.zebServerIP);
        if (!in.destinationForEngine.isEmpty()) dest += in.destinationForEngine;
    }
    const int defaultKey = local && in.isDefaultKeyAccount ? 1 : 0;
    QString folder = in.pathForOperationFolder;
    while (folder.endsWith(u'/')) folder.chop(1);
    const QString tempFolder = folder.section(u'/', 0, -2);

    QVariantMap d;
    place(d, "cluPath", in.utilityPath);
    place(d, "userAtServer", dest);
    placeFixed(d, "--relative");
    place(d, "--port=", in.port);
    placeFixed(d, "/");
    placeFixed(d, "--xml-output");
    if (!in.proxyArgument.isEmpty() && in.proxyArgument != QLatin1StringView("--proxy="))
        place(d, "proxy", in.proxyArgument);
    if (!rsync) {
        place(d, "--password-file=%@", fillTemplate("--password-file=%@", in.encodedPwd));
        place(d, "--pvt-key=%@", fillTemplate("--pvt-key=%@", in.encodedPrivKey));
        placeFixed(d, "--add-progress");
        placeFixed(d, "--encode");
        place(d, "--bw-file=%@", fillTemplate("--bw-file=%@", in.bandwidthThrottleEngineFilePath));
        place(d, "--temp=%@", fillTemplate("--temp=%@", tempFolder));
    } else {
        placeFixed(d, "--progress");
        placeFixed(d, "-v");
        placeFixed(d, "-t");
        placeFixed(d, "--compress");
        placeFixed(d, "--inplace");
        place(d, "--bwlimit=%.0f", bandwidthLimitArgument(in.throttleFileText));
    }
    if (online) {
        place(d, "--timeout=%d", fillTemplate("--timeout=%d", QStringLiteral("900")));
        place(d, "--chk-cancel=%@", fillTemplate("--chk-cancel=%@", in.pathForOperationFolder + "intCancel"));
        if (!in.uploadRateArgument.isEmpty()) place(d, "--bwrate=%@", in.uploadRateArgument);
        if (in.serverType != 0) {
            place(d, "--device-id=%@", fillTemplate("--device-id=%@", in.deviceID));
            place(d, "--nick-name=%@", fillTemplate("--nick-name=%@", in.mpcName));
            if (!(in.operationStartType == 2 && in.accountKind != 1)) placeFixed(d, "--seekid");
        }
    }
    if (local) {
        placeFixed(d, "--no-versions");
        place(d, "--def-local=%d", fillTemplate("--def-local=%d", QString::number(defaultKey)));
        placeFixed(d, "--enc-opt");
        placeFixed(d, "--portable");
        place(d, "--portable-dest=%@/", fillTemplate("--portable-dest=%@/", in.destinationForEngine));
        if (in.nonCompressionAccount == QLatin1StringView("1")) placeFixed(d, "--n-acc");
    }
    return d;
}

RestoreListHead consumeRestoreListHead(const QString& inputPath, int serverType) {
    RestoreListHead h;
    QFile f(inputPath);
    if (!f.open(QIODevice::ReadOnly)) return h;
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    f.close();
    if (lines.isEmpty() || lines.first().isEmpty()) return h;
    h.base = lines.takeFirst();
    if (serverType == 3 && !lines.isEmpty()) h.lastLine = lines.takeLast();
    h.valid = true;
    cx::platform::writeFileAtomically(inputPath, lines.join(u'\n').toUtf8(), 0600);
    return h;
}

namespace {
const QString kNoParentMarker = QStringLiteral("$$$$$$$$$$$$$$###############");
QString parentFolder(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    const qsizetype i = p.lastIndexOf(u'/');
    return i <= 0 ? QStringLiteral("/") : p.left(i);
}
}  // namespace

QStringList composeEngineArguments(const QVariantMap& dictionary, const EngineFiles& files,
                                   const EngineListContext& ctx, const RestoreListHead& head, QString* error) {
    QVariantMap d = dictionary;
    const QString clu = d.take(keyForTemplate("cluPath")).toString();
    const QString port = d.take(keyForTemplate("--port=")).toString();
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return QStringList();
    };
    if (clu.isEmpty()) return fail(QStringLiteral("the argument dictionary names no utility"));
    if (port.isEmpty()) return fail(QStringLiteral("the argument dictionary has no port argument"));
    QStringList L;
    QStringList tail;
    const QString relKey = keyForTemplate("--relative"), noRelKey = keyForTemplate("--no-relative");
    if (ctx.operationType == 0 || ctx.operationType == 1) {
        QString dest = d.take(keyForTemplate("userAtServer")).toString();
        if (dest.isEmpty()) return fail(QStringLiteral("the argument dictionary has no destination"));
        if (ctx.operationType == 1 && !ctx.validateCheckSumsFiles) d.remove(keyForTemplate("--def-local=%d"));
        if (ctx.operationDetailedType == 1 || ctx.shouldEnumerateForOnlineBackup) d.remove(keyForTemplate("--seekid"));
        if (ctx.smallFileEngine && ctx.operationDetailedType == 9) {
            dest = QStringLiteral("%1@%2::home%3").arg(ctx.userName.toLower(), ctx.zebServerIP, ctx.wifiTempDestination);
            d.insert(keyForTemplate("--portable-dest=%@/"), QStringLiteral("--portable-dest=%1/").arg(ctx.wifiTempDestination));
        }
        if (ctx.operationType == 0 && ctx.operationDetailedType == 1 && (ctx.accountKind == 1 || ctx.accountKind == 2))
            L << QStringLiteral("--no-stat2");
        L << QStringLiteral("--app-id=MAC");
        tail << port << dest;
    } else {
        d.remove(keyForTemplate("userAtServer"));
        if (ctx.operationType == 3 && !ctx.validateCheckSumsFiles) d.remove(keyForTemplate("--def-local=%d"));
        QString source;
        const bool oneVersion = (ctx.operationDetailedType == 6 || ctx.operationDetailedType == 7) && ctx.versionRestoreType == 1;
        if (oneVersion) {
            source = ctx.userAtServerArgument + u'/';
            d.remove(relKey);
            d.insert(noRelKey, QStringLiteral("--no-relative"));
            if (ctx.operationDetailedType == 7) d.insert(keyForTemplate("--trash"), QStringLiteral("--trash"));
        } else {
            if (!head.valid) return fail(QStringLiteral("the restore list is missing or empty"));
            QString base = head.base == kNoParentMarker ? head.base : head.base + u'/';
            if (head.base == kNoParentMarker && ctx.serverType != 3) {
                base = QStringLiteral("/");
                d.remove(relKey);
                d.insert(noRelKey, QStringLiteral("--no-relative"));
            }
            if (ctx.operationType == 3) {
                source = ctx.userAtServerArgument + ctx.destinationForEngine + u'/' + base;
            } else if (ctx.serverType == 3) {
                const bool snapshot = base.contains(QLatin1StringView("BackUp_nightly."));
                if (ctx.isSSL) {
                    if (snapshot) source = QStringLiteral("%1@localhost::tarvex%2").arg(ctx.loggedUserName, parentFolder(base));
                    else if (head.lastLine == QLatin1StringView("*")) source = QStringLiteral("%1@localhost::tarvex").arg(ctx.loggedUserName);
                    else source = QStringLiteral("%1@localhost::tarvex%2").arg(ctx.loggedUserName, head.lastLine);
                } else {
                    if (snapshot) source = QStringLiteral("%1@%2::tarvex%3").arg(ctx.loggedUserName, ctx.zebServerIP, parentFolder(base));
                    else if (head.lastLine == QLatin1StringView("*"))
                        source = QStringLiteral("%1@%2::tarvex/").arg(ctx.loggedUserName.toLower(), ctx.zebServerIP);
                    else source = QStringLiteral("%1@%2::tarvex%3").arg(ctx.loggedUserName, ctx.zebServerIP, head.lastLine);
                }
                if (!ctx.destinationForEngine.isEmpty()) source += ctx.destinationForEngine;
            } else {
                source = ctx.userAtServerArgument + u'/' + base;
            }
        }
        if (ctx.operationDetailedType == 3) L << QStringLiteral("--trash");
        L << QStringLiteral("--app-id=MAC");
        const QString location = d.take(keyForTemplate("restoreLocation")).toString();
        if (ctx.isRTOEnabled) {
            source = ctx.operationType == 3 ? ctx.userAtServerArgument + ctx.destinationForEngine + u'/'
                                            : ctx.userAtServerArgument + u'/';
            d.insert(keyForTemplate("--restore-orgloc"), QStringLiteral("--restore-orgloc"));
            d.remove(noRelKey);
            d.insert(relKey, QStringLiteral("--relative"));
            d.insert(keyForTemplate("--comp-name=%@"),
                     QStringLiteral("--comp-name=%1").arg(ctx.operationType == 3 ? ctx.serverRoot : ctx.deviceID));
            if (ctx.rtoOverWriteEnabled) L << QStringLiteral("--overwrite");
            else {
                L << QStringLiteral("--dont-overwrite");
                if (ctx.isRTOVersionEnabled) L << QStringLiteral("--version-restore");
            }
            if (ctx.rtoOverWriteEnabled && ctx.rtoKeepLatestFiles) L << QStringLiteral("--keep-latest");
        } else if (location.isEmpty()) {
            return fail(QStringLiteral("the argument dictionary has no restore location"));
        }
        tail << port << source << location;
    }
    // The dictionary's values in a fixed order (by key) so runs are reproducible.
    for (auto it = d.cbegin(); it != d.cend(); ++it) {
        const QString v = it.value().toString();
        if (!v.isEmpty()) L << v;
    }
    return QStringList{clu, QStringLiteral("--files-from=") + files.input, QStringLiteral("--o=") + files.output,
                       QStringLiteral("--e=") + files.error} +
           L + tail;
}

Utf8Command createUTF8CommandArgumentsandCLUPathandArgumentsPath(const QStringList& argumentsWithoutPath,
                                                                const QString& cluPath, const QString& argumentsPath) {
    const cx::transfer::Utf8CommandArguments split = cx::transfer::createUTF8CommandArguments(argumentsWithoutPath);
    Utf8Command c;
    c.fileArguments = split.fileArguments;
    c.commandLine << cluPath << split.credentialArguments << QStringLiteral("--utf8-cmd=") + argumentsPath;
    return c;
}

QProcessEnvironment engineEnvironmentForRsync(const QString& password) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    env.insert(QStringLiteral("RSYNC_PASSWORD"), password);
    return env;
}

}  // namespace cx::operations
