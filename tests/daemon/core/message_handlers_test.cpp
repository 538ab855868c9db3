// The message-handler registry: handled types run their handlers in order, an
// unserved type is traced (and refused where its sender waits), and the
// controller's authorisation runs before any lookup.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "common/FrameCodec.h"
#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/FrameClient.h"

using cx::core::IPCMessage;
using cx::core::MessageHandlerRegistry;
using cx::test::FrameClient;

namespace {

struct RecordingSink : cx::core::FrameSink {
    QList<QByteArray> frames;
    void writeFrame(const QList<cx::core::TCPConnectionRef>&, const QByteArray& frame, int) override { frames << frame; }
};

class MessageHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const QString res = dir.filePath("res");
        QDir().mkpath(res);
        trace = dir.filePath("log/DaemonTrace.log");
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            res + "/Localizable.plist",
            QVariantMap{{"TCPPortFile", dir.filePath("run/TCPPort.plist")}, {"DaemonTraceFilePath", trace}}));
        // This process's own uid owns the profile "tester"; "other" is someone else.
        QFile f(dir.filePath("passwd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("tester:x:%1:%2::%3:/bin/sh\nother:x:61999:61999::%3:/bin/sh\n")
                    .arg(::geteuid())
                    .arg(::getegid())
                    .arg(dir.path())
                    .toUtf8());
        f.close();
        qputenv("CALDRIX_RESOURCE_DIR", res.toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    QString traceText() const {
        QFile f(trace);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static IPCMessage message(const QString& type, const QJsonObject& data = {}) {
        auto conn = std::make_shared<cx::core::TCPConnection>();
        conn->id = 7;
        return IPCMessage{type, data, QJsonObject{{"type", type}, {"data", data}}, conn};
    }

    QTemporaryDir dir;
    QString trace;
    UserDS registry;
};

}  // namespace

TEST_F(MessageHandlers, HandlersOfATypeRunInTheOrderAddedAndOnlyForThatType) {
    MessageHandlerRegistry r;
    QStringList calls;
    r.add(cx::msg::Enumeration, [&](const IPCMessage&, const QVariantMap& d) { calls << "core:" + d.value("type").toString(); });
    r.add(cx::msg::Enumeration, [&](const IPCMessage&, const QVariantMap&) { calls << "enumeration"; });
    r.add(cx::msg::CalculateSize, [&](const IPCMessage&, const QVariantMap&) { calls << "size"; });
    EXPECT_TRUE(r.dispatch(message("Enumeration"), cx::msg::Enumeration, {{"type", "NormalEnumeration"}}));
    EXPECT_EQ(calls, (QStringList{"core:NormalEnumeration", "enumeration"}));
    EXPECT_TRUE(r.handles(cx::msg::CalculateSize));
    EXPECT_FALSE(r.handles(cx::msg::BackupRestore));
    r.clear();
    EXPECT_FALSE(r.handles(cx::msg::Enumeration));
}

TEST_F(MessageHandlers, AnUnservedTypeIsTracedOnceAndRefusedOnlyWhereAnAnswerIsAwaited) {
    MessageHandlerRegistry r;
    RecordingSink sink;
    r.setFrameSink(&sink);
    r.expect(cx::msg::BackupRestore, "checkForBackup");
    r.expectsAnswer(cx::msg::CalculateSize, "UpdateFileSize");

    const struct {
        int code;
        const char* type;
        QString traced;
        bool refused;
    } cases[] = {
        {cx::msg::BackupRestore, "BackupRestore", "checkForBackup [{\"UserName\":\"u\"}]: not available in this daemon yet", false},
        {cx::msg::SetToolTip, "SetToolTip", "Received \"SetToolTip\" (2): nothing to do for it", false},
        {cx::msg::CalculateSize, "CalculateSize", "Received \"CalculateSize\" (41): nothing to do for it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        sink.frames.clear();
        EXPECT_FALSE(r.dispatch(message(c.type), c.code, {{"UserName", "u"}}));
        EXPECT_EQ(traceText().count(c.traced), 1) << traceText().toStdString();
        ASSERT_EQ(sink.frames.size(), c.refused ? 1 : 0);
        if (!c.refused) continue;
        cx::FrameDecoder decoder;
        decoder.feed(sink.frames.first());
        const auto body = decoder.next();
        ASSERT_TRUE(body);
        const QJsonObject refusal = QJsonDocument::fromJson(*body).object();
        EXPECT_EQ(refusal.value("type").toString(), "UpdateFileSize");
        EXPECT_EQ(refusal.value("data").toObject().value("status").toString(), "refused");
        EXPECT_TRUE(refusal.value("data").toObject().value("error").toString().contains("CalculateSize"));
    }
}

TEST_F(MessageHandlers, TheControllerAuthorisesBeforeItLooksAHandlerUp) {
    CaldrixDaemonController controller(&registry);
    QList<QVariantMap> served;
    controller.messageHandlers().add(cx::msg::BackupRestore,
                                     [&](const IPCMessage&, const QVariantMap& d) { served << d; });
    controller.initializeTCPServer();
    auto client = FrameClient::connectTo(controller.listeningPort());
    ASSERT_TRUE(client);
    auto pumpUntil = [](const std::function<bool()>& done) {
        for (QDeadlineTimer t(5000); !done() && !t.hasExpired();) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };

    // Before identifying: refused, no handler runs.
    ASSERT_TRUE(client->send("BackupRestore", QJsonObject{{"profileName", "tester"}}));
    ASSERT_TRUE(pumpUntil([&] { return traceText().contains("has not identified itself"); }));
    EXPECT_TRUE(served.isEmpty());

    ASSERT_TRUE(client->identify(FrameClient::Role::Application, "tester", "t@example.com"));
    // Another profile's request is refused by the same checks, still before the lookup.
    if (::geteuid() != 0) {
        ASSERT_TRUE(client->send("BackupRestore", QJsonObject{{"profileName", "other"}}));
        ASSERT_TRUE(pumpUntil([&] { return traceText().contains("names the profile \"other\""); }));
        EXPECT_TRUE(served.isEmpty());
    }
    ASSERT_TRUE(client->send("BackupRestore", QJsonObject{{"profileName", "tester"}, {"n", 1}}));
    ASSERT_TRUE(pumpUntil([&] { return !served.isEmpty(); }));
    EXPECT_EQ(served.first().value("n").toInt(), 1);
    // A type nobody serves reaches the registry's one trace, after the same checks.
    ASSERT_TRUE(client->send("StopSync", QJsonObject{{"profileName", "tester"}}));
    EXPECT_TRUE(pumpUntil([&] { return traceText().contains("stopSyncForUserlogginProfileName"); }));
}
