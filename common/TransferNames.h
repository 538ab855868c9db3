#pragma once
// Which file names can make the round trip through the transfer utility: its
// input lists are UTF-8 with one path per line and carry no escapes, and a
// restore refuses control characters in paths from outside. The backup walk
// and the restore use this one rule, so nothing is backed up that no restore
// would bring back, and a name that cannot travel is reported with its reason.
// Header-only, so every layer uses the same check.
#include <QString>

namespace cx {

enum class TransferNameProblem {
    None,
    NotUtf8,           // bytes that are not UTF-8 (decoded, they became U+FFFD)
    LineBreak,         // a line feed or carriage return would split a list line
    ControlCharacter,  // any other control character but the tab, or DEL
};

// Paths decoded from file-system bytes with QString::fromUtf8 (or
// QFile::decodeName): an invalid sequence is U+FFFD there, and a name that
// really holds U+FFFD is refused the same way, since no list could tell the two
// apart on the way back.
inline TransferNameProblem transferNameProblem(const QString& path) {
    TransferNameProblem found = TransferNameProblem::None;
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\r') return TransferNameProblem::LineBreak;
        if (u == QChar::ReplacementCharacter) found = TransferNameProblem::NotUtf8;
        else if (((u < 0x20 && u != u'\t') || u == 0x7f) && found == TransferNameProblem::None)
            found = TransferNameProblem::ControlCharacter;
    }
    return found;
}

// The reason a backup gives for a file it leaves out because of its name.
inline QString transferNameSkipReason(TransferNameProblem p) {
    switch (p) {
    case TransferNameProblem::NotUtf8: return QStringLiteral("File name is not valid UTF-8, so it cannot be backed up.");
    case TransferNameProblem::LineBreak: return QStringLiteral("File name contains a line feed, so it cannot be backed up.");
    case TransferNameProblem::ControlCharacter:
        return QStringLiteral("File name contains a control character, so it cannot be backed up.");
    case TransferNameProblem::None: break;
    }
    return {};
}

}  // namespace cx
