#pragma once
// Packs a folder into one zip file (e.g. a folder of logs before an upload):
// the folder's own name is the top-level entry; symbolic links inside are
// neither followed nor stored; the destination is replaced atomically (a link
// at the destination is replaced, never written through).
#include <QString>
#include <optional>

struct ZipError {
    QString domain;
    int code = 0;
    QString description;
};

class ZipService {
public:
    // The destination path on success; none with the error otherwise.
    static std::optional<QString> createZipFromURLtoDestinationURLerror(const QString& source,
                                                                       const QString& destination,
                                                                       std::optional<ZipError>* error);
};
