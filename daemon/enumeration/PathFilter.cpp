#include "daemon/enumeration/PathFilter.h"

#include <algorithm>
#include <cstring>

namespace cx::enumeration {

void FileRef::fileLength(const char* bytes, int32_t length) {
    mFile = bytes;
    mLength = length;
    mFileTypeLocation = locateFileTypeLength(bytes, length);
}

int32_t FileRef::locateFileTypeLength(const char* bytes, int32_t length) {
    for (int32_t i = length - 1; i > 0; --i) {
        if (bytes[i] == '.') return i;
        if (bytes[i] == '/') return -1;
    }
    return 0;
}

int32_t FileRef::locateLastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : int32_t(slash + 1);
}

void CStr::SetCString(const char* bytes) {
    mCString = bytes ? bytes : "";
    mLength = int32_t(mCString.size());
}

int FileTypeNode::compareIndex(const FileRef& path, int32_t index) const {
    const int32_t n = mData.length();
    if (index < 0) return n > 0 ? -1 : 0;
    int32_t i = 0, p = index;
    for (;; ++i, ++p) {
        const bool nodeDone = i >= n, pathDone = p >= path.length();
        if (nodeDone && pathDone) return 0;
        if (nodeDone) return 1;
        if (pathDone) return -1;
        const int d = int(uint8_t(path.CString()[p])) - int(uint8_t(mData.characterAtIndex(i)));
        if (d) return d;
    }
}

int FileTypeNode::treeLookUpPathPathLookUpIndex(const FileTypeNode* root, const FileRef& path, int32_t index) {
    int last = -1;
    for (const FileTypeNode* n = root; n;) {
        last = n->compareIndex(path, index);
        if (last == 0) return 0;
        n = last < 0 ? n->LChild() : n->RChild();
    }
    return last;
}

std::unique_ptr<FileTypeNode> FileTypeNode::CreateTree(const QStringList& texts) {
    if (texts.isEmpty()) return nullptr;
    std::vector<QString> sorted(texts.begin(), texts.end());
    // Byte order, the order the look-up compares in.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return build(sorted, 1, int(sorted.size()), nullptr);
}

std::unique_ptr<FileTypeNode> FileTypeNode::build(const std::vector<QString>& sorted, int start, int end,
                                                  FileTypeNode* parent) {
    if (start > end) return nullptr;
    const int middle = (start + end) / 2;
    auto node = std::make_unique<FileTypeNode>(sorted[size_t(middle - 1)]);
    node->mParent = parent;
    node->mLChild = build(sorted, start, middle - 1, node.get());
    node->mRChild = build(sorted, middle + 1, end, node.get());
    return node;
}

namespace {

bool hasHighBytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) >= 0x80; });
}

// Lower case as text: ASCII by bytes, anything else through Unicode.
std::string lowered(std::string_view s) {
    if (hasHighBytes(s)) return QString::fromUtf8(s.data(), qsizetype(s.size())).toLower().toUtf8().toStdString();
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

}  // namespace

void FolderPath::SetFolders(const QStringList& folders) {
    mFolderList.clear();
    mIterateIndex = 0;
    for (const QString& f : folders) {
        std::string s = lowered(f.toUtf8().toStdString());
        // "/a/b/" names the same folder as "/a/b".
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (s.empty()) continue;
        CStr c;
        c.SetCString(s.c_str());
        mFolderList.push_back(std::move(c));
    }
}

int FolderPath::CompareFolderPathToCompareFlag(std::string_view pathIn, std::string_view folderIn, int) {
    const std::string path = lowered(pathIn), folder = lowered(folderIn);
    if (path.size() < folder.size()) return -1;
    if (folder != "/" && path.size() > folder.size() && path[folder.size()] != '/') return -1;
    for (size_t i = folder.size(); i > 0; --i)
        if (path[i - 1] != folder[i - 1]) return -1;
    return 0;
}

int FolderPath::compareFoundIndexIPath(const FileRef& path, int32_t* foundIndex) {
    if (mFolderList.empty()) return 0;
    const std::string_view view(path.CString(), size_t(path.length()));
    const std::string lower = lowered(view);
    const int32_t n = int32_t(mFolderList.size());
    if (mIterateIndex >= n) mIterateIndex = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = (mIterateIndex + k) % n;
        const CStr& f = mFolderList[size_t(i)];
        const std::string_view folder(f.cString(), size_t(f.length()));
        // Both are lower case already.
        if (lower.size() < folder.size()) continue;
        if (folder != "/" && lower.size() > folder.size() && lower[folder.size()] != '/') continue;
        if (std::string_view(lower).substr(0, folder.size()) != folder) continue;
        mIterateIndex = i;
        if (foundIndex) *foundIndex = i;
        return 0;
    }
    return -1;
}

std::atomic<int> BasicRegex::caseShift_{0};

void BasicRegex::SetCaseInsensitiveL(bool exact) { caseShift_ = exact ? 0 : 32; }

void BasicRegex::SetRegex(const char* pattern) {
    mRegex = pattern ? pattern : "";
    tokens_.clear();
    for (size_t i = 0; i < mRegex.size(); ++i) {
        const char c = mRegex[i];
        if (c == '\\' && i + 1 < mRegex.size()) {
            tokens_.push_back({false, mRegex[++i]});
        } else if (c == '.' && i + 1 < mRegex.size() && mRegex[i + 1] == '*') {
            ++i;
            if (tokens_.empty() || !tokens_.back().anyRun) tokens_.push_back({true, 0});
        } else {
            tokens_.push_back({false, c});
        }
    }
}

bool BasicRegex::MatchesIndexFileRefFromIndex(const FileRef& path, int32_t from) const {
    if (from < 0) from = 0;
    const int shift = caseShift_.load(std::memory_order_relaxed);
    auto textAt = [&](int32_t i) {
        char c = path.CString()[i];
        if (shift && c >= 'a' && c <= 'z') c = char(c - shift);
        return c;
    };
    // Wildcard matching with one back-track point per run: tries the positions
    // left to right, as the rule for ".*" asks, without exponential cost.
    const int32_t n = path.length(), m = int32_t(tokens_.size());
    int32_t t = from, p = 0, starP = -1, starT = 0;
    while (t < n) {
        if (p < m && !tokens_[size_t(p)].anyRun && tokens_[size_t(p)].byte == textAt(t)) {
            ++p;
            ++t;
        } else if (p < m && tokens_[size_t(p)].anyRun) {
            starP = p++;
            starT = t;
        } else if (starP >= 0) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < m && tokens_[size_t(p)].anyRun) ++p;
    return p == m;
}

bool BasicRegex::MatchListFilePathFromIndex(const std::vector<BasicRegex>& list, const FileRef& path, int32_t from) {
    return std::any_of(list.begin(), list.end(),
                       [&](const BasicRegex& r) { return r.MatchesIndexFileRefFromIndex(path, from); });
}

int FolderCompare(const QString& a, const QString& b) {
    if (a.size() != b.size()) return -1;
    for (qsizetype i = a.size(); i > 0; --i)
        if (a[i - 1] != b[i - 1]) return -1;
    return 0;
}

}  // namespace cx::enumeration
