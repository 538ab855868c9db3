#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"

#include <QStringView>
#include <QVarLengthArray>
#include <array>
#include <cstring>

#include "common/transfer/TransferRecords.h"
#include "common/transfer/TransferRunnerCore.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

namespace {

const QLatin1StringView kNonRegular("skipping non-regular file");

// "SYNC" anywhere, in any case (the library's search ignoring case is slow for
// a text of a few characters on every line).
bool mentionsSync(QStringView t) {
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    for (qsizetype i = 0; i + 4 <= t.size(); ++i)
        if (up(t[i].unicode()) == u'S' && up(t[i + 1].unicode()) == u'Y' && up(t[i + 2].unicode()) == u'N' &&
            up(t[i + 3].unicode()) == u'C')
            return true;
    return false;
}

QString transferMode(QStringView trfType, bool restore) {
    const QStringView t = trfType.trimmed();
    if (mentionsSync(t) || t == QLatin1StringView("Sync File"))
        return QStringLiteral("[Sync File]");
    if (t.startsWith(QLatin1StringView("INCREMENTAL"), Qt::CaseInsensitive))
        return restore ? QStringLiteral("[Incremental restore]") : QStringLiteral("[Incremental backup]");
    return restore ? QStringLiteral("[Full restore]") : QStringLiteral("[Full backup]");
}

// Byte counts are plain digits on every line; the library's number reading
// goes through its locale tables. Anything else is read by the library.
bool plainDigits(QStringView t, quint64* out) {
    if (t.isEmpty() || t.size() > 19) return false;
    quint64 v = 0;
    for (QChar c : t) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c.unicode() - u'0');
    }
    *out = v;
    return true;
}

quint64 toCount(QStringView t, bool* ok) {
    t = t.trimmed();
    quint64 v = 0;
    if (plainDigits(t, &v)) {
        *ok = true;
        return v;
    }
    return t.toULongLong(ok);
}

double toAmount(QStringView t) {
    t = t.trimmed();
    quint64 v = 0;
    return plainDigits(t, &v) ? double(v) : t.toDouble();
}

// One-character values ("0", "1") are on every line: shared, never allocated.
QString sharedText(QStringView v) {
    if (v.size() == 1 && v[0] >= u'0' && v[0] <= u'9') {
        static const std::array<QString, 10> digits = [] {
            std::array<QString, 10> d;
            for (int i = 0; i < 10; ++i) d[std::size_t(i)] = QString(QChar(u'0' + i));
            return d;
        }();
        return digits[std::size_t(v[0].unicode() - u'0')];
    }
    if (v == u"100") {
        static const QString hundred = QStringLiteral("100");
        return hundred;
    }
    return v.toString();
}

template <typename View, typename Text>
void fillRecord(const QString& fname, View view, Text text, int operationType, CaldrixCoreOperationProgressModel* r,
                std::optional<bool>* syncFile) {
    using F = FileTransferData;
    const bool restore = cx::operations::isRestoreType(operationType);
    *r = CaldrixCoreOperationProgressModel();
    r->gotParseOutPut = true;
    r->transferedFilePath = fname;
    // Backup lists hold absolute paths; the utility prints them without the root.
    r->filename = !restore && !fname.startsWith(u'/') ? u'/' + fname : fname;
    bool ok = false;
    const quint64 size = toCount(view(F::Size), &ok);
    // The size's text is made when something shows it (most lines are never shown).
    if (ok) r->filesize = QVariant::fromValue<quint64>(size);
    r->totalBytesTransferred = toAmount(view(F::TottrfSz));
    r->totalQuotaSize = toAmount(view(F::Offset));
    r->transferSpeed = text(F::RateTrf).trimmed();
    r->tansferMode = transferMode(view(F::TrfType), restore);
    r->fileVersionNumber = text(F::FileVer);
    r->checkSum = text(F::Chk);
    r->version = text(F::Version);
    r->complete_seekid = text(F::CompleteSeekid);
    r->soft_link = text(F::SoftLink);
    r->checksum_changed = text(F::ChecksumChanged);
    r->initial_checksum = text(F::InitialChecksum);
    r->file_mdt = text(F::FileMdt);
    r->encFilename = text(F::EncName);
    r->mpcName = text(F::Mpc);
    r->folderID = text(F::FolderId);
    r->percentageStr = text(F::Per).trimmed();
    if (r->percentageStr == u"100") {
        r->fileTransferedStatus = QStringLiteral("Done");
        *syncFile = r->tansferMode == QLatin1StringView("[Sync File]");
        // Only a file found in step has no version of its own.
        if (**syncFile) r->fileVersionNumber = QStringLiteral("-1");
    } else {
        r->fileTransferedStatus = QStringLiteral("Inprogress");
        syncFile->reset();
    }
}


// ---- the same readings over a line's bytes

using ByteAttribute = TvSYNCParser::ByteAttribute;

bool asciiOnly(QByteArrayView v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

QByteArrayView asciiTrimmed(QByteArrayView v) {
    while (!v.isEmpty() && asciiSpace(v.front())) v = v.sliced(1);
    while (!v.isEmpty() && asciiSpace(v.back())) v.chop(1);
    return v;
}

// A value read as it stands: no reference in it and nothing but ASCII, so
// its bytes are its characters.
bool plainValue(const ByteAttribute* a) { return a && !a->hasEntity && asciiOnly(a->value); }

bool plainDigits(QByteArrayView t, quint64* out) {
    if (t.isEmpty() || t.size() > 19) return false;
    quint64 v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + quint64(c - '0');
    }
    *out = v;
    return true;
}

QString decodeBytes(QByteArrayView v, bool utf8) {
    if (v.isEmpty()) return QString("");
    return utf8 ? QString::fromUtf8(v) : cx::transfer::Utf8LineDecoder::fromMacRoman(v.data(), v.size());
}

QString sharedText(QByteArrayView v) {
    if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') return sharedText(QStringView(u"0123456789").sliced(v[0] - '0', 1));
    if (v == "100") return sharedText(QStringView(u"100"));
    return QString::fromLatin1(v);
}

bool mentionsSync(QByteArrayView t) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
    for (qsizetype i = 0; i + 4 <= t.size(); ++i)
        if (up(t[i]) == 'S' && up(t[i + 1]) == 'Y' && up(t[i + 2]) == 'N' && up(t[i + 3]) == 'C') return true;
    return false;
}

QString transferModeOfAscii(QByteArrayView trfType, bool restore) {
    const QByteArrayView t = asciiTrimmed(trfType);
    if (mentionsSync(t) || t == "Sync File") return QStringLiteral("[Sync File]");
    if (t.size() >= 11 && QLatin1StringView(t.first(11)).compare(QLatin1StringView("INCREMENTAL"), Qt::CaseInsensitive) == 0)
        return restore ? QStringLiteral("[Incremental restore]") : QStringLiteral("[Incremental backup]");
    return restore ? QStringLiteral("[Full restore]") : QStringLiteral("[Full backup]");
}

}  // namespace

QString CaldrixCoreOperationOutputParserController::LineTexts::decoded(FileTransferData::Field f) const {
    const ByteAttribute* a = at[f];
    if (!a) return QString();
    if (a->hasEntity && utf8 && !a->value.isEmpty()) return TvSYNCParser::decodeUtf8WithXMLEntities(a->value);
    const QString v = decodeBytes(a->value, utf8);
    return a->hasEntity ? TvSYNCParser::decodeXMLEntities(v) : v;
}

QString CaldrixCoreOperationOutputParserController::LineTexts::text(FileTransferData::Field f) const {
    const ByteAttribute* a = at[f];
    if (!a) return QString();
    if (a->hasEntity) return decoded(f);
    if (a->value.size() <= 3 && asciiOnly(a->value)) return sharedText(a->value);
    return decodeBytes(a->value, utf8);
}

void CaldrixCoreOperationOutputParserController::LineTexts::fillDeferredTexts(CaldrixCoreOperationProgressModel* r) const {
    using F = FileTransferData;
    r->transferSpeed = text(F::RateTrf).trimmed();
    r->fileVersionNumber = completed ? QStringLiteral("-1") : text(F::FileVer);
    r->checkSum = text(F::Chk);
    r->version = text(F::Version);
    r->complete_seekid = text(F::CompleteSeekid);
    r->soft_link = text(F::SoftLink);
    r->checksum_changed = text(F::ChecksumChanged);
    r->initial_checksum = text(F::InitialChecksum);
    r->file_mdt = text(F::FileMdt);
    r->encFilename = text(F::EncName);
    r->mpcName = text(F::Mpc);
    r->folderID = text(F::FolderId);
}

QString CaldrixCoreOperationOutputParserController::decodeLineBytes(QByteArrayView line) {
    return cx::transfer::Utf8LineDecoder::decodeLine(line.data(), line.size());
}

bool CaldrixCoreOperationOutputParserController::recordFromBytes(QByteArrayView line, int operationType,
                                                                  CaldrixCoreOperationProgressModel* r,
                                                                  std::optional<bool>* syncFile, LineTexts* texts) {
    using F = FileTransferData;
    const int32_t rc = TvSYNCParser::parseAttributes(line, &texts->attributes, TvSYNCParser::programVariant());
    if (rc == TvSYNCParser::kColumns) {
        // The bracketed form is rare: read from its text.
        r->deferTexts(nullptr);
        return recordFromColumns(decodeLineBytes(line), operationType, r, syncFile);
    }
    if (rc != TvSYNCParser::kParsed) return false;
    texts->at.fill(nullptr);
    for (const ByteAttribute& a : texts->attributes) {
        const F::Field f = F::fieldForKey(a.key);
        if (f != F::FieldCount) texts->at[f] = &a;  // a repeated key: the last one counts
    }
    const ByteAttribute* const name = texts->at[F::Fname];
    if (!name || name->value.isEmpty()) return false;
    texts->utf8 = line.isValidUtf8();
    const QString fname = texts->text(F::Fname);
    if (fname == QLatin1StringView("(null)")) return false;

    const bool restore = cx::operations::isRestoreType(operationType);
    *r = CaldrixCoreOperationProgressModel();
    r->gotParseOutPut = true;
    r->transferedFilePath = fname;
    // Backup lists hold absolute paths; the utility prints them without the root.
    r->filename = !restore && !fname.startsWith(u'/') ? u'/' + fname : fname;
    // Numbers are read where they stand when they are plain digits.
    auto count = [&](F::Field f, bool* ok) -> quint64 {
        quint64 v = 0;
        if (plainValue(texts->at[f]) && plainDigits(asciiTrimmed(texts->at[f]->value), &v)) {
            *ok = true;
            return v;
        }
        return toCount(texts->decoded(f), ok);
    };
    auto amount = [&](F::Field f) -> double {
        quint64 v = 0;
        if (plainValue(texts->at[f]) && plainDigits(asciiTrimmed(texts->at[f]->value), &v)) return double(v);
        return toAmount(texts->decoded(f));
    };
    bool ok = false;
    const quint64 size = count(F::Size, &ok);
    // The size's text is made when something shows it (most lines are never shown).
    if (ok) r->filesize = QVariant::fromValue<quint64>(size);
    r->totalBytesTransferred = amount(F::TottrfSz);
    r->totalQuotaSize = amount(F::Offset);
    const ByteAttribute* const type = texts->at[F::TrfType];
    r->tansferMode = !type ? transferModeOfAscii({}, restore)
                     : plainValue(type) ? transferModeOfAscii(type->value, restore)
                                        : transferMode(texts->decoded(F::TrfType), restore);
    r->percentageStr = texts->text(F::Per).trimmed();
    if (r->percentageStr == u"100") {
        r->fileTransferedStatus = QStringLiteral("Done");
        *syncFile = r->tansferMode == QLatin1StringView("[Sync File]");
    } else {
        r->fileTransferedStatus = QStringLiteral("Inprogress");
        syncFile->reset();
    }
    // As the text path fills it: a file found in step gets "-1", a sent file its own version.
    texts->completed = syncFile->value_or(false);
    r->deferTexts(texts);
    return true;
}

bool CaldrixCoreOperationOutputParserController::recordFromLine(const QString& line, int operationType,
                                                                 CaldrixCoreOperationProgressModel* r,
                                                                 std::optional<bool>* syncFile) {
    return recordFromLine(QStringView(line), operationType, r, syncFile);
}

bool CaldrixCoreOperationOutputParserController::recordFromLine(QStringView line, int operationType,
                                                                 CaldrixCoreOperationProgressModel* r,
                                                                 std::optional<bool>* syncFile) {
    // The element's values are taken straight from the line: only the parts the
    // record keeps become texts, and numbers are read where they stand.
    using F = FileTransferData;
    QVarLengthArray<TvSYNCParser::Attribute, 32> attributes;
    const int32_t rc = TvSYNCParser::parseAttributes(line, &attributes, TvSYNCParser::programVariant());
    if (rc == TvSYNCParser::kColumns) return recordFromColumns(line, operationType, r, syncFile);
    if (rc != TvSYNCParser::kParsed) return false;
    std::array<const TvSYNCParser::Attribute*, F::FieldCount> at{};
    for (const TvSYNCParser::Attribute& a : attributes) {
        const F::Field f = F::fieldForKey(a.key);
        if (f != F::FieldCount) at[f] = &a;  // a repeated key: the last one counts
    }
    std::array<QString, F::FieldCount> decoded;  // values with references, decoded once
    for (std::size_t f = 0; f < at.size(); ++f)
        if (at[f] && at[f]->hasEntity) decoded[f] = TvSYNCParser::decodeXMLEntities(at[f]->value);
    auto view = [&](F::Field f) {
        return !at[f] ? QStringView() : at[f]->hasEntity ? QStringView(decoded[f]) : at[f]->value;
    };
    auto text = [&](F::Field f) -> QString {
        return !at[f] ? QString() : at[f]->hasEntity ? decoded[f] : sharedText(at[f]->value);
    };
    if (view(F::Fname).isEmpty()) return false;
    const QString fname = text(F::Fname);
    if (fname == QLatin1StringView("(null)")) return false;
    fillRecord(fname, view, text, operationType, r, syncFile);
    return true;
}

bool CaldrixCoreOperationOutputParserController::recordFromColumns(QStringView line, int operationType,
                                                                    CaldrixCoreOperationProgressModel* r,
                                                                    std::optional<bool>* syncFile) {
    FileTransferData t;
    if (TvSYNCParser::parseLine(line, &t, 0, TvSYNCParser::programVariant()) != TvSYNCParser::kParsed) return false;
    const QString& fname = t.value(FileTransferData::Fname);
    if (fname.isEmpty() || fname == QLatin1StringView("(null)")) return false;
    auto view = [&](FileTransferData::Field f) { return QStringView(t.value(f)); };
    auto text = [&](FileTransferData::Field f) { return t.value(f); };
    fillRecord(fname, view, text, operationType, r, syncFile);
    return true;
}

void CaldrixCoreOperationOutputParserController::parseOutputForEngine(const QString& text) {
    if (!opDelegate_) return;
    const int type = opDelegate_->engineOperationType();
    CaldrixCoreOperationProgressModel record;
    const QStringView all(text);
    for (qsizetype from = 0; from < all.size();) {
        qsizetype nl = all.indexOf(u'\n', from);
        if (nl < 0) nl = all.size();
        const QStringView raw = all.sliced(from, nl - from);
        from = nl + 1;
        if (raw.isEmpty()) continue;
        if (shouldStopParsing_) return;
        // Views into the chunk: a line is copied only where a record keeps a part of it.
        const QStringView line = raw.endsWith(u'\r') ? raw.chopped(1) : raw;
        if (line.trimmed().isEmpty()) continue;
        ++linesParsed_;
        std::optional<bool> syncFile;
        if (!recordFromLine(line, type, &record, &syncFile)) {
            if (line.contains(kNonRegular)) {
                opDelegate_->parserTrace(QStringLiteral("[%1] parsing failed FOR = %2")
                                             .arg(opDelegate_->engineNumber())
                                             .arg(line));
                opDelegate_->addSkippingNonRegularFile(line.sliced(line.indexOf(kNonRegular)).toString());
            }
            continue;
        }
        // A retried run reports again what the earlier run already counted.
        if (shouldSkipAlreadyProcessedPath_ && syncFile &&
            (opDelegate_->containsFileInBackupList(record.transferedFilePath) ||
             opDelegate_->containsFileInSyncList(record.transferedFilePath)))
            continue;
        opDelegate_->parserDidReceiveProgressForFileData(record, syncFile);
    }
}

void CaldrixCoreOperationOutputParserController::parseOutputLinesForEngine(QByteArrayView all) {
    if (!opDelegate_) return;
    const int type = opDelegate_->engineOperationType();
    CaldrixCoreOperationProgressModel record;
    for (qsizetype from = 0; from < all.size();) {
        const char* const start = all.data() + from;
        const char* const nlp = static_cast<const char*>(memchr(start, '\n', size_t(all.size() - from)));
        const qsizetype nl = nlp ? nlp - all.data() : all.size();
        const QByteArrayView raw = all.sliced(from, nl - from);
        from = nl + 1;
        if (raw.isEmpty()) continue;
        if (shouldStopParsing_) return;
        const QByteArrayView line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        // Blank lines are skipped; a line of spaces beyond ASCII is judged by its text.
        const QByteArrayView bare = asciiTrimmed(line);
        if (bare.isEmpty()) continue;
        if (static_cast<unsigned char>(bare.front()) >= 0x80 && decodeLineBytes(line).trimmed().isEmpty()) continue;
        ++linesParsed_;
        std::optional<bool> syncFile;
        if (!recordFromBytes(line, type, &record, &syncFile, &lineTexts_)) {
            if (line.indexOf(QByteArrayView("skipping non-regular file")) >= 0) {
                const QString text = decodeLineBytes(line);
                opDelegate_->parserTrace(QStringLiteral("[%1] parsing failed FOR = %2")
                                             .arg(opDelegate_->engineNumber())
                                             .arg(text));
                opDelegate_->addSkippingNonRegularFile(text.sliced(text.indexOf(kNonRegular)));
            }
            continue;
        }
        // A retried run reports again what the earlier run already counted.
        if (shouldSkipAlreadyProcessedPath_ && syncFile &&
            (opDelegate_->containsFileInBackupList(record.transferedFilePath) ||
             opDelegate_->containsFileInSyncList(record.transferedFilePath)))
            continue;
        opDelegate_->parserDidReceiveProgressForFileData(record, syncFile);
    }
}

void CaldrixCoreOperationOutputParserController::parseLinkOutputForEngine(const QString& text) {
    if (!opDelegate_) return;
    for (QStringView raw : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (shouldStopParsing_) return;
        const QString line = (raw.endsWith(u'\r') ? raw.chopped(1) : raw).toString();
        if (line.size() < 76) continue;
        LinkFileTransferData l;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &l, 0) != TvSYNCParser::kParsed) {
            if (line.startsWith(kNonRegular)) opDelegate_->addSkippingNonRegularFile(line);
            continue;
        }
        const QString status = l.status();
        if (l.fname() == QLatin1StringView("(null)") ||
            (status != QLatin1StringView("SUCCESS") && status != QLatin1StringView("FILE IN SYNC")))
            continue;  // failed links arrive through the error parser
        CaldrixCoreOperationProgressModel r;
        r.gotParseOutPut = true;
        r.filename = r.transferedFilePath = l.fname().section(u':', 0, 0);
        r.filesize = QVariant::fromValue<quint64>(l.fileSize().toULongLong());
        r.fileSizeString = TvUtility::formatedFileSizeAsString(r.filesize);
        r.fileTransferedStatus = QStringLiteral("Done");
        r.percentageStr = QStringLiteral("100");
        const bool sync = status == QLatin1StringView("FILE IN SYNC");
        r.tansferMode = sync ? QStringLiteral("[Sync File]") : QStringLiteral("[Full backup]");
        if (opDelegate_->accountKind() == 1) {
            r.checkSum = l.checksum();
            r.complete_seekid = l.fullPathSeekID();
            r.soft_link = QStringLiteral("1");
            r.version = QStringLiteral("NA");
        }
        opDelegate_->parserDidReceiveProgressForFileData(r, sync);
    }
}
