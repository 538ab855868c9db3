// What the daemon makes of an account's own files, end to end: the passwords a
// sign-in leaves in the login plists move into the credential files at once,
// and the account's kind, read from its files, decides at start-up whether its
// set is walked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "support/Sandbox.h"

using cx::test::FakeUser;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "d@example.com";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class AccountFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        alice = *box->user("alice");
    }
    // A path-table template filled in order.
    QString filled(const QString& key, const QStringList& values) const {
        QString p = box->tablePath(key);
        for (const QString& v : values) p.replace(p.indexOf("%@"), 2, v);
        return p;
    }
    // A plist in alice's home, owned by her, like the application leaves it.
    void writeAlicePlist(const QString& path, const QVariant& value) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, value)) << path.toStdString();
        for (QString p = path; p.startsWith(alice.home) && p != alice.home; p = QFileInfo(p).absolutePath())
            ::chown(QFile::encodeName(p).constData(), alice.uid, alice.gid);
    }
    QString lastLoginPlist() const { return filled("LastUserLoginDetailsFilePath", {alice.home}); }
    QString accountLoginPlist() const { return filled("LoginDetailsFilePath", {alice.home, kUser}); }

    std::unique_ptr<Sandbox> box;
    FakeUser alice;
};

}  // namespace

TEST_F(AccountFiles, SignInMovesThePasswordsOutOfTheLoginPlistsAtOnce) {
    const QVariantMap details{{"Username", kUser},
                              {"isZeb", true},
                              {"Password", tarvexExtension::encryptedString("pw-secret")},
                              {"EPassword", "ep-secret"}};
    // Written once the daemon has started: its start-up moves what it finds then.
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    writeAlicePlist(lastLoginPlist(), details);
    writeAlicePlist(accountLoginPlist(), details);
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send(cx::msg::name::NormalLogin, QJsonObject{{"caldrixUserName", kUser}, {"profileName", "alice"}}));

    auto holdsPasswords = [](const QString& path) {
        const QVariantMap d = cx::platform::Plist::readDictionary(path);
        return d.contains("Password") || d.contains("EPassword");
    };
    bool moved = false;
    for (int i = 0; i < 250 && !moved; ++i) {
        moved = !holdsPasswords(lastLoginPlist()) && !holdsPasswords(accountLoginPlist());
        if (!moved) ::usleep(20000);
    }
    EXPECT_TRUE(moved) << box->daemonTrace().toStdString();
    // The rest of the login details stays.
    EXPECT_EQ(cx::platform::Plist::readDictionary(lastLoginPlist()).value("Username").toString(), kUser);
    // Both now live in the account's credential files, readable by alice alone.
    const QString data = filled("RunTimeDataFilePath", {alice.home, kUser, kUser});
    const QString edata = filled("RunTimeEDataFilePath", {alice.home, kUser, kUser});
    EXPECT_EQ(readAll(edata), "ep-secret");
    EXPECT_FALSE(readAll(data).isEmpty());
    EXPECT_FALSE(readAll(data).contains("pw-secret"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(edata).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(box->daemonTrace().contains("ep-secret"));
}

// Where the account's kind is written and whether the daemon walks its set at start.
struct KindCase {
    const char* name;
    QVariantMap userInfo;      // the daemon's own record of the account ({}: none)
    QVariantMap accountLogin;  // the login plist of the account in the console home ({}: none)
    bool walked;
    const char* storedKind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class AccountKindAtStart : public AccountFiles, public ::testing::WithParamInterface<KindCase> {};

TEST_P(AccountKindAtStart, DecidesWhetherTheSetIsWalked) {
    const KindCase& c = GetParam();
    // alice last signed in with this account on a storage server.
    writeAlicePlist(lastLoginPlist(), QVariantMap{{"Username", kUser}, {"isZeb", true}});
    if (!c.accountLogin.isEmpty()) writeAlicePlist(accountLoginPlist(), c.accountLogin);
    if (!c.userInfo.isEmpty()) {
        const QString info = filled("UserInfoPath", {kUser});
        QDir().mkpath(QFileInfo(info).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(info, c.userInfo));
    }
    // A key and a small set, so that a walk can run.
    const QString root = box->tablePath("ApplicationRootFolderPath");
    QDir().mkpath(root);
    QFile key(root + "/DatabaseKey");
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("0a1b2c3d\n");
    key.close();
    ::chmod(QFile::encodeName(key.fileName()).constData(), 0600);
    QDir().mkpath(alice.home + "/Documents");
    QFile doc(alice.home + "/Documents/a.txt");
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("a\n");
    doc.close();
    // Plain accounts list their set, deduplicating ones give it an order.
    writeAlicePlist(filled("BackupsetPath", {alice.home, kUser}), QStringList{alice.home + "/Documents"});
    writeAlicePlist(filled("DedupBackupsetOrder", {alice.home, kUser}), QVariantMap{{"0", alice.home + "/Documents"}});

    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    const QString kindTrace = QStringLiteral("Setting user type for user : %1 %2").arg(kUser, c.storedKind);
    EXPECT_TRUE(box->waitForTrace(kindTrace)) << box->daemonTrace().toStdString();

    const QString dedupTrace = box->tablePath("DeduplicationTraceFilePath");
    const QString walkStart = QStringLiteral("Send scanning status : start User : %1 Profile : alice").arg(kUser);
    bool started = false;
    // A walk that is due may start late on a loaded machine (the database is
    // made first): wait up to a minute for it; one that is not due gets 1.5 s.
    for (int i = 0; i < (c.walked ? 3000 : 75) && !started; ++i) {
        started = QString::fromUtf8(readAll(dedupTrace)).contains(walkStart);
        if (!started) ::usleep(20000);
    }
    EXPECT_EQ(started, c.walked) << QString::fromUtf8(readAll(dedupTrace)).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AccountKindAtStart,
    ::testing::Values(
        KindCase{"DedupInTheAccountRecord", {{"dedup", "on"}}, {}, true, "2"},
        KindCase{"DedupInTheLoginPlist", {}, {{"Username", kUser}, {"isZeb", true}, {"dedup", "on"}}, true, "2"},
        KindCase{"PlainAccount", {}, {{"Username", kUser}, {"isZeb", true}, {"dedup", "off"}}, false, "0"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });
