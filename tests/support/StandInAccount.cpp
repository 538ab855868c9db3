#include "support/StandInAccount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"

namespace cx::test {

namespace {

bool writeFile(const QString& path, const QByteArray& text, const FakeUser* owner, int mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) return false;
    f.close();
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) return false;
    return !owner || ::chown(QFile::encodeName(path).constData(), owner->uid, owner->gid) == 0;
}

}  // namespace

bool StandInAccount::admin(const QStringList& args, QString* out) const {
    QProcess p;
    p.start(programPath(QStringLiteral("cx-transfer-utility")),
            QStringList{"admin"} + args + QStringList{"--state-root=" + stateRoot});
    if (!p.waitForFinished(60000)) return false;
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

int StandInAccount::serverFiles() const {
    QString out;
    admin({"dump", "--user=" + user}, &out);
    int n = 0;
    // The session logs the daemon uploads after each backup are not backed-up files.
    for (const QString& l : out.split(u'\n'))
        if (l.startsWith(user + u'\t') && !l.contains(QLatin1String("/backup_restore_logs_do_not_delete/"))) ++n;
    return n;
}

QString StandInAccount::serverFolder(const QString& tree) const {
    QString out;
    admin({"dump", "--user=" + user}, &out);
    const QString canonical = QFileInfo(tree).canonicalFilePath();
    for (const QString& l : out.split(u'\n')) {
        const QStringList c = l.split(u'\t');
        if (c.size() < 3 || c[0] != user) continue;
        const qsizetype at = c[2].indexOf(canonical + u'/');
        if (at >= 0) return c[2].left(at + canonical.size());
    }
    return {};
}

bool StandInAccount::install(Sandbox& box, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QString built = programPath(QStringLiteral("cx-transfer-utility"));
    if (!QFileInfo(built).isExecutable()) return fail(QStringLiteral("stand-in utility not built"));
    // "root": the sandbox's own root account (its home is the sandbox's "root" folder).
    const auto owner = profile == QLatin1String("root") ? std::optional<FakeUser>(FakeUser{"root", 0, 0, box.path("root")})
                                                        : box.user(profile);
    if (!owner) return fail(QStringLiteral("no fake user %1").arg(profile));

    utility = box.path(QStringLiteral("opt/caldrix/cx-transfer-utility"));
    stateRoot = box.path(QStringLiteral("server"));
    runLog = box.path(QStringLiteral("runlog"));
    QDir().mkpath(QFileInfo(utility).absolutePath());
    if (!QFileInfo::exists(utility) && !QFile::link(built, utility)) return fail(QStringLiteral("cannot link the utility"));
    if (!writeFile(utility + ".conf", QStringLiteral("state_root=%1\nrun_log=%2\n").arg(stateRoot, runLog).toUtf8(),
                   nullptr, 0644))
        return fail(QStringLiteral("cannot write the utility's configuration"));
    const QString tablePath = box.resourceDir() + QStringLiteral("/Localizable.plist");
    QVariantMap table = platform::Plist::readDictionary(tablePath);
    table.insert("ExecuterPathZeb", utility);
    table.insert("ExecuterPathDedupZeb", utility);
    if (!platform::Plist::writeFile(tablePath, table, platform::PlistFormat::Xml, 0644))
        return fail(QStringLiteral("cannot rewrite the path table"));

    // The daemon keys its backup-set databases from a root-only file of its own.
    const QString root = box.tablePath(QStringLiteral("ApplicationRootFolderPath"));
    QDir().mkpath(root);
    if (!QFileInfo::exists(root + QStringLiteral("/DatabaseKey")) &&
        !writeFile(root + QStringLiteral("/DatabaseKey"), "0123abcd\n", nullptr, 0600))
        return fail(QStringLiteral("cannot write the database key"));

    const QString pwFile = box.path(QStringLiteral("pw-") + user);
    if (!writeFile(pwFile, password.toUtf8(), nullptr, 0600)) return fail(QStringLiteral("cannot write the password"));
    if (!admin({"init"}) || !admin({"add-account", "--user=" + user, "--password-file=" + pwFile}))
        return fail(QStringLiteral("stand-in admin failed"));
    for (const QString& rule : faultRules)
        if (!admin({"add-fault", "--rule=" + rule})) return fail(QStringLiteral("cannot add fault %1").arg(rule));

    // The encoded form the utility's own encoder gives an application at sign-in.
    const QString encodedFile = box.path(QStringLiteral("encoded-") + user);
    QProcess enc;
    enc.start(built, {"--string-encode=" + password, "--out-file=" + encodedFile});
    if (!enc.waitForFinished(30000) || enc.exitCode() != 0) return fail(QStringLiteral("cannot encode the password"));
    QFile ef(encodedFile);
    if (!ef.open(QIODevice::ReadOnly)) return fail(QStringLiteral("no encoded password"));
    const QByteArray encoded = ef.readAll();

    const QString home = owner->home;
    const QString accountDir = home + QStringLiteral("/.local/share/caldrix/") + user;
    const QVariantMap login{{"isZeb", true},
                            {"Username", user},
                            {"serverName", "cxzeb.standin.test"},
                            {"serverIP", "127.0.0.9"},
                            {"EncType", "DEFAULT"}};
    QDir().mkpath(accountDir + QStringLiteral("/RunTime"));
    QVariantList set;
    for (int i = 0; i < files; ++i) {
        const QString p = QStringLiteral("%1/Docs/file-%2.txt").arg(home).arg(i);
        if (!writeFile(p, "content " + QByteArray::number(i) + "\n", &*owner, 0644))
            return fail(QStringLiteral("cannot write %1").arg(p));
        set << p;
    }
    if (!platform::Plist::writeFile(accountDir + QStringLiteral("/CxLoginDetails.plist"), login) ||
        !platform::Plist::writeFile(accountDir + QStringLiteral("/Backupset.plist"), set) ||
        !writeFile(accountDir + QStringLiteral("/RunTime/") + user + QStringLiteral(".edata"), encoded, &*owner, 0600))
        return fail(QStringLiteral("cannot write the account's files"));
    for (const QString& p : {home + "/.local", home + "/.local/share", home + "/.local/share/caldrix", accountDir,
                             accountDir + "/RunTime", accountDir + "/CxLoginDetails.plist",
                             accountDir + "/Backupset.plist", home + "/Docs"})
        ::chown(QFile::encodeName(p).constData(), owner->uid, owner->gid);
    return true;
}

}  // namespace cx::test
