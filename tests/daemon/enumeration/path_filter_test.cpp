#include <gtest/gtest.h>

#include <string>

#include "daemon/enumeration/PathFilter.h"

using namespace cx::enumeration;

namespace {
FileRef ref(const std::string& s) {
    FileRef r;
    r.fileLength(s.data(), int32_t(s.size()));
    return r;
}
}  // namespace

TEST(PathFilter, FileTypePositionAndLastComponent) {
    struct Case {
        std::string path;
        int32_t type;
    } cases[] = {
        {"/a/b.tar.gz", 8},  {"/a/b/", -1}, {"/a/.DS_Store", 3}, {"/a/noext", -1}, {"noext", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        const std::string keep = c.path;
        EXPECT_EQ(ref(keep).FileTypeLocation(), c.type) << c.path;
    }
    EXPECT_EQ(FileRef::locateLastComponent("/a/b.txt"), 3);
    EXPECT_EQ(FileRef::locateLastComponent("name"), 0);
    const std::string p = "/x";
    EXPECT_EQ(ref(p).characterAtIndex(5), 0);
}

TEST(PathFilter, TypeTreeFindsExactBytesOnly) {
    auto tree = FileTypeNode::CreateTree({".txt", ".DS_Store", ".gz", ".jpg", ".a", ".zz", ".m"});
    ASSERT_TRUE(tree);
    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {"/x/.DS_Store", true}, {"/x/.DS_Store2", false}, {"/x/.ds_store", false}, {"/x/archive.tar.gz", true},
        {"/x/a.TXT", false},    {"/x/a.txt", true},       {"/x/a.zz", true},       {"/x/a.m", true},
        {"/x/a.", false},
    };
    for (const auto& c : cases) {
        const FileRef r = ref(c.path);
        EXPECT_EQ(FileTypeNode::treeLookUpPathPathLookUpIndex(tree.get(), r, r.FileTypeLocation()) == 0, c.found)
            << c.path;
    }
    // A name without type is never found (index -1).
    const std::string none = "/x/plain";
    EXPECT_NE(FileTypeNode::treeLookUpPathPathLookUpIndex(tree.get(), ref(none), -1), 0);
    EXPECT_FALSE(FileTypeNode::CreateTree({}));
    // Balanced: seven sorted names give a tree of depth three.
    int depth = 0;
    for (const FileTypeNode* n = tree.get(); n; n = n->LChild()) ++depth;
    EXPECT_EQ(depth, 3);
}

TEST(PathFilter, FolderListIsCaseBlindComponentAwareAndStartsAtLastHit) {
    FolderPath f;
    f.SetFolders({"/Users/A", "/data/Docs/", "/tmp/x"});
    struct Case {
        std::string path;
        int found;  // -1 none
    } cases[] = {
        {"/users/a", 0},       {"/USERS/A/x", 0},    {"/users/ab", -1}, {"/data/docs", 1}, {"/data/docs/", 1},
        {"/data/docs/f", 1},   {"/data/docsX", -1},  {"/tmp", -1},      {"/tmp/x/y/z", 2}, {"/", -1},
    };
    for (const auto& c : cases) {
        int32_t idx = -1;
        const int r = f.compareFoundIndexIPath(ref(c.path), &idx);
        EXPECT_EQ(r == 0 ? idx : -1, c.found) << c.path;
    }
    FolderPath root;
    root.SetFolders({"/"});
    int32_t idx = -1;
    EXPECT_EQ(root.compareFoundIndexIPath(ref("/anything/at/all"), &idx), 0);
    FolderPath empty;
    empty.SetFolders({});
    EXPECT_EQ(empty.compareFoundIndexIPath(ref("/x"), &idx), 0);  // an empty list matches everything
    EXPECT_EQ(FolderPath::CompareFolderPathToCompareFlag("/Users/A/x", "/users/a"), 0);
    EXPECT_NE(FolderPath::CompareFolderPathToCompareFlag("/users/ab", "/users/a"), 0);
    // Non-ASCII letters compare without case too.
    FolderPath u;
    u.SetFolders({QStringLiteral("/Ünï")});
    EXPECT_EQ(u.compareFoundIndexIPath(ref("/\xc3\xbcn\xc3\xaf/f"), &idx), 0);
}

TEST(PathFilter, BasicRegexTable) {
    BasicRegex::SetCaseInsensitiveL(true);
    struct Case {
        const char* pattern;
        std::string text;
        int from;
        bool match;
    } cases[] = {
        {"abc.*", "abcdef", 0, true}, {"abc.*", "abc", 0, true},     {"abc.*", "abxdef", 0, false},
        {"a\\.b", "a.b", 0, true},    {"a\\.b", "axb", 0, false},    {".*\\.sb-.*", "f.sb-1234", 0, true},
        {".*x.*x", "axbxcx", 0, true}, {".*x.*x", "axb", 0, false},  {"name", "/p/name", 3, true},
        {".*", "", 0, true},          {"", "", 0, true},             {"", "a", 0, false},
        {"a.*b.*c", "aXbYbZc", 0, true}, {"ABC", "abc", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BasicRegex(c.pattern).MatchesIndexFileRefFromIndex(ref(c.text), c.from), c.match)
            << c.pattern << " ~ " << c.text;
    // Letters of the text compared as upper case.
    BasicRegex::SetCaseInsensitiveL(false);
    EXPECT_TRUE(BasicRegex("ABC").matchesFileRef(ref("abc")));
    BasicRegex::SetCaseInsensitiveL(true);
    // A long text against many runs stays cheap (no exponential back-tracking).
    const std::string longText(20000, 'a');
    EXPECT_FALSE(BasicRegex(".*a.*a.*a.*a.*a.*b").matchesFileRef(ref(longText)));
    EXPECT_FALSE(BasicRegex::MatchListFilePathFromIndex({}, ref("x"), 0));
}

TEST(PathFilter, FolderCompareNeedsSameLength) {
    EXPECT_EQ(FolderCompare("", ""), 0);
    EXPECT_EQ(FolderCompare("/a/b", "/a/b"), 0);
    EXPECT_EQ(FolderCompare("/a/b", "/a/bc"), -1);
    EXPECT_EQ(FolderCompare("/a/b", "/a/c"), -1);
}
