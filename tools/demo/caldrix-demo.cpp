// Starts the daemon in a sandbox, talks to it as an application and as a
// monitor, prints every frame exchanged, and stops it.
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <cstdio>

#include "common/FrameCodec.h"
#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

void say(const QString& text) { std::printf("%s\n", qPrintable(text)); }

void sent(const QString& who, const QJsonObject& message) {
    say(QStringLiteral("  %1 -> daemon   %2").arg(who, QString::fromUtf8(compact(message))));
}

// Prints what a client received since the last call.
void received(const QString& who, FrameClient& client, int& shown) {
    client.pump(300);
    const auto& frames = client.frames();
    for (; shown < frames.size(); ++shown)
        say(QStringLiteral("  daemon -> %1   %2").arg(who, QString::fromUtf8(frames[shown].body)));
}

QJsonObject ping(const char* type, const QString& profile, const QString& user) {
    return QJsonObject{{"type", type}, {"data", QJsonObject{{"caldrixUserName", user}, {"profileName", profile}}}};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        say("The daemon runs as root only; start the demo as root.");
        return 1;
    }
    Sandbox::Options options;
    options.daemonProgram = QDir(QCoreApplication::applicationDirPath()).filePath("../bin/CaldrixDaemon");
    Sandbox box(options);
    if (!box.isValid()) {
        say("Sandbox: " + box.error());
        return 1;
    }
    say("Sandbox root: " + box.root());
    say("Users: alice (uid 61001, at the console) and bob (uid 61002)");
    if (!box.startDaemon()) {
        say("The daemon did not start: " + box.error());
        return 1;
    }
    say(QStringLiteral("Daemon running (pid %1); port file %2 says port %3")
            .arg(box.daemonPid())
            .arg(box.tablePath("TCPPortFile"))
            .arg(box.port()));

    say("\n1. Alice's monitor connects and identifies itself");
    auto monitor = box.connectAsUser("alice");
    if (!monitor) return 1;
    int monitorShown = 0, appShown = 0;
    const QJsonObject monitorPing = ping("PingFromMonitor", "alice", "alice@example.com");
    monitor->send(monitorPing);
    sent("monitor", monitorPing);
    received("monitor", *monitor, monitorShown);

    say("\n2. Alice's application connects and identifies itself");
    auto application = box.connectAsUser("alice");
    if (!application) return 1;
    const QJsonObject appPing = ping("PingMessage", "alice", "alice@example.com");
    application->send(appPing);
    sent("app", appPing);
    received("monitor", *monitor, monitorShown);
    received("app", *application, appShown);

    say("\n3. A message handled by a later part of the daemon is received and traced");
    const QJsonObject later{{"type", "CalculateSize"}, {"data", QJsonObject{{"caldrixUserName", "alice@example.com"}}}};
    application->send(later);
    sent("app", later);
    received("app", *application, appShown);

    say("\n4. Bob's program claims to be Alice's application: refused");
    auto intruder = box.connectAsUser("bob");
    if (!intruder) return 1;
    const QJsonObject fake = ping("PingMessage", "alice", "mallory@example.com");
    intruder->send(fake);
    sent("bob", fake);
    received("monitor", *monitor, monitorShown);

    say("\n5. A frame announcing 4 GiB closes only that connection");
    auto broken = box.connect();
    broken->sendRaw(cx::encodeFrameLength(4ull << 30));
    say(QStringLiteral("  closed: %1").arg(broken->waitForDisconnected(3000) ? "yes" : "no"));
    application->send(appPing);
    sent("app", appPing);
    received("monitor", *monitor, monitorShown);

    box.waitForTrace("Refused");
    say("\nDaemon trace:");
    for (const QString& line : box.daemonTrace().split('\n', Qt::SkipEmptyParts)) say("  " + line);
    box.stopDaemon();
    say(QStringLiteral("\nDaemon stopped: %1").arg(box.daemonRunning() ? "no" : "yes"));
    return 0;
}
