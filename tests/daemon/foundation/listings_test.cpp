#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/TvUtility+Listings.h"

using namespace TvUtility;

namespace {

QString fixed(char type, qint64 size, const QString& name) {
    return QString("%1rw-r--r-- %2 2024/01/02 10:11:12 %3").arg(QChar(type)).arg(size, 11).arg(name);
}

QStringList names(const QVariantList& entries) {
    QStringList out;
    for (const QVariant& e : entries) out.append(e.toMap()["filePath"].toString());
    return out;
}

}  // namespace

TEST(Listings, FixedColumnListing) {
    const QStringList lines{
        fixed('d', 4096, "Documents"),
        fixed('-', 1234, "notes with blanks.txt"),
        fixed('-', 5, ".hidden"),
        fixed('-', 5, "").left(43),  // no name
        "total 12",                   // neither folder nor file
        "drwxr-xr-x ... \"/BackUp_nightly.2024-01-01_0100/\"",
        "",
        fixed('l', 1, "link"),
    };
    QTemporaryDir dir;
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("l.plist"), QVariant(lines)));
    const QVariantList out = collectServerFilesinFileisSnapshotEnabled("/home/u", dir.filePath("l.plist"), false);
    EXPECT_EQ(names(out), (QStringList{"Documents", "notes with blanks.txt", "BackUp_nightly.2024-01-01_0100"}));
    EXPECT_EQ(lastCollectedServerFiles().size(), 3);

    const QVariantMap file = out[1].toMap();
    EXPECT_EQ(file["fileSize"].toString(), "       1234 ");
    EXPECT_EQ(file["fileModificationDate"].toString(), "2024/01/02 10:11:12");
    EXPECT_EQ(remoteFileSize("/home/u/notes with blanks.txt"), "        1234 ");
    EXPECT_FALSE(isRemoteDirectory("/home/u/notes with blanks.txt"));
    EXPECT_TRUE(isRemoteDirectory("/home/u/Documents"));
    EXPECT_TRUE(isRemoteDirectory("/home/u/BackUp_nightly.2024-01-01_0100"));
    EXPECT_EQ(out[2].toMap()["fileSize"].toString(), " ");
    EXPECT_TRUE(remoteFileSize("/home/u/unseen").isNull());

    EXPECT_TRUE(collectServerFilesinFileisSnapshotEnabled("/", dir.filePath("missing.plist"), false).isEmpty());
}

TEST(Listings, BracketedDedupListing) {
    const QString text =
        "[d][0][1][2024-01-01 10:00:00][Photos]\n"
        "[-][2048][3][2024-01-02 11:00:00][odd]name.txt]\n"
        "\n"
        "[-][10][1][2024-01-02][short]\n"
        "[-][1][1][d]\n"                   // five parts: skipped
        "[x][1][1][2024-01-02 11:00:00][weird]\n"
        "[-][1][1][2024-01-02 11:00:00][.secret]\n"
        "[-][1][1][2024-01-02 11:00:00][list.idxlist]\n"
        "[d][0][1][2024-01-02 11:00:00][/backup_restore_logs_do_not_delete]\n"
        "[-][77][2][2024-01-02 11:00:00][/top/inner/file]\n";
    const QVariantList out = collectZebServerFilesinFile("/", text);
    EXPECT_EQ(names(out), (QStringList{"Photos", "odd]name.txt", "short", "top"}));
    const QVariantMap odd = out[1].toMap();
    EXPECT_EQ(odd["Version"].toString(), "3");
    EXPECT_EQ(odd["fileSize"].toString(), "2048");
    EXPECT_EQ(odd["fileModificationDate"].toString(), "2024-01-02 11:00:00");
    EXPECT_FALSE(out[0].toMap().contains("fileSize"));
    EXPECT_TRUE(isRemoteDirectory("/Photos"));
    EXPECT_EQ(remoteFileSize("/odd]name.txt"), "2048");
}

TEST(Listings, LegacyRecordListing) {
    const QString text =
        "hdr//Docs|0|2024-01-01|40755||"
        "hdr//Docs/a.txt|12|2024-01-02|100644||"
        "||"
        "hdr//x/.hidden|1|d|1||"
        "hdr//x/filelist.ldb|1|d|1||"
        "hdr//x/y.idxlist|1|d|1||"
        "hdr//three|fields|only||"
        "no-separator||"
        "hdr//b.txt|5|2024-01-03|100644";
    cx::foundation::setListingShowsHiddenFiles(false);
    QVariantList out = collectServerFilesforUser(text, "acct");
    EXPECT_EQ(names(out), (QStringList{"Docs", "a.txt", "b.txt"}));
    EXPECT_TRUE(isRemoteDirectory("/Docs"));
    EXPECT_FALSE(isRemoteDirectory("/Docs/a.txt"));
    EXPECT_EQ(remoteFileSize("/Docs/a.txt"), "12");
    cx::foundation::setListingShowsHiddenFiles(true);
    out = collectServerFilesforUser(text, "acct");
    EXPECT_TRUE(names(out).contains(".hidden"));
    cx::foundation::setListingShowsHiddenFiles(false);
}

TEST(Listings, LineParsers) {
    QString size, path, date, v1, perm, v2 = "untouched";
    parsedEntriesForInfofileSizefilePath("-rw-r--r--   1234 2024/01/02 10:11:12 my  file.txt", &size, &path);
    EXPECT_EQ(size, "1234");
    EXPECT_EQ(path, "my  file.txt");
    parsedEntriesForInfofileSizefilePath("only two", nullptr, &path);
    EXPECT_EQ(path, "only two");

    size.clear(), path = "unset", date.clear();
    parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDate("-rw 99 2024/01/02 10:11:12 a b", &size, &path,
                                                                     &date);
    EXPECT_EQ(size, "99");
    EXPECT_EQ(date, "2024/01/02");
    EXPECT_EQ(path, "a b");
    path = "unset";
    parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDate("-rw 99 2024/01/02 10:11:12", nullptr, &path,
                                                                     nullptr);
    EXPECT_EQ(path, "unset");

    path.clear();
    parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDateVersion1filePermissionVersion2forZebUser(
        "[rw][300][4][2024-01-05][x][dir/a]b.txt]", &size, &path, &date, &v1, &perm, &v2, true);
    EXPECT_EQ(perm, "rw");
    EXPECT_EQ(size, "300");
    EXPECT_EQ(v1, "4");
    EXPECT_EQ(date, "2024-01-05");
    EXPECT_EQ(path, "dir/a]b.txt");
    EXPECT_EQ(v2, "untouched");
    EXPECT_EQ(remoteFileSize("dir/a]b.txt"), "300");
    parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDateVersion1filePermissionVersion2forZebUser(
        "[rw][301][2024-01-06][n.txt]", &size, &path, &date, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(date, "2024-01-06");
    EXPECT_EQ(path, "n.txt");
    path = "unset";
    parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDateVersion1filePermissionVersion2forZebUser(
        "[rw][1][2]", &size, &path, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(path, "unset");  // too few parts

    parsedEntriesForOutputInfoSearch1fileSizefilePathfileModifiedDateVersion1("[2024-01-07][5][9][x][f.txt]", &size,
                                                                             &path, &date, &v1);
    EXPECT_EQ(date, "2024-01-07");
    EXPECT_EQ(v1, "9");
    EXPECT_EQ(path, "f.txt");

    QString failed;
    parseErrorforVerificationFailedFile("[ERR][x][bad/file.txt][y][z]", &failed);
    EXPECT_EQ(failed, "bad/file.txt");
    failed = "unset";
    parseErrorforVerificationFailedFile("no brackets", &failed);
    EXPECT_EQ(failed, "unset");
}

TEST(Listings, OutputItemsAndSnapshots) {
    EXPECT_EQ(getZebOutFileName("sent [a] and [b] done"), "[a] and [b]");
    EXPECT_EQ(getZebOutFileName("sent \"x\" and \"y\""), "\"x\" and \"y\"");
    EXPECT_EQ(getZebOutFileName("nothing"), "");
    EXPECT_EQ(getZebOutFileNameWithoutBrackets("sent [a] and [b] done"), "a and b");
    EXPECT_EQ(getZebOutSpecialFileName("x [name] tail"), "[name] tail");
    EXPECT_EQ(getZebOutSpecialFileName("no bracket"), "");
    EXPECT_EQ(trimPathinPattern("Error: FILE /a/b", "file [^ ]+"), "FILE /a/b");
    EXPECT_EQ(trimPathinPattern("x", "("), "");
    EXPECT_EQ(trimSpecialPathinPattern("abc DEF ghi", "def"), "DEF ghi");
    EXPECT_EQ(getFileName("no quotes"), "");

    EXPECT_EQ(snapshotVersion("/BackUp_nightly.v7_2024/Users/a"), "v7");
    EXPECT_EQ(snapshotVersion("/Users/a"), "");
    EXPECT_EQ(parentFolderAndFilePath("/BackUp_nightly.v7_2024/Users/a/f.txt"), (QStringList{"v7", "/Users/a/f.txt"}));
    EXPECT_EQ(parentFolderAndFilePath("/Users/a/f.txt"), (QStringList{"", "/Users/a/f.txt"}));

    QVariantList l;
    for (const char* n : {"a", "host_MAC", "BackUp_nightly.1_x", "b", "other_MAC", "BackUp_nightly.2_y"})
        l.append(QVariantMap{{"filePath", n}});
    QVariantList m = l;
    moveSnapshotFoldersToTop(m);
    EXPECT_EQ(names(m), (QStringList{"BackUp_nightly.1_x", "BackUp_nightly.2_y", "host_MAC", "other_MAC", "a", "b"}));
    EXPECT_EQ(names(sortMacFoldersInSnapshots(l)),
              (QStringList{"host_MAC", "other_MAC", "a", "BackUp_nightly.1_x", "b", "BackUp_nightly.2_y"}));
}
