// 200 account-script calls through the daemon's HTTPS client against the
// maker-server stand-in, beside curl posting the same requests in the same run
// (alternating), with the 1-minute load average printed beside each figure.
//   bench_account_script [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include "common/platform/Plist.h"
#include "daemon/oplogs/LoginScriptController.h"
#include "standins/maker-server/MakerServer.h"
#include "standins/maker-server/StandInThread.h"
#include "tests/daemon/foundation/account_sandbox.h"

namespace {
constexpr int kCalls = 200;
const QString kUser = "bench@x.com";

struct World {
    cx::test::AccountSandbox box;
    cx::standins::StandInThread host;
    cx::standins::MakerServer* server = nullptr;
    QString caFile;
    World() {
        host.call([&] {
            server = new cx::standins::MakerServer;
            server->start();
            server->addAccount(kUser, {"pw", {{"accstat", "Y"}, {"acctype", "TVSYNC"}, {"quota", "1048576"}}});
        });
        host.atExit([this] { delete server; });
        caFile = box.root + "/root.pem";
        cx::test::AccountSandbox::writeText(caFile, server->certificate().toPem());
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificate(server->certificate());
        QSslConfiguration::setDefaultConfiguration(conf);
        box.setKey("AccountWebServerAddress", server->baseUrl());
        box.setKey("UserDetailsPath", box.root + "/app/%@/UserDetails.plist");
        box.setKey("DeduplicationSettingFilePath", box.root + "/app/%@/DeduplicationSetting.plist");
        box.setKey("ScriptCallTime", box.root + "/app/%@/ScriptCallTime.plist");
        box.setKey("WhitelistedProxySetting", box.root + "/app/WhitelistedProxySetting.plist");
        QDir().mkpath(box.root + "/app/" + kUser);
        LoginScriptController::sharedController()->setPasswordSource([](const QString&, const QString&) { return QString("pw"); });
    }
};
World* world = nullptr;

double loadAverage() {
    double l = 0;
    return getloadavg(&l, 1) == 1 ? l : -1;
}

void BM_AccountScript(benchmark::State& state) {
    auto* c = LoginScriptController::sharedController();
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            c->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
                kUser, nullptr, QString(), nullptr, "Online backup", false);
            if (!c->makeScriptCallPerDay()) state.SkipWithError("account script failed");
            c->cleanupMemberVariable();
        }
    }
    state.counters["load1"] = loadAverage();
    state.counters["ms_per_call"] = benchmark::Counter(double(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert) ;
}

void BM_Curl(benchmark::State& state) {
    const QString url = world->server->baseUrl() + "/cgi-bin/v1/user-details.cgi?";
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            QProcess p;
            p.start("curl", {"-s", "-o", "/dev/null", "--cacert", world->caFile, "-A", "Caldrix Mac:bench", "-H",
                             "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                             "username=bench%40x.com&password=pw", url});
            if (!p.waitForFinished(60000) || p.exitCode() != 0) state.SkipWithError("curl failed");
        }
    }
    state.counters["load1"] = loadAverage();
    state.counters["ms_per_call"] = benchmark::Counter(double(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

}  // namespace

// Alternated: the daemon's client, curl, the client, curl, ...
BENCHMARK(BM_AccountScript)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    world = new World;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete world;
    return 0;
}
