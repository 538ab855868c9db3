// The main job end to end in a sandbox: a user's sample files are backed up
// through the daemon to the stand-in server, the local copies are damaged,
// the set is restored to a folder in the user's home, and every restored file
// is compared byte for byte with the original. Then the same folder is backed
// up to a test drive and restored from it into another folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::test::FakeUser;
using cx::test::FrameClient;
using cx::test::Sandbox;
using cx::test::StandInAccount;

namespace {

constexpr char kProfile[] = "alice";  // the local user at the console
constexpr char kAccount[] = "ann";    // her account on the backup server
constexpr char kTreeName[] = "Demo Files";
constexpr int kJobTimeoutMs = 60000;

enum OperationType { kOnlineBackup = 0, kLocalBackup = 1, kOnlineRestore = 2, kLocalRestore = 3 };
// The detailed types the application sends for the drive jobs.
constexpr int kLocalBackupDetailed = 8;
constexpr int kLocalRestoreDetailed = 11;

void say(const QString& text) { std::printf("%s\n", qPrintable(text)); }
void step(int n, const QString& text) { say(QStringLiteral("\n[%1] %2").arg(n).arg(text)); }

struct SampleFile {
    QString relative;  // below the sample tree
    QByteArray content;
};

// Bytes of every value in a repeatable order, so a run can be compared with another.
QByteArray binaryBytes(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

QList<SampleFile> sampleFiles() {
    return {
        {"readme.txt", "A few files to back up and bring back.\n"},
        {"Notes/meeting notes 2026.txt", QByteArray("Agenda\n- backups\n- restores\n").repeated(40)},
        {QStringLiteral("Notes/Résumé Zoë – café.txt"), QStringLiteral("Zoë, café, naïve, 東京, Ωμέγα\n").toUtf8()},
        {"Pictures/photo.raw", binaryBytes(256 * 1024, 7)},
        {QStringLiteral("Pictures/Ferien 日本/sunset.bin"), binaryBytes(40 * 1024 + 3, 11)},
        {"Projects/src/main.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n"},
        {"Projects/data set.bin", binaryBytes(1024 * 1024, 23)},
        {"Projects/empty.txt", QByteArray()},
    };
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool chownTo(const QString& path, const FakeUser& u) {
    return ::chown(QFile::encodeName(path).constData(), u.uid, u.gid) == 0;
}

// Writes the tree as the user would have it: every folder and file hers.
bool writeSampleTree(const QString& root, const QList<SampleFile>& files, const FakeUser& owner, QString* error) {
    for (const SampleFile& s : files) {
        const QString path = root + u'/' + s.relative;
        QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir)) {
            *error = "cannot make " + dir;
            return false;
        }
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(s.content) != s.content.size()) {
            *error = "cannot write " + path;
            return false;
        }
        f.close();
        chownTo(path, owner);
        for (; dir.startsWith(root); dir = QFileInfo(dir).absolutePath()) chownTo(dir, owner);
    }
    return true;
}

QJsonObject coreRequest(int action, int operationType, const QJsonObject& operationData = {}, int detailedType = -1) {
    QJsonObject r{{"actionType", action},          {"operationStartType", 0},
                  {"userName", kAccount},          {"profileName", kProfile},
                  {"operationType", operationType}, {"operationDetailedType", detailedType < 0 ? operationType : detailedType},
                  {"serverType", 0}};
    if (!operationData.isEmpty()) r.insert("operationData", operationData);
    return r;
}

// "~/..." for a path in the home, also when the server's folder goes before it.
QString shortName(const QString& path, const QString& home) {
    const qsizetype at = path.indexOf(home + u'/');
    return at < 0 ? path : u'~' + path.mid(at + home.size());
}

// Prints the progress of one job and answers its completion, or none when it never came.
std::optional<QJsonObject> followJob(FrameClient& app, const QString& home) {
    QString lastPercent;
    while (auto f = app.waitFor("operationProgress", kJobTimeoutMs)) {
        const QJsonObject data = f->object.value("operationData").toObject();
        switch (f->object.value("progressType").toInt(-1)) {
        case 0: say("  started"); break;
        case 1: {
            const QJsonObject p = data.value("progressData").toObject();
            const QString percent = p.value("percentage").toString();
            const QString file = p.value("filename").toString();
            if (percent == lastPercent && file.isEmpty()) break;
            lastPercent = percent;
            say(QStringLiteral("  %1%  %2").arg(percent.rightJustified(3), shortName(file, home)));
            break;
        }
        case 2: say("  every file list is written"); break;
        case 3: say("  retrying after a network error"); break;
        case 6: return data;
        default: break;
        }
    }
    return std::nullopt;
}

// Prints a completion; true when the job succeeded.
bool reportCompletion(const std::optional<QJsonObject>& done) {
    if (!done) {
        say("  no completion arrived");
        return false;
    }
    const int status = done->value("completionStatus").toInt(-1);
    const QJsonObject stats = done->value("statsData").toObject();
    const QString why = done->value("errorData").toObject().value("errorDescription").toString();
    say(QStringLiteral("  completed: %1").arg(status == 0 ? "success" : status == 2 ? "cancelled" : "failed"));
    auto figure = [&](const char* key) { return stats.value(key).toVariant().toLongLong(); };
    if (!stats.isEmpty())
        say(QStringLiteral("  files considered %1, transferred %2, already there %3, failed %4")
                .arg(figure("fileCountConsideredForEngine"))
                .arg(figure("fileCountSuccessForEngine"))
                .arg(figure("fileCountSyncForEngine"))
                .arg(figure("fileCountFailureForEngine")));
    if (!why.isEmpty()) say("  reason: " + why.simplified());
    return status == 0;
}

// Compares every sample below `copy` and lists anything else below `target`;
// returns the number of identical files owned by `owner`.
int compareTree(const QString& target, const QString& copy, const QList<SampleFile>& samples, const FakeUser& owner,
                QStringList* extra) {
    int good = 0;
    for (const SampleFile& s : samples) {
        const QString path = copy + u'/' + s.relative;
        const QFileInfo info(path);
        QString verdict = QStringLiteral("same");
        if (!info.isFile()) verdict = QStringLiteral("missing");
        else if (readAll(path) != s.content) verdict = QStringLiteral("differs");
        else if (info.ownerId() != owner.uid) verdict = QStringLiteral("not hers");
        else ++good;
        say(QStringLiteral("  %1  %2").arg(verdict.leftJustified(8), shortName(path, owner.home)));
    }
    for (QDirIterator it(target, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        const QString rel = QDir(copy).relativeFilePath(path);
        if (std::none_of(samples.begin(), samples.end(), [&](const SampleFile& s) { return s.relative == rel; }))
            *extra << shortName(path, owner.home);
    }
    for (const QString& e : *extra) say("  extra     " + e);
    return good;
}

void showTraceTail(const Sandbox& box, const QString& key, int lines) {
    const QStringList all = QString::fromUtf8(readAll(box.tablePath(key))).split(u'\n', Qt::SkipEmptyParts);
    if (all.isEmpty()) return;
    say(QStringLiteral("  last lines of %1:").arg(box.tablePath(key)));
    for (qsizetype i = std::max<qsizetype>(0, all.size() - lines); i < all.size(); ++i) say("    " + all[i]);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        say("The daemon runs as root only; start the demo as root.");
        return 1;
    }
    const QString binDir = QDir(QCoreApplication::applicationDirPath()).filePath("../bin");

    step(1, "A sandbox: temporary root, fake users, the stand-in server and utility");
    Sandbox::Options options;
    options.daemonProgram = binDir + "/CaldrixDaemon";
    Sandbox box(options);
    if (!box.isValid()) {
        say("  sandbox: " + box.error());
        return 1;
    }
    StandInAccount account;
    account.user = kAccount;
    account.profile = kProfile;
    account.files = 0;  // the demo writes its own tree
    QString why;
    if (!account.install(box, &why)) {
        say("  stand-in account: " + why);
        return 1;
    }
    const FakeUser alice = *box.user(kProfile);
    say("  root:    " + box.root());
    say(QStringLiteral("  user:    %1 (uid %2), home %3, at the console").arg(alice.name).arg(alice.uid).arg(alice.home));
    say(QStringLiteral("  account: %1 on the stand-in server (state in %2)").arg(kAccount, account.stateRoot));

    step(2, "A sample tree in alice's home");
    const QString tree = alice.home + u'/' + kTreeName;
    const QList<SampleFile> samples = sampleFiles();
    if (!writeSampleTree(tree, samples, alice, &why)) {
        say("  " + why);
        return 1;
    }
    qint64 total = 0;
    for (const SampleFile& s : samples) {
        total += s.content.size();
        say(QStringLiteral("  %1  %2").arg(QString::number(s.content.size()).rightJustified(8), s.relative));
    }
    say(QStringLiteral("  %1 files, %2 bytes").arg(samples.size()).arg(total));
    // What the application saves when the user chooses the folder.
    for (const char* name : {"/Backupset.plist", "/LocalBackupset.plist"}) {
        const QString setFile = alice.home + "/.local/share/caldrix/" + kAccount + name;
        if (!cx::platform::Plist::writeFile(setFile, QVariantList{tree}) || !chownTo(setFile, alice)) {
            say("  cannot write the backup set " + setFile);
            return 1;
        }
    }
    say("  backup set (online and local): " + shortName(tree, alice.home));
    // The local test volume, known to the daemon from its start.
    const QString drive = box.path("media/alice/Backup Drive");
    if (!box.addUsbDrive(drive, alice, &why)) {
        say("  test drive: " + why);
        return 1;
    }
    say("  test drive: " + drive + " (a USB disk in the sandbox's mount table)");

    step(3, "The daemon starts");
    if (!box.startDaemon() || !box.waitForTrace("End of awakeFromNib : Daemon", 30000)) {
        say("  the daemon did not start: " + box.error());
        say(box.daemonOutput());
        return 1;
    }
    say(QStringLiteral("  running as pid %1, listening on 127.0.0.1:%2").arg(box.daemonPid()).arg(box.port()));

    step(4, "alice's application connects and signs in as ann");
    auto application = box.application(kProfile, kAccount, kProfile);
    auto monitor = box.monitor(kProfile, kAccount, kProfile);
    if (!application || !monitor) {
        say("  the application or the monitor could not connect");
        return 1;
    }
    application->send("NormalLogin", QJsonObject{{"caldrixUserName", kAccount}, {"profileName", kProfile}});
    if (!box.waitForTrace(QStringLiteral("NormalLogin: '%1':'%2'").arg(kAccount, kProfile), 10000)) {
        say("  the daemon did not take the sign-in");
        showTraceTail(box, "DaemonTraceFilePath", 10);
        return 1;
    }
    say("  signed in (application and monitor connected)");

    step(5, "Online backup of the set");
    application->send("clientCoreOperation", coreRequest(0, kOnlineBackup));
    const bool backedUp = reportCompletion(followJob(*application, alice.home));
    monitor->pump(200);
    say(QStringLiteral("  the monitor saw %1 progress messages").arg(monitor->framesOfType("operationProgress").size()));
    if (!backedUp) showTraceTail(box, "InteractiveTraceFilePath", 15);

    step(6, "What the stand-in server now holds (its admin dump)");
    QString dump;
    account.admin({"dump", "--user=" + QString(kAccount)}, &dump);
    // The server keeps each path under this computer's folder: the application
    // lists the account and offers what it finds there.
    QString serverTree;
    QStringList stored;  // below the sample tree
    for (const QString& line : dump.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(u'\t');
        // user, device, path, kind, in trash, row id, version, size, time, mode, md5
        if (c.size() < 11 || c[0] != kAccount) {
            say("  " + line);
            continue;
        }
        say(QStringLiteral("  v%1 %2  %3  %4").arg(c[6], c[7].rightJustified(8), c[10], c[2]));
        const qsizetype at = c[2].indexOf(tree + u'/');
        if (at < 0 || c[4] != u"0") continue;
        serverTree = c[2].left(at + tree.size());
        stored << c[2].mid(at + tree.size() + 1);
    }
    int storedSamples = 0;
    for (const SampleFile& s : samples)
        storedSamples += stored.contains(s.relative);
    const bool allStored = storedSamples == samples.size();
    say(QStringLiteral("  %1 of %2 sample files are on the server, under %3")
            .arg(storedSamples)
            .arg(samples.size())
            .arg(serverTree.isEmpty() ? QStringLiteral("(nothing)") : serverTree));

    step(7, "The local copies are damaged");
    QFile::remove(tree + "/readme.txt");
    QFile damaged(tree + "/Pictures/photo.raw");
    if (damaged.open(QIODevice::WriteOnly | QIODevice::Truncate)) damaged.write(QByteArray(1000, '\0'));
    damaged.close();
    QDir(tree + "/Projects").removeRecursively();
    say("  removed readme.txt and Projects/, overwrote Pictures/photo.raw with zeros");

    step(8, "Online restore of the set to ~/Restored");
    // The set's folder as the application selects it after listing the
    // account; it comes back below the restore location under its own name.
    const QString target = alice.home + "/Restored";
    const QJsonObject restoreData{
        {"restoreLocation", target},
        {"restoreSetDictionary", QJsonObject{{serverTree, "Folder"}}},
        {"restoreSetSize", QJsonArray{QJsonObject{{"FileName", serverTree}, {"FileType", "Folder"}, {"fileSize", 0}}}}};
    say("  selected: the folder " + serverTree);
    application->send("clientCoreOperation", coreRequest(0, kOnlineRestore, restoreData));
    auto restoreEnd = followJob(*application, alice.home);
    if (!restoreEnd) {
        say(QStringLiteral("  nothing for %1 s: the application asks the daemon to stop the restore").arg(kJobTimeoutMs / 1000));
        application->send("clientCoreOperation", coreRequest(3, kOnlineRestore));
        restoreEnd = followJob(*application, alice.home);
    }
    const bool restored = reportCompletion(restoreEnd);
    if (!restored) showTraceTail(box, "InteractiveTraceFilePath", 15);

    step(9, "The restored files against the originals, byte for byte");
    QStringList extra;
    const int same = compareTree(target, target + u'/' + kTreeName, samples, alice, &extra);

    step(10, "Local backup of the set to the test drive");
    // The folder as it was before the damage, so the drive gets the originals.
    if (!QDir(tree).removeRecursively() || !writeSampleTree(tree, samples, alice, &why)) say("  " + why);
    say("  ~/" + QString(kTreeName) + " is put back as it was; destination " + drive);
    application->send("clientCoreOperation",
                      coreRequest(0, kLocalBackup, QJsonObject{{"localBackupDestination", drive}}, kLocalBackupDetailed));
    const bool localBackedUp = reportCompletion(followJob(*application, alice.home));
    if (!localBackedUp) showTraceTail(box, "InteractiveTraceFilePath", 15);

    step(11, "Local restore from the drive to ~/FromDrive");
    // The drive's database keeps the folder under the computer's folder, as the server does.
    const QString localTarget = alice.home + "/FromDrive";
    QJsonObject localData{
        {"restoreLocation", localTarget},
        {"restoreSetDictionary", QJsonObject{{serverTree, "Folder"}}},
        {"restoreSetSize", QJsonArray{QJsonObject{{"FileName", serverTree}, {"FileType", "Folder"}, {"fileSize", 0}}}},
        {"localBackupDestination", drive}};
    say("  selected: the folder " + serverTree);
    application->send("clientCoreOperation", coreRequest(0, kLocalRestore, localData, kLocalRestoreDetailed));
    std::optional<QJsonObject> localEnd = followJob(*application, alice.home);
    if (!localEnd) {
        say(QStringLiteral("  nothing for %1 s: the application asks the daemon to stop the restore").arg(kJobTimeoutMs / 1000));
        application->send("clientCoreOperation", coreRequest(3, kLocalRestore, {}, kLocalRestoreDetailed));
        localEnd = followJob(*application, alice.home);
    }
    const bool localRestored = reportCompletion(localEnd);
    if (!localRestored) showTraceTail(box, "InteractiveTraceFilePath", 15);

    step(12, "The files restored from the drive against the originals, byte for byte");
    // A drive restore rebuilds the folder's stored path below the target: find the tree's copy there.
    QString localCopy = localTarget + u'/' + kTreeName;
    for (QDirIterator it(localTarget, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); it.hasNext();) {
        const QString dir = it.next();
        if (QFileInfo(dir).fileName() == kTreeName && QFileInfo::exists(dir + "/readme.txt")) localCopy = dir;
    }
    QStringList localExtra;
    const int localSame = compareTree(localTarget, localCopy, samples, alice, &localExtra);

    box.stopDaemon();
    const int n = samples.size();
    const bool onlinePass = backedUp && allStored && restored && same == n && extra.isEmpty();
    const bool localPass = localBackedUp && localRestored && localSame == n && localExtra.isEmpty();
    const bool pass = onlinePass && localPass;
    say(QStringLiteral("\nSummary"));
    say(QStringLiteral("  online backup:  %1 (%2 of %3 files on the server)")
            .arg(backedUp && allStored ? "ok" : "FAILED")
            .arg(storedSamples)
            .arg(n));
    say(QStringLiteral("  online restore: %1").arg(restored ? "ok" : "FAILED"));
    say(QStringLiteral("  online compare: %1 of %2 files identical and alice's%3")
            .arg(same)
            .arg(n)
            .arg(extra.isEmpty() ? QString() : QStringLiteral(", %1 unexpected entries").arg(extra.size())));
    say(QStringLiteral("  local backup:   %1").arg(localBackedUp ? "ok" : "FAILED"));
    say(QStringLiteral("  local restore:  %1").arg(localRestored ? "ok" : "FAILED"));
    say(QStringLiteral("  local compare:  %1 of %2 files identical and alice's%3")
            .arg(localSame)
            .arg(n)
            .arg(localExtra.isEmpty() ? QString() : QStringLiteral(", %1 unexpected entries").arg(localExtra.size())));
    say(pass ? "PASS" : "FAIL");
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) say("The sandbox stays at " + box.root());
    return pass ? 0 : 1;
}
