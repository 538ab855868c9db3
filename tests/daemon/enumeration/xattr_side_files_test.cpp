// Extended attributes: the wrapper keeps to the "user." namespace and never
// follows a link; side files of a backup database go up through the stand-in
// utility, come back with a restore and put the same attributes back; bad
// side files are refused item by item while the rest is applied.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/enumeration/CxXattrBackupManager.h"
#include "daemon/enumeration/CxXattrWrapper.h"
#include "support/TestPaths.h"

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& p, const QByteArray& b) {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
    f.write(b);
}

bool setX(const QString& path, const char* name, const QByteArray& value) {
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(), value.size(), 0) == 0;
}

QByteArray getX(const QString& path, const char* name) {
    char buf[4096];
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), name, buf, sizeof buf);
    return n < 0 ? QByteArray() : QByteArray(buf, n);
}

// Items of a tree (relative path -> their attributes), as the wrapper reads them.
QMap<QString, QVariantMap> attributesOfTree(const QString& root) {
    QMap<QString, QVariantMap> out;
    QStringList todo{QString()};
    while (!todo.isEmpty()) {
        const QString rel = todo.takeFirst();
        const QDir d(rel.isEmpty() ? root : root + "/" + rel);
        for (const QFileInfo& e : d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString r = rel.isEmpty() ? e.fileName() : rel + "/" + e.fileName();
            if (e.fileName().endsWith(".idxlist")) continue;
            out.insert(r, CxXattrWrapper::allXattributesTraverseLink(e.filePath(), false));
            if (e.isDir() && !e.isSymLink()) todo << r;
        }
    }
    return out;
}

class XattrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath("probe"), "x");
        if (!setX(dir.filePath("probe"), "user.probe", "1")) GTEST_SKIP() << "no user attributes on this file system";
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(XattrTest, WrapperKeepsToTheUserNamespaceAndMapsForeignNames) {
    const QString f = dir.filePath("f.txt");
    writeFile(f, "data");
    ASSERT_TRUE(setX(f, "user.plain", "v1"));
    struct Case {
        const char* stored;
        QByteArray value;
        const char* linuxName;  // nullptr: refused
    };
    const Case cases[] = {
        {"user.kept", "k", "user.kept"},
        {"com.apple.FinderInfo", QByteArray("TEXTbrokMACS", 12) + QByteArray(20, '\0'), "user.com.apple.FinderInfo"},
        {"security.capability", "cap", nullptr},
        {"trusted.overlay", "t", nullptr},
        {"system.posix_acl_access", "acl", nullptr},
        {"user.huge", QByteArray(CxXattrWrapper::kMaxValueBytes + 1, 'h'), nullptr},
        {"", "x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        QString why;
        const bool ok = CxXattrWrapper::setDataForKeyAtPathTraverseLink(c.value, c.stored, f, false, &why);
        EXPECT_EQ(ok, c.linuxName != nullptr) << why.toStdString();
        if (c.linuxName) {
            EXPECT_EQ(getX(f, c.linuxName), c.value);
            EXPECT_EQ(CxXattrWrapper::dataForKeyAtPathTraverseLink(c.stored, f, false).value_or("?"), c.value);
        } else {
            EXPECT_FALSE(why.isEmpty());
        }
    }
    QStringList keys = CxXattrWrapper::allKeysAtPathTraverseLink(f, false);
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"user.com.apple.FinderInfo", "user.kept", "user.plain"}));
    EXPECT_TRUE(CxXattrWrapper::isTemporaryFileTraverseLink(f, false)) << "Finder codes of a file being copied";
    EXPECT_TRUE(CxXattrWrapper::removeXAttributeAtPathTraverseLink("com.apple.FinderInfo", f, false));
    EXPECT_FALSE(CxXattrWrapper::isTemporaryFileTraverseLink(f, false));
    EXPECT_FALSE(CxXattrWrapper::dataForKeyAtPathTraverseLink("user.com.apple.FinderInfo", f, false).has_value());

    // An item without attributes, and a missing one.
    writeFile(dir.filePath("bare"), "");
    EXPECT_TRUE(CxXattrWrapper::allXattributesTraverseLink(dir.filePath("bare"), false).isEmpty());
    EXPECT_TRUE(CxXattrWrapper::allKeysAtPathTraverseLink(dir.filePath("missing"), false).isEmpty());
    EXPECT_FALSE(CxXattrWrapper::isTemporaryFileTraverseLink(dir.filePath("bare"), false));
}

TEST_F(XattrTest, ALinkIsNeverFollowedUnlessAsked) {
    const QString target = dir.filePath("target");
    writeFile(target, "t");
    ASSERT_TRUE(setX(target, "user.secret", "of the target"));
    const QString link = dir.filePath("link");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_TRUE(CxXattrWrapper::allXattributesTraverseLink(link, false).isEmpty());
    EXPECT_EQ(CxXattrWrapper::allXattributesTraverseLink(link, true).value("user.secret").toByteArray(), "of the target");
    EXPECT_FALSE(CxXattrWrapper::setDataForKeyAtPathTraverseLink("new", "user.planted", link, false));
    EXPECT_TRUE(getX(target, "user.planted").isEmpty()) << "a write went through the link";
    // A link in a folder component is not followed either.
    const QString linkedDir = dir.filePath("linked-dir");
    QDir().mkpath(dir.filePath("real-dir"));
    writeFile(dir.filePath("real-dir/in"), "i");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("real-dir")).constData(), QFile::encodeName(linkedDir).constData()), 0);
    EXPECT_FALSE(CxXattrWrapper::setDataForKeyAtPathTraverseLink("v", "user.x", linkedDir + "/in", false));
    EXPECT_TRUE(getX(dir.filePath("real-dir/in"), "user.x").isEmpty());
}

namespace {

// A "Backups.backupdb" tree with attributes on items and on their entries.
struct Fixture {
    QString db;
    void build(const QString& root) {
        db = root + "/Backups.backupdb";
        writeFile(db + "/Mac/a.txt", "a");
        writeFile(db + "/Mac/sub/deep.txt", "deep");
        writeFile(db + "/top.txt", "top");
        QDir().mkpath(db + "/empty");
        setX(db + "/Mac", "user.item", "machine folder");
        setX(db + "/Mac/a.txt", "user.child", QByteArray("\x00\x01binary\xff", 9));
        setX(db + "/Mac/a.txt", "user.com.apple.FinderInfo", QByteArray(32, '\0'));
        setX(db + "/Mac/sub", "user.child", "sub folder");
        setX(db + "/Mac/sub/deep.txt", "user.too.deep", "not saved");
        setX(db + "/top.txt", "user.top", "top file");
        ::symlink("top.txt", QFile::encodeName(db + "/lnk").constData());
    }
};

}  // namespace

TEST_F(XattrTest, SideFilesNameEachItemAndItsDirectEntriesOnly) {
    Fixture fx;
    fx.build(dir.filePath("src"));
    const QString side = dir.filePath("side");
    QDir().mkpath(side);
    writeFile(side + "/other.txt", "not a side file");
    CxXattrBackupManager m;
    const auto r = m.storeXattributesForTimeMachineInFile(fx.db, side);
    ASSERT_TRUE(r.ok) << r.why.toStdString();
    EXPECT_EQ(r.sideFiles, 4);  // Mac, top.txt, empty, lnk

    bool ok = false;
    const QVariantMap mac = cx::platform::Plist::readDictionary(side + "/.__Mac.idxlist", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(QSet<QString>(mac.keyBegin(), mac.keyEnd()), (QSet<QString>{"Mac", "a.txt", "sub"}));
    EXPECT_EQ(mac.value("Mac").toMap().value("user.item").toByteArray(), "machine folder");
    EXPECT_EQ(mac.value("a.txt").toMap().value("user.child").toByteArray(), QByteArray("\x00\x01binary\xff", 9));
    EXPECT_EQ(mac.value("sub").toMap().value("user.child").toByteArray(), "sub folder");
    EXPECT_FALSE(readAll(side + "/.__Mac.idxlist").contains("too.deep")) << "only one level below the item";
    const QVariantMap lnk = cx::platform::Plist::readDictionary(side + "/.__lnk.idxlist");
    EXPECT_TRUE(lnk.value("lnk").toMap().isEmpty()) << "a link has its own (no) attributes, never its target's";
    EXPECT_TRUE(cx::platform::Plist::readDictionary(side + "/.__empty.idxlist").value("empty").toMap().isEmpty());

    // A folder that cannot be listed saves nothing.
    EXPECT_FALSE(m.storeXattributesForTimeMachineInFile(dir.filePath("nope"), side).ok);
}

TEST_F(XattrTest, UploadedDownloadedAndRestoredOntoACopyGivesTheSameAttributes) {
    const QString utility = cx::test::programPath("cx-transfer-utility");
    ASSERT_TRUE(QFileInfo(utility).isExecutable()) << "stand-in utility not built";
    cx::transfer::setCredentialFolder(dir.filePath("cred"));
    const QString root = dir.filePath("server");
    auto run = [&](const QStringList& a, QString* out = nullptr) {
        QProcess p;
        p.start(utility, a);
        EXPECT_TRUE(p.waitForFinished(60000));
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    writeFile(dir.filePath("pw"), "Pw-0f-ann");
    run({"admin", "init", "--state-root=" + root});
    run({"admin", "add-account", "--user=ann", "--password-file=" + dir.filePath("pw"), "--state-root=" + root});
    qputenv("CX_STANDIN_SERVER_ROOT", QFile::encodeName(root));
    qputenv("CX_STANDIN_RUN_LOG", QFile::encodeName(dir.filePath("runlog")));

    Fixture fx;
    fx.build(dir.filePath("src"));
    const QString side = dir.filePath("side");
    QDir().mkpath(side);
    writeFile(side + "/other.txt", "stays local");
    CxXattrBackupManager m;
    ASSERT_TRUE(m.storeXattributesForTimeMachineInFile(fx.db, side).ok);
    m.SetUserName("ann");
    m.SetPassword("Pw-0f-ann");
    m.SetServerIP("cxzeb.standin.test");
    m.SetPortStr("443");
    m.SetDefaultKeyFlag(true);
    m.SetExecutorPath(utility);
    m.backupFileTo(side, "/TM/Backups.backupdb");
    // A later caller's account must not reach the upload already started.
    m.SetUserName("mallory");
    m.SetPassword("wrong");
    m.waitForUploads();
    EXPECT_EQ(readAll(side + "/source.txt"),
              ".__Mac.idxlist\n.__empty.idxlist\n.__lnk.idxlist\n.__top.txt.idxlist");
    EXPECT_TRUE(readAll(side + "/error.rtf").isEmpty()) << readAll(side + "/error.rtf").constData();
    QString dump;
    run({"admin", "dump", "--user=ann", "--state-root=" + root}, &dump);
    EXPECT_TRUE(dump.contains("/TM/Backups.backupdb/.__Mac.idxlist")) << dump.toStdString();
    EXPECT_FALSE(dump.contains("other.txt"));
    EXPECT_FALSE(readAll(dir.filePath("runlog")).contains("Pw-0f-ann"));

    // A copy of the database without attributes, then the side files from the server.
    const QString copy = dir.filePath("restored/Backups.backupdb");
    writeFile(copy + "/Mac/a.txt", "a");
    writeFile(copy + "/Mac/sub/deep.txt", "deep");
    writeFile(copy + "/top.txt", "top");
    QDir().mkpath(copy + "/empty");
    ::symlink("top.txt", QFile::encodeName(copy + "/lnk").constData());
    writeFile(dir.filePath("down.txt"), ".__Mac.idxlist\n.__empty.idxlist\n.__lnk.idxlist\n.__top.txt.idxlist");
    run({"--files-from=" + dir.filePath("down.txt"), "--password-file=" + dir.filePath("pw"),
         "ann@cxzeb.standin.test::home/TM/Backups.backupdb", copy});
    ASSERT_TRUE(QFileInfo::exists(copy + "/.__Mac.idxlist"));

    const auto r = m.resetXattributesForTimeMachine(copy);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sideFiles, 4);
    EXPECT_TRUE(r.refused.isEmpty()) << r.refused.join("; ").toStdString();
    auto expected = attributesOfTree(fx.db);
    expected["Mac/sub/deep.txt"].clear();  // two levels down: not carried
    EXPECT_EQ(attributesOfTree(copy), expected);
    EXPECT_TRUE(QDir(copy).entryList({"*.idxlist"}, QDir::Hidden | QDir::Files).isEmpty()) << "side files stay after a successful apply";

    // The system's own tool sees the same, where it is installed.
    const QString getfattr = QStandardPaths::findExecutable("getfattr");
    if (!getfattr.isEmpty()) {
        auto dumpAttrs = [&](const QString& base) {
            QProcess p;
            p.setWorkingDirectory(base);
            p.start(getfattr, {"-R", "-d", "-m", "^user\\.", "--absolute-names", "."});
            p.waitForFinished(30000);
            return p.readAllStandardOutput();
        };
        QByteArray want = dumpAttrs(fx.db);
        want.replace("user.too.deep=\"not saved\"\n", "");
        want.replace("# file: ./Mac/sub/deep.txt\n\n", "");
        EXPECT_EQ(dumpAttrs(copy), want);
    }
    qunsetenv("CX_STANDIN_SERVER_ROOT");
    qunsetenv("CX_STANDIN_RUN_LOG");
    cx::transfer::setCredentialFolder(QString());
}

TEST_F(XattrTest, BadSideFilesAreRefusedAndTheRestIsApplied) {
    const QString db = dir.filePath("db");
    writeFile(db + "/file.txt", "f");
    writeFile(db + "/target.txt", "t");
    writeFile(db + "/junk.txt", "j");
    QDir().mkpath(db + "/folder");
    writeFile(db + "/folder/child", "c");
    ::symlink("target.txt", QFile::encodeName(db + "/lnk").constData());
    writeFile(db + "/via-link.txt", "v");
    writeFile(dir.filePath("elsewhere.plist"), "");

    auto put = [&](const QString& item, const QVariantMap& m) {
        ASSERT_TRUE(cx::platform::Plist::writeFile(db + "/" + CxXattrBackupManager::sideFileName(item), m));
    };
    put("file.txt", {{"file.txt", QVariantMap{{"user.good", QByteArray("ok")},
                                              {"com.apple.metadata:kMDItemWhereFroms", QByteArray("web")},
                                              {"security.capability", QByteArray("cap_sys_admin")},
                                              {"trusted.x", QByteArray("t")},
                                              {"system.posix_acl_access", QByteArray("acl")},
                                              {"user.huge", QByteArray(200000, 'h')}}}});
    put("folder", {{"folder", QVariantMap{{"user.f", QByteArray("folder")}}},
                   {"child", QVariantMap{{"user.c", QByteArray("child")}}},
                   {"not-there", QVariantMap{{"user.n", QByteArray("n")}}}});
    put("lnk", {{"lnk", QVariantMap{{"user.through", QByteArray("link")}}}});
    writeFile(db + "/.__junk.txt.idxlist", "this is no property list");
    // A side file that is a link to a file elsewhere is not read.
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("elsewhere.plist"),
                                               QVariantMap{{"via-link.txt", QVariantMap{{"user.v", QByteArray("v")}}}}));
    ::symlink(QFile::encodeName(dir.filePath("elsewhere.plist")).constData(),
              QFile::encodeName(db + "/.__via-link.txt.idxlist").constData());

    CxXattrBackupManager m;
    const auto r = m.resetXattributesForTimeMachine(db);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(getX(db + "/file.txt", "user.good"), "ok");
    EXPECT_EQ(getX(db + "/file.txt", "user.com.apple.metadata:kMDItemWhereFroms"), "web");
    EXPECT_TRUE(getX(db + "/file.txt", "security.capability").isEmpty());
    EXPECT_TRUE(getX(db + "/file.txt", "trusted.x").isEmpty());
    EXPECT_TRUE(getX(db + "/file.txt", "user.huge").isEmpty());
    EXPECT_EQ(getX(db + "/folder", "user.f"), "folder");
    EXPECT_EQ(getX(db + "/folder/child", "user.c"), "child");
    EXPECT_TRUE(getX(db + "/target.txt", "user.through").isEmpty()) << "the link item's entry reached its target";
    EXPECT_TRUE(getX(db + "/via-link.txt", "user.v").isEmpty()) << "a linked side file was read";
    EXPECT_EQ(r.applied, 4);
    const QString refused = r.refused.join("\n");
    for (const char* part : {"security.capability", "trusted.x", "system.posix_acl_access", "user.huge",
                             ".__junk.txt.idxlist", ".__via-link.txt.idxlist", "lnk"})
        EXPECT_TRUE(refused.contains(QLatin1StringView(part))) << part << " not reported in\n" << refused.toStdString();
    // Applied side files go; the one that could not be read as attributes stays.
    EXPECT_FALSE(QFileInfo::exists(db + "/.__file.txt.idxlist"));
    EXPECT_FALSE(QFileInfo::exists(db + "/.__folder.idxlist"));
    EXPECT_TRUE(QFileInfo::exists(db + "/.__junk.txt.idxlist"));

    // A folder without side files: nothing changes, nothing is deleted.
    const QString plain = dir.filePath("plain");
    writeFile(plain + "/x", "x");
    const auto none = m.resetXattributesForTimeMachine(plain);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.sideFiles, 0);
    EXPECT_TRUE(QFileInfo::exists(plain + "/x"));
}
