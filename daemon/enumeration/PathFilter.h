#pragma once
// Byte-level containers the change watcher's filter tests paths with: a view
// of a path with the position of its type, an owned byte string, a balanced
// tree of names or types, a list of folders searched from the last hit, and a
// minimal pattern matcher ("\" escapes, ".*" any run).
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cx::enumeration {

// A path's bytes (not owned: they must outlive the view) and where its type begins.
class FileRef {
public:
    void fileLength(const char* bytes, int32_t length);
    // Index of the last "." of the last component; -1 when a "/" comes first; 0 at the first byte.
    static int32_t locateFileTypeLength(const char* bytes, int32_t length);
    // Index just after the last "/", 0 when there is none.
    static int32_t locateLastComponent(std::string_view path);
    bool isFile() const { return mFileTypeLocation != -1; }
    int32_t FileTypeLocation() const { return mFileTypeLocation; }
    int32_t length() const { return mLength; }
    const char* CString() const { return mFile; }
    char characterAtIndex(int32_t i) const { return (i >= 0 && i < mLength) ? mFile[i] : 0; }

private:
    const char* mFile = nullptr;
    int32_t mLength = 0;
    int32_t mFileTypeLocation = -1;
};

// An owned NUL-terminated byte string; length -1 before a text is set.
class CStr {
public:
    void SetCString(const char* bytes);
    const char* cString() const { return mCString.c_str(); }
    int32_t length() const { return mLength; }
    // Callers check the length first; an index out of range gives 0.
    char characterAtIndex(int32_t i) const { return (i >= 0 && i < mLength) ? mCString[size_t(i)] : 0; }

private:
    std::string mCString;
    int32_t mLength = -1;
};

// A node of a name or type tree; compares its bytes with a path from an index.
class FileTypeNode {
public:
    explicit FileTypeNode(const QString& text) { mData.SetCString(text.toUtf8().constData()); }
    QString Data() const { return QString::fromUtf8(mData.cString()); }
    FileTypeNode* LChild() const { return mLChild.get(); }
    FileTypeNode* RChild() const { return mRChild.get(); }
    FileTypeNode* Parent() const { return mParent; }
    // Path byte minus node byte at the first difference; 1 when the node's text
    // ends first; -1 when the path ends first (or the index is negative) while
    // the node has bytes left; else 0.
    int compareIndex(const FileRef& path, int32_t index) const;
    // 0 when a node equals the path from the index, else the last comparison.
    static int treeLookUpPathPathLookUpIndex(const FileTypeNode* root, const FileRef& path, int32_t index);
    // A balanced tree of the sorted texts; nothing for an empty list.
    static std::unique_ptr<FileTypeNode> CreateTree(const QStringList& texts);

private:
    static std::unique_ptr<FileTypeNode> build(const std::vector<QString>& sorted, int start, int end,
                                               FileTypeNode* parent);
    FileTypeNode* mParent = nullptr;
    std::unique_ptr<FileTypeNode> mLChild, mRChild;
    CStr mData;
};

// Folders, compared without case and by whole components; the search starts
// at the folder of the last hit.
class FolderPath {
public:
    void SetFolders(const QStringList& folders);
    const std::vector<CStr>& Folders() const { return mFolderList; }
    bool empty() const { return mFolderList.empty(); }
    // 0 (and the folder's index) when the path is a folder of the list or
    // inside one; an empty list matches every path; -1 otherwise.
    int compareFoundIndexIPath(const FileRef& path, int32_t* foundIndex);
    // 0 when the path is the folder or inside it (both compared without case).
    static int CompareFolderPathToCompareFlag(std::string_view path, std::string_view folder, int flag = 0);

private:
    std::vector<CStr> mFolderList;  // lower-cased, without a trailing "/"
    int32_t mIterateIndex = 0;
};

class BasicRegex {
public:
    explicit BasicRegex(const char* pattern) { SetRegex(pattern); }
    void SetRegex(const char* pattern);
    // Process-wide: false compares the text's letters a-z as upper case, true compares bytes exactly.
    static void SetCaseInsensitiveL(bool exact);
    bool matchesFileRef(const FileRef& path) const { return MatchesIndexFileRefFromIndex(path, 0); }
    bool MatchesIndexFileRefFromIndex(const FileRef& path, int32_t from) const;
    static bool MatchListFilePathFromIndex(const std::vector<BasicRegex>& list, const FileRef& path, int32_t from);

private:
    struct Token {
        bool anyRun;
        char byte;
    };
    std::string mRegex;
    std::vector<Token> tokens_;
    static std::atomic<int> caseShift_;
};

// 0 when both texts are equal (same length, same characters), else -1.
int FolderCompare(const QString& a, const QString& b);

}  // namespace cx::enumeration
