#pragma once
// Extended attributes of one item. Only the "user." namespace is read or
// written: names from elsewhere without a namespace ("com.apple.FinderInfo")
// land in it ("user.com.apple.FinderInfo"), and "security.", "trusted." and
// "system." names are refused, so restored data can never plant capabilities,
// trusted attributes or access lists. Items are reached through descriptors;
// without traverseLink a symbolic link is never followed (Linux keeps no
// "user." attributes on a link, so a link has none).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class CxXattrWrapper {
public:
    // Longest value written back; bigger values are refused (the Linux limit).
    static constexpr qsizetype kMaxValueBytes = 64 * 1024;
    static constexpr qsizetype kMaxNameBytes = 255;

    static QStringList allKeysAtPathTraverseLink(const QString& path, bool traverseLink);
    static std::optional<QByteArray> dataForKeyAtPathTraverseLink(const QString& name, const QString& path,
                                                                  bool traverseLink);
    // false when the name is refused or the write failed (`why` says which).
    static bool setDataForKeyAtPathTraverseLink(const QByteArray& value, const QString& name, const QString& path,
                                                bool traverseLink, QString* why = nullptr);
    static bool removeXAttributeAtPathTraverseLink(const QString& name, const QString& path, bool traverseLink);
    // Name -> value (QByteArray) of every "user." attribute whose value could be read.
    static QVariantMap allXattributesTraverseLink(const QString& path, bool traverseLink);
    struct ApplyResult {
        int applied = 0;
        int failed = 0;          // allowed names whose write failed
        QStringList refused;     // names refused, with the reason
    };
    static ApplyResult setAllXattributesAtPathTraverseLink(const QVariantMap& attributes, const QString& path,
                                                           bool traverseLink);
    // A file still being copied: some attribute's value holds "brokMACS".
    static bool isTemporaryFileTraverseLink(const QString& path, bool traverseLink);

    // --- descriptor forms: the entry `name` of the folder `dirFd` ---
    // A descriptor on which attributes can be read and written (a regular file
    // or folder), or -1 (a link without traverseLink, a special file, missing).
    static int openItemAt(int dirFd, const QByteArray& name, bool traverseLink);
    static QVariantMap allXattributesOfFd(int fd);
    static ApplyResult setAllXattributesOnFd(const QVariantMap& attributes, int fd);

    // The Linux name for a stored name, or "" with the reason when refused.
    static QByteArray linuxAttributeName(const QString& name, QString* why = nullptr);
};
