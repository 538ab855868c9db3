#include <gtest/gtest.h>

#include <QJsonDocument>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/FrameCodec.h"
#include "common/platform/Plist.h"
#include "daemon/core/UserDS.h"
#include "tests/daemon/foundation/account_sandbox.h"

using cx::core::FrameSink;
using cx::core::TCPConnection;
using cx::core::TCPConnectionRef;

namespace {

// Records which connection got which message type.
class RecordingSink : public FrameSink {
public:
    void writeFrame(const QList<TCPConnectionRef>& targets, const QByteArray& frame, int) override {
        cx::FrameDecoder d;
        d.feed(frame);
        const QString type = cx::parseMessage(*d.next())->type;
        std::lock_guard<std::mutex> g(m);
        for (const auto& t : targets) writes.append({t->id, type});
    }
    QList<std::pair<quint64, QString>> take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(writes, {});
    }
    std::mutex m;
    QList<std::pair<quint64, QString>> writes;
};

TCPConnectionRef conn(quint64 id) {
    auto c = std::make_shared<TCPConnection>();
    c->id = id;
    c->localPort = 4000;
    return c;
}

QJsonObject message(const char* type) { return QJsonObject{{"type", type}, {"data", ""}}; }

struct Registry : ::testing::Test {
    void SetUp() override {
        ds.setFrameSink(&sink);
        ds.setConsoleUserProvider([this] { return console; });
    }
    UserDS ds;
    RecordingSink sink;
    QString console = "alice";
};

}  // namespace

TEST_F(Registry, LaterRegistrationReplacesOnlyItsOwnKindOfConnection) {
    ds.addEntryForUseratProfilewithSocetIDifClient("u1", "alice", conn(1), true);
    ds.addEntryForUseratProfilewithSocetIDifClient("u1", "alice", conn(2), false);
    ds.addEntryForUseratProfilewithSocetIDifClient("u2", "alice", conn(3), true);
    EXPECT_EQ(ds.socketOnProfile("alice")->id, 3u);
    EXPECT_EQ(ds.MonitorSocketOnProfile("alice")->id, 2u);
    EXPECT_EQ(ds.userLoggedInProfile("alice"), "u2");
    EXPECT_TRUE(ds.userLoggedInProfile("bob").isNull());
    EXPECT_EQ(ds.getProfileUserDetails(), (QVariantMap{{"alice", "u2"}}));
    // The set of a user's profiles only grows.
    EXPECT_EQ(ds.profilesForUser("u1"), QSet<QString>{"alice"});
    EXPECT_EQ(ds.profilesForUser("u2"), QSet<QString>{"alice"});
    // A monitor registration also records the profile's user.
    ds.addEntryForUseratProfilewithSocetIDifClient("u3", "alice", conn(4), false);
    EXPECT_EQ(ds.userLoggedInProfile("alice"), "u3");
    EXPECT_EQ(ds.socketOnProfile("alice")->id, 3u);
}

TEST_F(Registry, MonitorWriterTargetsOneProfileOrEveryMonitor) {
    ds.sendDatatagtoProfile(message("X"), 1, std::nullopt);
    EXPECT_TRUE(sink.take().isEmpty());
    ds.addEntryForUseratProfilewithSocetIDifClient("u1", "alice", conn(1), false);
    ds.addEntryForUseratProfilewithSocetIDifClient("u2", "bob", conn(2), false);
    ds.addEntryForUseratProfilewithSocetIDifClient("u2", "bob", conn(3), true);
    auto all = sink.take();
    ds.sendDatatagtoProfile(message("X"), 1, std::nullopt);
    all = sink.take();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (QList<std::pair<quint64, QString>>{{1, "X"}, {2, "X"}}));
    ds.sendDatatagtoProfile(message("Y"), 1, QString("bob"));
    EXPECT_EQ(sink.take(), (QList<std::pair<quint64, QString>>{{2, "Y"}}));
    ds.sendDatatagtoProfile(message("Z"), 1, QString("carol"));
    EXPECT_TRUE(sink.take().isEmpty());
}

TEST_F(Registry, ApplicationWriterWithAProfileGoesOnlyToTheConsoleProfileOfThatUser) {
    ds.addEntryForUseratProfilewithSocetIDifClient("u1", "alice", conn(1), true);
    ds.addEntryForUseratProfilewithSocetIDifClient("u1", "bob", conn(2), true);
    ds.addEntryForUseratProfilewithSocetIDifClient("u2", "carol", conn(3), true);

    // The given profile only selects this branch: the console profile is the target.
    ds.sendDatatagtoProfileforUser(message("A"), 100, QString("bob"), "u1");
    EXPECT_EQ(sink.take(), (QList<std::pair<quint64, QString>>{{1, "A"}}));
    // The console profile is signed in with another account user: nothing.
    ds.sendDatatagtoProfileforUser(message("B"), 100, QString("carol"), "u2");
    EXPECT_TRUE(sink.take().isEmpty());
    console = "";
    ds.sendDatatagtoProfileforUser(message("C"), 100, QString("alice"), "u1");
    EXPECT_TRUE(sink.take().isEmpty());
    // Without a profile: every profile on which the user is recorded.
    ds.sendDatatagtoProfileforUser(message("D"), 100, std::nullopt, "u1");
    auto w = sink.take();
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w, (QList<std::pair<quint64, QString>>{{1, "D"}, {2, "D"}}));
}

TEST_F(Registry, StoredAccountTypeChangesOnlyWhileUpdatesAreAllowed) {
    EXPECT_FALSE(ds.storedUserType("u"));
    ds.setUserTypeforUserName(EUserDedup, "u");
    ds.setUserTypeforUserName(EUserNone, "u");
    EXPECT_EQ(ds.storedUserType("u"), EUserDedup);
    ds.setShouldUpdateDedupType(true);
    ds.setUserTypeforUserName(EUserDedupEnabled, "u");
    EXPECT_EQ(ds.storedUserType("u"), EUserDedupEnabled);
}

TEST(RegistryKeys, NamesContainingTheSeparatorDoNotShareAnEntry) {
    cx::core::LazyObjectTable<cx::core::ProfileUserKey, QString> table;
    auto a = table.getOrCreate({"a_b", "c"}, [] { return std::make_shared<QString>("first"); });
    auto b = table.getOrCreate({"a", "b_c"}, [] { return std::make_shared<QString>("second"); });
    EXPECT_NE(a, b);
    EXPECT_EQ(*table.get({"a", "b_c"}), "second");
    EXPECT_EQ(table.size(), 2u);
}

TEST(RegistryKeys, ObjectsAreMadeOncePerKeyUnderConcurrentRequests) {
    UserDS ds;
    cx::core::LazyObjectTable<cx::core::ProfileUserKey, int> table;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<int>> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            got[i] = ds.withLock([&] {
                return table.getOrCreate({"alice", "u"}, [&] {
                    ++made;
                    return std::make_shared<int>(7);
                });
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

// The account kind read from the account's own files until one is stored.
TEST(RegistryAccountKind, ReadFromTheAccountsFilesAndStoredOnceKnown) {
    cx::test::AccountSandbox box;
    const QString alice = box.addUser("alice", 63101);
    const QString bob = box.addUser("bob", 63102);
    box.setConsoleUser("alice");
    box.setKey("DeduplicationSettingFilePath", box.root + "/app/%@/DeduplicationSetting.plist");
    const QString user = "k@x.com";
    auto login = [&](const QString& home) { return home + "/.local/share/caldrix/" + user + "/CxLoginDetails.plist"; };
    struct Case {
        const char* name;
        QVariantMap userInfo, dedupSetting, aliceLogin, bobLogin;
        bool signedInOnBob;
        EUserType answer;
        bool stored;
    };
    const Case cases[] = {
        {"nothing known yet", {}, {}, {}, {}, false, EUserDedup, false},
        {"login: not on a storage server", {}, {}, {{"isZeb", false}}, {}, false, EUserLegacyServer, true},
        {"login: storage server, no dedup word", {}, {}, {{"isZeb", true}}, {}, false, EUserNone, false},
        {"login: dedup off", {}, {}, {{"isZeb", true}, {"dedup", "off"}}, {}, false, EUserNone, true},
        {"account record: dedup on", {{"dedup", "on"}}, {}, {}, {}, false, EUserDedup, true},
        {"account record and setting", {{"dedup", "on"}}, {{"deduplicationEnabled", true}}, {}, {}, false,
         EUserDedupEnabled, true},
        {"account record wins over the login", {{"accstat", "A"}}, {}, {{"dedup", "on"}}, {}, false, EUserNone, false},
        {"login in the home of the profile signed in", {}, {}, {}, {{"isZeb", true}, {"dedup", "on"}}, true, EUserDedup,
         true},
        {"login in the home of a profile not signed in", {}, {}, {}, {{"dedup", "off"}}, false, EUserDedup, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& p : {box.root + "/app/" + user + "/UserInfo.plist",
                                 box.root + "/app/" + user + "/DeduplicationSetting.plist", login(alice), login(bob)})
            QFile::remove(p);
        if (!c.userInfo.isEmpty()) box.writeText(box.root + "/app/" + user + "/UserInfo.plist", cx::platform::Plist::toData(c.userInfo, cx::platform::PlistFormat::Xml));
        if (!c.dedupSetting.isEmpty())
            box.writeText(box.root + "/app/" + user + "/DeduplicationSetting.plist",
                          cx::platform::Plist::toData(c.dedupSetting, cx::platform::PlistFormat::Xml));
        if (!c.aliceLogin.isEmpty()) box.writeText(login(alice), cx::platform::Plist::toData(c.aliceLogin, cx::platform::PlistFormat::Xml));
        if (!c.bobLogin.isEmpty()) box.writeText(login(bob), cx::platform::Plist::toData(c.bobLogin, cx::platform::PlistFormat::Xml));
        UserDS registry;
        if (c.signedInOnBob) registry.addEntryForUseratProfilewithSocetIDifClient(user, "bob", nullptr, true);
        EXPECT_EQ(registry.typeOfUser(user), c.answer);
        EXPECT_EQ(registry.storedUserType(user).has_value(), c.stored);
        EXPECT_EQ(registry.isDedupServerForUserName(user), c.answer == EUserDedup || c.answer == EUserDedupEnabled);
        if (!c.stored) continue;
        // Once stored, the files are not read again.
        QFile::remove(box.root + "/app/" + user + "/UserInfo.plist");
        QFile::remove(login(alice));
        QFile::remove(login(bob));
        EXPECT_EQ(registry.typeOfUser(user), c.answer);
    }
    // A name that would climb out of the account folders is never filled into a path.
    UserDS registry;
    EXPECT_EQ(registry.typeOfUser("../etc"), EUserNone);
    EXPECT_FALSE(registry.storedUserType("../etc").has_value());
}

// Holders of a kind read earlier (the backup-set databases) read it again when
// this stamp moves: it moves when a stored kind is added or changed, never on
// a plain answer.
TEST(RegistryAccountKind, StampMovesWhenAStoredKindChanges) {
    UserDS registry;
    const quint64 start = registry.userTypeStamp();
    registry.setUserTypeforUserName(EUserNone, "a@x");
    const quint64 added = registry.userTypeStamp();
    EXPECT_NE(added, start);
    EXPECT_EQ(registry.typeOfUser("a@x"), EUserNone);
    registry.setUserTypeforUserName(EUserDedup, "a@x");  // a stored kind stays unless updates are allowed
    EXPECT_EQ(registry.userTypeStamp(), added);
    registry.setShouldUpdateDedupType(true);
    registry.setUserTypeforUserName(EUserNone, "a@x");  // the same kind again
    EXPECT_EQ(registry.userTypeStamp(), added);
    registry.setUserTypeforUserName(EUserDedupEnabled, "a@x");
    EXPECT_NE(registry.userTypeStamp(), added);
    EXPECT_EQ(registry.typeOfUser("a@x"), EUserDedupEnabled);
}
