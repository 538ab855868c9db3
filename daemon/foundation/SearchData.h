#pragma once
// One hit of a search of backed-up data, filled field by field from the
// transfer utility's search output (keys named as the fields).
#include <QString>

class SearchData {
public:
    QString ModifiedTime() const { return mod_time; }
    void SetModifiedTime(const QString& v) { mod_time = v; }
    QString FileSize() const { return size; }
    void SetFileSize(const QString& v) { size = v; }
    QString FileVersion() const { return file_ver; }
    void SetFileVersion(const QString& v) { file_ver = v; }
    QString InTrash() const { return in_trash; }
    void SetInTrash(const QString& v) { in_trash = v; }
    QString FilePath() const { return fname; }
    void SetFilePath(const QString& v) { fname = v; }
    QString resType() const { return restype; }
    void setResType(const QString& v) { restype = v; }
    QString Permissions() const { return perm; }
    void SetPermissions(const QString& v) { perm = v; }

    // Sets the field named by key; an unknown key changes nothing and answers false.
    bool DataForKey(const QString& value, const QString& key);
    void ClearData();

private:
    QString mod_time, size, file_ver, in_trash, fname, restype, perm;
};
