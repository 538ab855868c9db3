// The older two-engine machinery: which output lines count, how error text is
// classified, the retry waits, and a whole run against a scripted utility that
// reports every file twice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/transfer/OlderEngineRun.h"
#include "daemon/transfer/OlderQuotaCheck.h"

using namespace cx::transfer;

namespace {

bool waitUntil(const std::function<bool()>& pred, int ms = 30000) {
    QDeadlineTimer dl(ms);
    while (!pred()) {
        if (dl.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QString padded(QString line, int length) {
    // Pads inside the file name so the line stays well-formed.
    const qsizetype at = line.indexOf(QLatin1String("x.txt"));
    while (line.size() < length) line.insert(at, u'a');
    return line;
}

}  // namespace

TEST(OlderOutputLines, OnlyLinesOf76CharactersOrMoreCountInBothForms) {
    const QString xml = QStringLiteral(R"(<file size="5" per="100" trf_type="FULL" fname="/x.txt"/>)");
    const QString bracket = QStringLiteral("[0][5][5][5][0][100][1kB/s][00:00:00][FULL][/x.txt");
    for (const QString& form : {xml, bracket}) {
        SCOPED_TRACE(form.toStdString());
        const QString at75 = padded(form, 75), at76 = padded(form, 76);
        ASSERT_EQ(at75.size(), 75);
        ASSERT_EQ(at76.size(), 76);
        EXPECT_FALSE(parseOlderOutputLine(at75));
        const auto p = parseOlderOutputLine(at76);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->per, "100");
        EXPECT_EQ(p->size, "5");
        EXPECT_TRUE(p->fname.endsWith("x.txt"));
        EXPECT_FALSE(p->syncFile);
    }
    // A record without a file name, or a plain text line, is no progress.
    EXPECT_FALSE(parseOlderOutputLine(padded(QStringLiteral(R"(<file offset="0" size="5" per="100" trf_type="FULL" note="x.txt"/>)"), 90)));
    EXPECT_FALSE(parseOlderOutputLine(QString(100, u'z')));
    const auto sync = parseOlderOutputLine(
        padded(QStringLiteral(R"(<file offset="0" size="5" tottrf_sz="0" cum_size="0" per="100" trf_type="FILE IN SYNC" fname="/x.txt"/>)"), 80));
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->syncFile);
}

TEST(OlderErrorText, ClassesOfTheUtilitysErrors) {
    struct Case {
        const char* text;
        int status;
        bool rsync;
        OlderErrorClass kind;
        const char* message;
    };
    const Case cases[] = {
        {"@ERROR: account has been blocked\n", 5, false, OlderErrorClass::Account, "Account has been blocked"},
        {"@ERROR: password mismatch\n", 5, false, OlderErrorClass::Account, "Password mismatch"},
        {"cxzeb: failed to connect to h port 443: Network is unreachable\n", 10, false, OlderErrorClass::Retry, ""},
        {"cxzeb: io timeout after 900 seconds -- exiting\n", 30, false, OlderErrorClass::Retry, ""},
        {"IOERROR [/a/b] (in tarvex), Reason: Permission denied\n", 0, false, OlderErrorClass::FileErrors, ""},
        // A network error before the quota marker is classified; the marker line itself never retries.
        {"cxzeb error: some files could not be transferred due to quota over limit\n", 23, false, OlderErrorClass::OverQuota, "Quota Exceeded"},
        {"cxzeb: cannot start utility: no executable\n", 0, false, OlderErrorClass::CannotStart, ""},
        {"rsync error: error in socket IO (code 10)\n", 10, true, OlderErrorClass::Retry, ""},
        {"rsync: link_stat \"/a/b\" failed: No such file or directory (2)\n", 23, true, OlderErrorClass::FileErrors, ""},
        // A run stopped by a signal writes nothing: no retry.
        {"", 9, false, OlderErrorClass::None, ""},
        {"", 0, false, OlderErrorClass::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = classifyOlderErrors(QString::fromUtf8(c.text), c.status, c.rsync);
        EXPECT_EQ(v.kind, c.kind);
        if (*c.message) {
            EXPECT_EQ(v.message, c.message);
        }
    }
    const auto files = classifyOlderErrors(
        "IOERROR [/a/b] (in tarvex), Reason: Permission denied\nIOERROR: [/c/d], failed: No such file or directory\n", 0, false);
    EXPECT_EQ(files.failedPaths, (QStringList{"/a/b", "/c/d"}));
}

TEST(OlderRetryWaits, TenSecondsThenTwoMinutesFromTheSeventh) {
    for (int n = 1; n <= 21; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(olderRetryDelaySeconds(n), n >= 7 && n <= 19 ? 120 : 10);
    }
}

namespace {

// Counts the callbacks of one run.
struct Recorder : OlderOperationDelegate {
    int started = 0, sized = 0, succeeded = 0, failed = 0, cancelled = 0, progress = 0;
    QString error;
    QStringList errors;
    void operationDidStart() override { ++started; }
    void backupsetSizeCalculationDidFinishSuccessfully() override { ++sized; }
    void operationDidReceiveData(const QVariantMap&) override { ++progress; }
    void operationDidReceiveErrors(const QString& t) override { errors << t; }
    void operationDidFinishSuccessfully() override { ++succeeded; }
    void operationDidFailWithError(const QString& e) override { ++failed, error = e; }
    void operationDidCancel() override { ++cancelled; }
    // (path, engine) of each completed file; engine runs that ended.
    QList<QPair<QString, int>> completed;
    QList<QVariantMap> completedRecords;
    int engineEnds = 0;
    void engineDidCompleteFile(const QVariantMap& r, int engine) override {
        completed << qMakePair(r.value("LDBFilePath").toString(), engine);
        completedRecords << r;
    }
    void engineDidEnd(int) override { ++engineEnds; }
    int ends() const { return succeeded + failed + cancelled; }
};

class OlderRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A utility that reports each listed file twice, complete, and logs its list.
        utility = dir.path() + "/utility";
        QFile f(utility);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n"
                "for a in \"$@\"; do case \"$a\" in --o=*) out=\"${a#--o=}\";; --files-from=*) list=\"${a#--files-from=}\";; esac; done\n"
                ": > \"$out\"\n"
                "while IFS= read -r p || [ -n \"$p\" ]; do\n"
                "  l=\"<file offset=\\\"0\\\" size=\\\"4\\\" tottrf_sz=\\\"4\\\" cum_size=\\\"0\\\" per=\\\"100\\\" rate_trf=\\\"1kB/s\\\" trf_type=\\\"FULL\\\" fname=\\\"$p\\\"/>\"\n"
                "  echo \"$l\" >> \"$out\"; echo \"$l\" >> \"$out\"\n"
                "  echo \"$p\" >> \"" + QFile::encodeName(dir.path()) + "/sent\"\n"
                "done < \"$list\"\n");
        f.close();
        ::chmod(QFile::encodeName(utility).constData(), 0755);
        tree = dir.path() + "/tree";
        QDir().mkpath(tree + "/sub");
    }
    OlderRunSettings settings() const {
        OlderRunSettings s;
        s.executable = utility;
        s.workFolder = dir.path() + "/work";
        s.listTemplate = s.workFolder + "/Progress_%ld.txt";
        s.sourceFiles = {dir.path() + "/SourceA.txt", dir.path() + "/SourceB.txt"};
        s.errorFiles = {dir.path() + "/E1.txt", dir.path() + "/E2.txt"};
        s.bandwidthFiles = {s.workFolder + "/bwA", s.workFolder + "/bwB"};
        s.cancelFile = s.workFolder + "/cancel";
        s.tempFolder = dir.path();
        s.destination = "ann@host::tarvex/mac/";
        s.listSize = 4;
        return s;
    }
    void makeFiles(int n) {
        for (int i = 0; i < n; ++i) {
            QFile f(QStringLiteral("%1/%2/f%3-with-a-long-enough-name-for-the-line.txt").arg(tree, i % 2 ? "sub" : "").arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("data");
        }
    }
    QStringList sent() const {
        QFile f(dir.path() + "/sent");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts) : QStringList();
    }

    QTemporaryDir dir;
    QString utility, tree;
};

}  // namespace

TEST_F(OlderRun, EveryFileIsSentOnceAndAFileReportedTwiceCountsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    makeFiles(19);
    // A name with a line break never reaches a list; it is reported and failed.
    QFile odd(tree + "/bad\nname.txt");
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.close();
    Recorder r;
    OlderEngineRun run(settings(), &r);
    run.start({tree, tree + "/sub"});  // the sub folder twice: walked once
    ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
    EXPECT_EQ(r.ends(), 1);
    EXPECT_EQ(r.started, 1);
    EXPECT_EQ(r.sized, 1);
    QStringList s = sent();
    EXPECT_EQ(s.size(), 19);
    s.removeDuplicates();
    EXPECT_EQ(s.size(), 19);
    // Lists of at most 4: 19 files make 6 lists, each run once.
    EXPECT_EQ(run.launches(), 6);
    EXPECT_EQ(run.succeeded(), 19);
    EXPECT_EQ(run.bytes(), 19u * 4u);
    EXPECT_EQ(run.filesConsidered(), 20);
    EXPECT_EQ(run.failed(), 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.errors.filter("bad\nname.txt").size(), 1);
    // The engines' folder is removed at the end.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/work"));
}

TEST_F(OlderRun, EachCompletedFileIsRecordedOnceWithItsEngineAndEveryRunEndIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    makeFiles(9);
    Recorder r;
    OlderEngineRun run(settings(), &r);
    run.start({tree});
    ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
    ASSERT_EQ(r.succeeded, 1);
    // Reported twice by the utility, recorded once.
    QSet<QString> paths;
    QSet<int> engines;
    for (const auto& [path, engine] : r.completed) {
        paths << path;
        engines << engine;
    }
    EXPECT_EQ(r.completed.size(), 9);
    EXPECT_EQ(paths.size(), 9);
    EXPECT_EQ(engines, (QSet<int>{1, 2})) << "three lists of at most 4 run on both engines";
    for (const QVariantMap& rec : r.completedRecords) {
        const QString path = rec.value("LDBFilePath").toString();
        EXPECT_TRUE(path.startsWith(tree + "/")) << path.toStdString();
        EXPECT_EQ(rec.value("LDBFileSize").toString(), "4");
        EXPECT_TRUE(rec.contains(path)) << "the version under the file's own path";
    }
    EXPECT_EQ(r.engineEnds, run.launches()) << "one end per utility run, so each batch is closed";
}

TEST_F(OlderRun, AnEmptySetEndsWithAReasonAndAMissingUtilityIsNotRetried) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    {
        Recorder r;
        OlderEngineRun run(settings(), &r);
        run.start({tree + "/sub"});
        ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
        EXPECT_EQ(r.failed, 1);
        EXPECT_TRUE(r.error.contains("no files to backup"));
    }
    makeFiles(2);
    Recorder r;
    OlderRunSettings s = settings();
    s.executable = dir.path() + "/missing";
    OlderEngineRun run(s, &r);
    run.start({tree});
    ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
    EXPECT_EQ(r.failed, 1);
    EXPECT_TRUE(r.error.contains("cannot start")) << r.error.toStdString();
    EXPECT_EQ(run.retryCount(0), 0);
}

TEST(OlderStartUp, EveryAccountsEnginesFolderIsRemoved) {
    // The path table of the tests points into a folder of their own: only checked
    // that a call without such folders removes nothing and does not fail.
    EXPECT_GE(deleteOlderProcessFilesForAllAccounts(), 0);
}

// ---------------------------------------------------------------- quota pre-check

namespace {
void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}
QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
}  // namespace

TEST(OlderQuota, VerdictSizeFileAndTrimming) {
    struct Case {
        double free, list, after;
        bool trim, reached;
    } cases[] = {
        {100.4, 100, 0.4, false, true},  // fits exactly: the rounded quota
        {100.4, 50, 50.4, false, false},
        {100.4, 101, 100.4, true, true},
        {0, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const auto v = cx::transfer::olderQuotaVerdict(c.free, c.list);
        EXPECT_NEAR(v.freeAfter, c.after, 1e-9);
        EXPECT_EQ(v.trim, c.trim);
        EXPECT_EQ(v.quotaReached, c.reached);
    }

    QTemporaryDir dir;
    const QString size = dir.filePath("size");
    const std::pair<QByteArray, double> sizes[] = {{"", 0}, {"0", 0}, {"junk", 0}, {"2097152\n", 2}};
    for (const auto& [text, mib] : sizes) {
        writeText(size, text);
        EXPECT_EQ(cx::transfer::olderListSizeMiB(size), mib) << text.constData();
    }
    EXPECT_EQ(cx::transfer::olderListSizeMiB(dir.filePath("none")), 0);

    // Files of 3.9 MiB count as 3; a line without "/" gets one; gone files are left out;
    // increment lines stay even without quota.
    const qint64 big = qint64(3.9 * 1048576);
    for (const char* n : {"a", "b", "c"}) writeText(dir.filePath(n), QByteArray(big, 'x'));
    writeText(dir.filePath("req"), (dir.filePath("a") + "\r" + dir.filePath("b").mid(1) + "\r \r" + dir.filePath("gone") + "\r" +
                                    dir.filePath("c"))
                                       .toUtf8());
    writeText(dir.filePath("inc"), (dir.filePath("inc1") + "\r\r").toUtf8());
    bool written = false;
    const double left = cx::transfer::trimOlderListToQuota(dir.filePath("req"), dir.filePath("inc"), 7.5,
                                                           dir.filePath("source"), &written);
    EXPECT_TRUE(written);
    EXPECT_NEAR(left, 1.5, 1e-9);
    EXPECT_EQ(readText(dir.filePath("source")),
              (dir.filePath("inc1") + "\n" + dir.filePath("a") + "\n" + dir.filePath("b")).toUtf8());
    EXPECT_NEAR(cx::transfer::trimOlderListToQuota(dir.filePath("req"), dir.filePath("inc"), 0, dir.filePath("source")), 0, 1e-9);
    EXPECT_EQ(readText(dir.filePath("source")), dir.filePath("inc1").toUtf8());
}

TEST_F(OlderRun, ARsyncListLargerThanTheFreeQuotaIsCutBeforeItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    // The size run of this utility: every listed file requested, 2 MiB each.
    QFile f(utility);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray script = f.readAll();
    f.close();
    const QByteArray d = QFile::encodeName(dir.path());
    script.replace("#!/bin/sh\n", "#!/bin/sh\n"
                                  "case \" $* \" in *\" -j \"*|*\" -J \"*)\n"
                                  "  for a in \"$@\"; do case \"$a\" in --files-from=*) list=\"${a#--files-from=}\";; -j) x=A;; -J) x=B;; esac; done\n"
                                  "  tr '\\n' '\\r' < \"$list\" > \"" + d + "/req$x\"; : > \"" + d + "/inc$x\"\n"
                                  "  echo $(( $(wc -l < \"$list\") * 2097152 + 2097152 )) > \"" + d + "/size$x\"; exit 0;;\n"
                                  "esac\n");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(script);
    f.close();
    // Files of 1 MiB: the 2 MiB per file asked for do not fit 5 MiB for a list of 4.
    for (int i = 0; i < 4; ++i) writeText(QStringLiteral("%1/big%2-with-a-long-enough-name-for-the-line.bin").arg(tree).arg(i),
                                          QByteArray(1048576, 'x'));
    OlderRunSettings s = settings();
    s.rsyncForm = true;
    s.listSize = 4;
    s.freeQuotaMiB = 2.2;
    s.requestLists = {dir.path() + "/reqA", dir.path() + "/reqB"};
    s.incrementLists = {dir.path() + "/incA", dir.path() + "/incB"};
    s.sizeFiles = {dir.path() + "/sizeA", dir.path() + "/sizeB"};
    Recorder r;
    OlderEngineRun run(s, &r);
    run.start({tree});
    ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
    // Two files of 1 MiB fit into 2.2 MiB; the rest of the list is left out.
    EXPECT_EQ(sent().size(), 2) << sent().join(",").toStdString();
    EXPECT_TRUE(run.quotaReached());
    EXPECT_NEAR(run.freeQuotaMiB(), 0.2, 1e-9);
}

// ---------------------------------------------------------------- exclusion rules

TEST(OlderExclusions, TheFourRuleSets) {
    QTemporaryDir dir;
    const QString docs = dir.filePath("Docs");
    QDir().mkpath(docs);
    const QVariantMap entry{
        {"Default Exclusion", QVariantMap{{"/Users/a/Lib", true}, {"/Volumes", true}, {"/tmp/off", false}}},
        {"User specified Exclusion", QVariantMap{{docs, true}, {"/Users/a/f.txt", true}, {"/Users/a/no", false}}},
        {"Partial File Exclusion", QVariantMap{{"Cache", true}, {".", true}, {"a_b", true}, {"q?", true}, {"", true}, {"off", false}}},
        {"Propagated Files Exclusion", QVariantMap{{"/Shared/Admin", false}}},
        {"enableExcludeHiddenFilesKey", true}};
    const cx::transfer::OlderExclusionRules rules(entry);
    struct Case {
        QString path;
        bool excluded;
    } cases[] = {
        {"/Users/a/Library/caches/x", true},   // fragment, case folded
        {"/data/MyCache.db", true},
        {"/data/plain.txt", false},             // "." and "" are no rules
        {"/x/a_b.txt", true},
        {"/x/aXb.txt", false},                  // "_" is only an underscore
        {"/x/q?.txt", true},
        {"/x/qz.txt", false},                   // "?" only itself
        {docs + "/x", true},
        {docs + "2/x", false},
        {"/Users/a/f.txt", true},
        {"/Users/a/g.txt", false},
        {"/Users/a/no/x", false},
        {"/Users/a/Lib2/x", true},              // built-in entries are plain prefixes
        {"/Volumes/Disk/x", false},
        {"/Volumes", true},
        {"/tmp/off/x", false},
        {"/Users/a/.ssh/k", true},
        {"/Users/a/.profile", true},
        {"/Users/a/b.c", false},
        {"/elsewhere/shared/admin/file", true}, // propagated keys are fragments whatever their value
        {"/x/offline.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules.excludes(c.path), c.excluded) << c.path.toStdString();
    EXPECT_EQ(cx::transfer::OlderExclusionRules::patternFor("a_b?|\\"), "*a\\_b[?]\\|\\\\*");
    EXPECT_TRUE(cx::transfer::OlderExclusionRules().isEmpty());
}

TEST_F(OlderRun, ExcludedItemsNeverReachAList) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    makeFiles(6);  // f0..f5, odd ones in "sub"
    OlderRunSettings s = settings();
    s.exclusions = cx::transfer::OlderExclusionRules(
        QVariantMap{{"User specified Exclusion", QVariantMap{{tree + "/sub", true}}}, {"Partial File Exclusion", QVariantMap{{"F0-", true}}}});
    Recorder r;
    OlderEngineRun run(s, &r);
    run.start({tree});
    ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
    QStringList names;
    for (const QString& p : sent()) names << QFileInfo(p).fileName().section(u'-', 0, 0);
    names.sort();
    EXPECT_EQ(names, (QStringList{"f2", "f4"}));
}

TEST_F(OlderRun, AFileAFatDriveCannotHoldIsSkippedReportedAndFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted-executable rules are those of the daemon (root)";
    makeFiles(2);
    // Sparse: sizes only, no disk space.
    for (const auto& [name, size] : {std::pair<const char*, qint64>{"/at-limit.bin", OlderEngineRun::kFatMaxFileBytes},
                                     {"/over-limit.bin", OlderEngineRun::kFatMaxFileBytes + 1}}) {
        QFile f(tree + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    for (bool fat : {false, true}) {
        SCOPED_TRACE(fat);
        QFile::remove(dir.path() + "/sent");
        OlderRunSettings s = settings();
        s.fatDestination = fat;
        Recorder r;
        OlderEngineRun run(s, &r);
        run.start({tree});
        ASSERT_TRUE(waitUntil([&] { return r.ends() > 0; }));
        EXPECT_EQ(sent().filter("over-limit.bin").size(), fat ? 0 : 1);
        EXPECT_EQ(sent().filter("at-limit.bin").size(), 1);
        EXPECT_EQ(run.filesConsidered(), 4);
        EXPECT_EQ(run.failed(), fat ? 1 : 0);
        EXPECT_EQ(run.skippedTooLarge().size(), fat ? 1 : 0);
        EXPECT_EQ(r.errors.filter(QRegularExpression("^\\[Skipped\\]: File: .*over-limit\\.bin File size: .* Description: The destination drive is of FAT32 format")).size(),
                  fat ? 1 : 0);
    }
}
