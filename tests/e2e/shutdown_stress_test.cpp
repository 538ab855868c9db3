// The daemon ended over and over while it works: a backup of alice's account
// runs the stand-in utility (stalled, so it is running at the stop) and bob's
// application has a walk of a large tree under way. Half the stops come the
// way a service manager or an installer ends it (SIGTERM with the installer's
// marker), half from the daemon itself when the console
// session moves to a user whose application was signed in. Each time the
// process ends, nothing it started outlives it, and no sanitizer spoke.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::test::FrameClient;
using cx::test::Sandbox;
using cx::test::sanitizerReport;

namespace {

constexpr int kRounds = 50;

// CALDRIX_STRESS_ROUNDS lowers the count where each round is slow (the
// ThreadSanitizer run); 0 when it is set to anything but a positive number.
int stressRounds() {
    if (!qEnvironmentVariableIsSet("CALDRIX_STRESS_ROUNDS")) return kRounds;
    bool ok = false;
    const int n = qEnvironmentVariable("CALDRIX_STRESS_ROUNDS").toInt(&ok);
    return ok && n > 0 ? n : 0;
}
constexpr int kTreeFiles = 3000;
constexpr char kAlice[] = "a@example.com";
constexpr char kBob[] = "b@example.com";

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool waitForFileText(const QString& path, const QString& text, int ms) {
    for (QDeadlineTimer t(ms); !t.hasExpired(); QThread::msleep(20))
        if (readAll(path).contains(text)) return true;
    return readAll(path).contains(text);
}

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    QString cmdline;
};

QList<Proc> processTable() {
    QList<Proc> out;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (!ok) continue;
        const QString stat = readAll("/proc/" + name + "/stat");
        const QStringList after = stat.mid(stat.lastIndexOf(u')') + 2).split(u' ');
        if (after.size() < 3) continue;  // gone meanwhile
        if (after.at(0) == "Z") continue;  // ended, only not reaped yet
        Proc p;
        p.pid = pid;
        p.ppid = after.at(1).toInt();
        p.pgrp = after.at(2).toInt();
        p.cmdline = readAll("/proc/" + name + "/cmdline").replace(QChar(0), u' ');
        out << p;
    }
    return out;
}

// Processes the daemon started (its children or anything in its process
// group) and any stand-in utility run from this sandbox.
QList<Proc> leftovers(pid_t daemon, const QString& root) {
    QList<Proc> out;
    for (const Proc& p : processTable()) {
        if (p.pid == daemon) continue;
        if (p.ppid == daemon || p.pgrp == daemon ||
            (p.cmdline.contains("cx-transfer-utility") && p.cmdline.contains(root)))
            out << p;
    }
    return out;
}

std::string describe(const QList<Proc>& procs) {
    std::string s;
    for (const Proc& p : procs)
        s += QStringLiteral("  pid %1 ppid %2 pgrp %3: %4\n").arg(p.pid).arg(p.ppid).arg(p.pgrp).arg(p.cmdline).toStdString();
    return s;
}

class ShutdownStress : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kAlice;
        account.profile = "alice";
        account.faultRules = {"* stall"};
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        writeLogin("alice", kAlice);
        ASSERT_NO_FATAL_FAILURE(writeBobsTree());
    }
    void writeLogin(const QString& profile, const QString& user) {
        const QString path = box->tablePath("LastUserLoginDetailsFilePath").replace("%@", box->user(profile)->home);
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{"Username", user}}));
    }
    // Bob's backup set: one tree large enough that its walk is still going
    // when the daemon is stopped.
    void writeBobsTree() {
        const auto bob = box->user("bob");
        const QString tree = bob->home + "/Pictures";
        for (int d = 0; d < 30; ++d) ASSERT_TRUE(QDir().mkpath(QStringLiteral("%1/d%2").arg(tree).arg(d)));
        for (int i = 0; i < kTreeFiles; ++i) {
            QFile f(QStringLiteral("%1/d%2/f%3.jpg").arg(tree).arg(i % 30).arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(16, 'p'));
        }
        QString set = box->tablePath("BackupsetPath");
        set.replace(set.indexOf("%@"), 2, bob->home);
        set.replace(set.indexOf("%@"), 2, QString(kBob));
        QDir().mkpath(QFileInfo(set).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(set, QStringList{tree}));
        // A plain account: an account of no known kind is walked as a deduplicating one.
        const QString login = QFileInfo(set).absolutePath() + "/CxLoginDetails.plist";
        ASSERT_TRUE(cx::platform::Plist::writeFile(login, QVariantMap{{"Username", kBob}, {"isZeb", true}, {"dedup", "off"}}));
        ::chown(QFile::encodeName(login).constData(), bob->uid, bob->gid);
        for (QString p = QFileInfo(set).absolutePath(); p.startsWith(bob->home) && p != bob->home;
             p = QFileInfo(p).absolutePath())
            ::chown(QFile::encodeName(p).constData(), bob->uid, bob->gid);
        ::chown(QFile::encodeName(set).constData(), bob->uid, bob->gid);
    }
    QString markerPath() const { return box->tablePath("uninstallationCheck").replace("%@", "caldrix"); }

    // Starts the daemon with alice's backup running the utility and bob's walk
    // under way.
    void startWork(std::unique_ptr<FrameClient>& app, std::unique_ptr<FrameClient>& walker) {
        QFile::remove(account.runLog);
        QFile::remove(box->tablePath("LogoutStatePath"));
        box->setConsoleUser("alice");
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 20000));
        app = box->application("alice", kAlice, "alice");
        ASSERT_TRUE(app);
        ASSERT_TRUE(app->send(cx::msg::name::clientCoreOperation,
                              QJsonObject{{"actionType", 0}, {"operationStartType", 0}, {"userName", kAlice},
                                          {"profileName", "alice"}, {"operationType", 0},
                                          {"operationDetailedType", 0}, {"serverType", 0}}));
        ASSERT_TRUE(app->waitFor("operationProgress", 20000));
        ASSERT_TRUE(waitForFileText(account.runLog, "end", 30000)) << "the utility did not start";
        walker = box->application("bob", kBob);
        ASSERT_TRUE(walker);
        ASSERT_TRUE(walker->send(cx::msg::name::Enumeration,
                                 QJsonObject{{"type", "NormalEnumeration"}, {"UserName", kBob}, {"Profile", "bob"}}));
        for (QDeadlineTimer t(20000); !t.hasExpired();) {
            walker->pump(10);
            for (const auto& f : walker->framesOfType(cx::msg::name::scanningStatus))
                if (f.data["state"].toString() == "start") return;
        }
        FAIL() << "the walk did not start";
    }
    bool walkEnded(FrameClient& walker) {
        walker.pump(0);
        for (const auto& f : walker.framesOfType(cx::msg::name::scanningStatus))
            if (f.data["state"].toString() == "stop") return true;
        return false;
    }

    cx::test::StandInAccount account;
    std::unique_ptr<Sandbox> box;
};

}  // namespace

TEST_F(ShutdownStress, EndedFiftyTimesDuringAWalkAndABackupLeavesNothingRunning) {
    int midWalk = 0;
    qsizetype outputSeen = 0;
    const int rounds = stressRounds();
    ASSERT_GT(rounds, 0) << "CALDRIX_STRESS_ROUNDS must be a positive number";
    for (int round = 0; round < rounds; ++round) {
        const bool bySignal = round % 2 == 0;
        SCOPED_TRACE(QStringLiteral("round %1, %2").arg(round).arg(bySignal ? "SIGTERM" : "self-exit").toStdString());
        std::unique_ptr<FrameClient> app, walker;
        ASSERT_NO_FATAL_FAILURE(startWork(app, walker));
        const pid_t daemon = pid_t(box->daemonPid());
        const QList<Proc> before = leftovers(daemon, box->root());
        ASSERT_FALSE(before.isEmpty()) << "the backup runs no utility";
        if (!walkEnded(*walker)) ++midWalk;

        int code = 0;
        if (bySignal) {
            // An over-installation: the installer's marker, then SIGTERM; the
            // daemon stops the operations and ends in order by itself.
            QDir().mkpath(QFileInfo(markerPath()).absolutePath());
            QFile(markerPath()).open(QIODevice::WriteOnly);
            ASSERT_EQ(::kill(daemon, SIGTERM), 0);
            EXPECT_TRUE(box->waitForDaemonExit(20000, &code)) << "the daemon did not end on SIGTERM";
            EXPECT_EQ(code, 0);
        } else {
            // Bob's application was signed in when he left; his session coming
            // back to the console makes the daemon end itself.
            ASSERT_TRUE(cx::platform::Plist::writeFile(
                box->tablePath("LogoutStatePath"),
                QVariantList{QVariantMap{{"UserName", "bob"}, {"LoginState", true}, {"LogoutState", false},
                                         {"BackupProgressState", false}}},
                cx::platform::PlistFormat::Xml, 0644));
            box->setConsoleUser("bob");
            EXPECT_TRUE(box->waitForDaemonExit(20000, &code)) << "the daemon did not end itself";
            EXPECT_EQ(code, 0);
        }
        const QList<Proc> left = leftovers(daemon, box->root());
        EXPECT_TRUE(left.isEmpty()) << "outlived the daemon:\n" << describe(left);
        const QString output = box->daemonOutput();
        const QString report = sanitizerReport(output.mid(outputSeen));
        outputSeen = output.size();
        EXPECT_TRUE(report.isEmpty()) << report.toStdString();
        box->stopDaemon(0);  // reaps, and clears whatever is left in its group
        for (const Proc& p : left) ::kill(p.pid, SIGKILL);
        if (HasFailure()) break;
    }
    // The stops landed while the walk was still going at least sometimes;
    // otherwise this test would not show what it claims.
    EXPECT_GT(midWalk, 0);
    RecordProperty("stopsDuringTheWalk", midWalk);
}
