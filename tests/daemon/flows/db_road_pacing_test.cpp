// The database road's pauses: taken while a walk of the set still fills the
// table (and while the backup is paused), never once the walk has ended,
// unless the pacing plist asks for the fixed pauses.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/platform/Clock.h"
#include "daemon/flows/CaldrixDBFetchBackupProcessFileCreator.h"
#include "support/FlowsFixture.h"

using namespace cx::flows;
using namespace cx::flows::test;

namespace {

// Every pause the creator asks of the platform clock; nothing sleeps.
class PauseRecorder : public cx::platform::Clock {
public:
    qint64 scaledMs(qint64 ms) const override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (std::this_thread::get_id() == owner_) asked_ << ms;
        }
        if (onAsk) onAsk(ms);
        return real ? ms : 0;
    }
    bool real = false;                   // the pause lasts as asked (it must be cut short)
    std::function<void(qint64)> onAsk;  // runs as a pause begins
    QList<qint64> asked() const {
        std::lock_guard<std::mutex> g(m_);
        return asked_;
    }

private:
    mutable std::mutex m_;
    mutable QList<qint64> asked_;
    std::thread::id owner_ = std::this_thread::get_id();
};

constexpr qint64 kPage = 2001, kEmpty = 1001, kFullList = 3001, kPausedPoll = 2002;

QVariantList rows(int from, int to) {
    QVariantList out;
    for (int i = from; i < to; ++i) out << QVariantMap{{"FILE_PATH", QString("/data/f%1").arg(i)}, {"FILE_SIZE", 100}};
    return out;
}

struct Script {
    // Page calls: the rows each returns, and whether the walk still runs after it.
    struct Step {
        int from, to;
        bool walking;
        int pausedPolls;  // the backup reads as paused this many times after the call
    };
    QList<Step> steps{{0, 2000, true, 0},      // walking: page pause
                      {2000, 4000, true, 0},   // walking: four full lists and a page pause
                      {0, 0, true, 0},         // empty while walking: waits for the walk
                      {4000, 8000, false, 1},  // the walk has ended; the user pauses the backup once
                      {0, 0, false, 0},        // one more pass for the walk's last commit
                      {0, 0, false, 0}};
    int call = 0;
    bool walking = true;
    int pausedPolls = 0;

    QVariantMap page(quint64) {
        if (call >= steps.size()) return {};
        const Step s = steps[call++];
        walking = s.walking;
        pausedPolls = s.pausedPolls;
        if (s.from == s.to) return {};
        return {{"AllFiles", rows(s.from, s.to)}, {"ROW_ID", s.to}};
    }
};

}  // namespace

TEST(DbRoadPacing, PausesOnlyWhileTheWalkFillsTheTableUnlessFixed) {
    struct Case {
        const char* what;
        bool fixed, inProgressHook;
        int listsWaiting;  // what the engines have not taken yet; -1: not asked
        int page, fullList, empty, pausedPoll;
    };
    const Case cases[] = {
        {"walk in progress and readiness", false, true, -1, 2, 4, 1, 1},
        {"readiness only (checksum pass counts as filling)", false, false, -1, 2, 4, 1, 1},
        {"fixed pauses", true, true, -1, 3, 8, 2, 1},
        {"engines still have a list to work on", false, true, 1, 2, 4, 1, 1},
        {"engines wait for a list: nothing to spare the walk for", false, true, 0, 0, 0, 1, 1},
        {"fixed pauses whatever the engines do", true, true, 0, 3, 8, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlowsSandbox sb;
        RecordingDelegate rec;
        Script script;
        PauseRecorder clock;
        cx::platform::Clock::setInstance(&clock);
        {
            CaldrixDBFetchBackupProcessFileCreator creator;
            creator.setDelegate(&rec);
            creator.setUserName("acct");
            creator.setProfileName("alice");
            creator.setPathForOperationFolder(sb.root + "/op");
            creator.setPageSource([&](quint64 offset) { return script.page(offset); });
            creator.setReadinessTest([&] { return !script.walking; });
            if (c.inProgressHook) creator.setEnumerationInProgressTest([&] { return script.walking; });
            creator.setPausedTest([&] { return script.pausedPolls-- > 0; });
            if (c.listsWaiting >= 0) creator.setListsWaitingSource([&] { return qint64(c.listsWaiting); });
            CaldrixDBFetchBackupProcessFileCreator::Pauses p;
            p.afterPageMs = kPage;
            p.afterEmptyPageMs = kEmpty;
            p.afterFullFileMs = kFullList;
            p.pausedPollMs = kPausedPoll;
            p.fixed = c.fixed;
            creator.setPauses(p);
            creator.startProcessFileCreation();
        }
        cx::platform::Clock::setInstance(nullptr);
        const QList<qint64> asked = clock.asked();
        EXPECT_EQ(asked.count(kPage), c.page);
        EXPECT_EQ(asked.count(kFullList), c.fullList);
        EXPECT_EQ(asked.count(kEmpty), c.empty);
        EXPECT_EQ(asked.count(kPausedPoll), c.pausedPoll);
        EXPECT_EQ(asked.size(), c.page + c.fullList + c.empty + c.pausedPoll);
        EXPECT_EQ(rec.completions, 1);
        const QStringList lines = allListedLines(sb.root + "/op", "File");
        EXPECT_EQ(lines.size(), 8000) << "every row listed once";
        EXPECT_EQ(QSet<QString>(lines.cbegin(), lines.cend()).size(), 8000);
    }
}

// A pause taken while the walk ran ends with the walk: were it slept out,
// this test would sit for an hour (and fail on the test timeout).
TEST(DbRoadPacing, APauseTakenDuringTheWalkEndsWhenTheWalkEnds) {
    FlowsSandbox sb;
    RecordingDelegate rec;
    std::atomic<bool> walking{true};
    std::thread walkEnds;
    int calls = 0;
    CaldrixDBFetchBackupProcessFileCreator creator;
    creator.setDelegate(&rec);
    creator.setUserName("acct");
    creator.setPathForOperationFolder(sb.root + "/op");
    creator.setPageSource([&](quint64) -> QVariantMap {
        if (calls++ > 0) return {};
        walkEnds = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            walking = false;
        });
        return {{"AllFiles", rows(0, 10)}, {"ROW_ID", 10}};
    });
    creator.setReadinessTest([&] { return !walking; });
    creator.setEnumerationInProgressTest([&] { return bool(walking); });
    CaldrixDBFetchBackupProcessFileCreator::Pauses p;
    p.afterPageMs = 3600 * 1000;
    creator.setPauses(p);
    creator.startProcessFileCreation();
    walkEnds.join();
    EXPECT_EQ(rec.completions, 1);
    EXPECT_EQ(allListedLines(sb.root + "/op", "File").size(), 10);
}

// A full list goes to the engines before the road pauses after it, and a
// pause ends as soon as the engines have taken every list (they would
// otherwise sit idle for the rest of it).
TEST(DbRoadPacing, ListsReachTheEnginesBeforeAnyPauseAndPausesEndWhenTheyRunDry) {
    FlowsSandbox sb;
    PauseRecorder clock;
    cx::platform::Clock::setInstance(&clock);
    struct Announcing : RecordingDelegate {
        PauseRecorder* clock = nullptr;
        QList<int> fullListPausesBefore;
        std::function<void()> onCreate;
        void didCreateFileWithIndexandCummulativeStaticsandFileName(quint64 index, const QVariantMap& stats,
                                                                   const QString& name) override {
            fullListPausesBefore << int(clock->asked().count(3600 * 1000));
            if (onCreate) onCreate();
            RecordingDelegate::didCreateFileWithIndexandCummulativeStaticsandFileName(index, stats, name);
        }
    } rec;
    rec.clock = &clock;
    std::atomic<bool> walking{true};
    std::atomic<qint64> waiting{1};  // the engines are busy with lists written before
    constexpr qint64 kHour = 3600 * 1000;  // never slept out: the test would time out
    clock.real = true;
    // The engines take the waiting list as the pause begins.
    clock.onAsk = [&](qint64 ms) {
        if (ms == kHour) waiting = 0;
    };
    int calls = 0;
    {
        CaldrixDBFetchBackupProcessFileCreator creator;
        creator.setDelegate(&rec);
        creator.setUserName("acct");
        creator.setPathForOperationFolder(sb.root + "/op");
        creator.setPageSource([&](quint64) -> QVariantMap {
            if (calls++ > 0) {
                walking = false;
                return {};
            }
            return {{"AllFiles", rows(0, 4000)}, {"ROW_ID", 4000}};  // four full lists
        });
        creator.setReadinessTest([&] { return !walking; });
        creator.setEnumerationInProgressTest([&] { return bool(walking); });
        creator.setListsWaitingSource([&] { return waiting.load(); });
        rec.onCreate = [&] { waiting = 1; };
        CaldrixDBFetchBackupProcessFileCreator::Pauses p;
        p.afterPageMs = p.afterFullFileMs = kHour;
        p.afterEmptyPageMs = 0;
        creator.setPauses(p);
        creator.startProcessFileCreation();
    }
    cx::platform::Clock::setInstance(nullptr);
    EXPECT_EQ(rec.created, (QStringList{"File_0", "File_1", "File_2", "File_3"}));
    EXPECT_EQ(rec.fullListPausesBefore, (QList<int>{0, 1, 2, 3})) << "each list handed over before its own pause";
    EXPECT_EQ(clock.asked().count(kHour), 4) << "one pause after each full list, cut short; none after the page";
    EXPECT_EQ(rec.completions, 1);
}

TEST(DbRoadPacing, SettingsKeepTheirKeysAndFixedPausesComeFromTheSameFile) {
    FlowsSandbox sb;
    const QString file = sb.table.value("FileEnumerationSettings").toString();
    struct Case {
        QVariantMap settings;
        qint64 page, empty, fullList, poll;
        bool fixed;
    };
    const Case cases[] = {
        {{}, 2000, 1000, 3000, 2000, false},
        {{{"dbpagedelay", 0.5}, {"dbemptypagedelay", 0.25}, {"dbfulllistdelay", 1.0}, {"dbpausedpolldelay", 4}},
         500, 250, 1000, 4000, false},
        {{{"dbpagedelay", -1}, {"fixedpauses", true}}, 2000, 1000, 3000, 2000, true},
        {{{"dbfulllistdelay", "soon"}, {"fixedpauses", false}}, 2000, 1000, 3000, 2000, false},
    };
    for (const Case& c : cases) {
        QFile::remove(file);
        if (!c.settings.isEmpty()) cx::platform::Plist::writeFile(file, c.settings);
        const auto p = CaldrixDBFetchBackupProcessFileCreator::pausesFromSettings();
        EXPECT_EQ(p.afterPageMs, c.page);
        EXPECT_EQ(p.afterEmptyPageMs, c.empty);
        EXPECT_EQ(p.afterFullFileMs, c.fullList);
        EXPECT_EQ(p.pausedPollMs, c.poll);
        EXPECT_EQ(p.fixed, c.fixed);
    }
}
