#include "common/transfer/TvSYNCParser.h"

#include <QVarLengthArray>

#include <array>
#include <atomic>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <deque>
#include <string_view>
#include <unordered_map>

namespace {

std::atomic<TvSYNCParser::Variant> gVariant{TvSYNCParser::Variant::Daemon};

const QStringList& transferColumns() {
    static const QStringList c{"offset", "size", "tottrf_sz", "tot_sz", "cum_size",
                               "per", "rate_trf", "remain_time", "trf_type", "fname"};
    return c;
}

// Key names are few and repeat on every line: hand out shared copies instead of
// allocating a new text per attribute.
class KeyInterner {
public:
    KeyInterner() {
        static const char* const known[] = {
            "offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "pct", "rate_trf",
            "remain_time", "trf_type", "fname", "file_ver", "version", "chk", "mpc", "enc_name",
            "folder_id", "complete_seekid", "soft_link", "checksum_changed", "initial_checksum",
            "file_mdt", "checksum", "fileSeekID", "folderSeekID", "fullPathSeekID", "mdt",
            "fileSize", "status", "op", "tot_items_deleted", "restype", "mod_time", "thumb",
            "in_trash", "ref_id", "rowid", "perm", "ver", "desc", "quota_used", "files_count",
            "items_found", "files_found", "index", "fnameold", "rc_id", "last_recreate_time",
            "fullpath_seekid", "del_indicate", "message", "totalquota", "usedquota", "filecount",
            "hlimit", "op_status", "oldname", "newname", "dir_name", "folder_size", "trf_rate",
            "bwrate", "repo_number", "dedup_status", "device_id", "nick_name", "server_root",
            "uid", "os", "ip", "loc", "bucket_ctime", "bucket_type", "n_acc", "db_size",
            "attrib_ornt", "attrib_star", "attrib_desc", "share_id", "share_access", "save_time",
            "split_backup"};
        for (const char* k : known) {
            const QString& s = storage_.emplace_back(QString::fromLatin1(k));
            map_.emplace(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), s.size()), s);
        }
    }
    QString get(QStringView key) const {
        auto it = map_.find(std::u16string_view(reinterpret_cast<const char16_t*>(key.utf16()), key.size()));
        return it == map_.end() ? key.toString() : it->second;
    }

private:
    std::deque<QString> storage_;  // the views below point into these
    std::unordered_map<std::u16string_view, QString> map_;
};

const KeyInterner& interner() {
    static const KeyInterner k;
    return k;
}


using Pair = TvSYNCParser::Attribute;

// One element "<name k="v" .../>" (or ">"). All or nothing: a malformed element
// gives false and no pair reaches the record.
bool parseElement(QStringView line, QVarLengthArray<Pair, 32>& out) {
    // Plain loops over the characters: values are short, and a library call
    // per search cost more than the search.
    const char16_t* const base = line.utf16();
    const char16_t* const e = base + line.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    const char16_t* p = base + 1;  // past "<"
    while (p < e && !blank(*p) && *p != u'/' && *p != u'>') ++p;
    for (;;) {
        while (p < e && blank(*p)) ++p;
        if (p >= e) return false;  // no closing ">"
        if (*p == u'>') return true;
        if (*p == u'/') return p + 1 < e && p[1] == u'>';
        const char16_t* const keyStart = p;
        while (p < e && *p != u'=' && !blank(*p) && *p != u'>' && *p != u'/') ++p;
        if (p >= e || *p != u'=' || p == keyStart) return false;
        const QStringView key(keyStart, p - keyStart);
        ++p;
        if (p >= e || (*p != u'"' && *p != u'\'')) return false;
        const char16_t quote = *p++;
        const char16_t* const valueStart = p;
        bool hasEntity = false;
        while (p < e && *p != quote) {
            hasEntity |= *p == u'&';
            ++p;
        }
        if (p >= e) return false;  // unterminated quote
        out.append(Pair{key, QStringView(valueStart, p - valueStart), hasEntity});
        ++p;
    }
}

// The closing quote of a value from p (null when there is none); *amp tells
// whether an "&" came before it. Sixteen bytes a step where the CPU allows:
// values are most of a line.
const char* closingQuote(const char* p, const char* e, char quote, bool* amp) {
#if defined(__SSE2__)
    const __m128i q = _mm_set1_epi8(quote);
    const __m128i a = _mm_set1_epi8('&');
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mq = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, q)));
        const unsigned ma = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, a)));
        if (mq) {
            const int i = __builtin_ctz(mq);
            if (ma & ((1u << i) - 1)) *amp = true;
            return p + i;
        }
        if (ma) *amp = true;
        p += 16;
    }
#endif
    for (; p < e; ++p) {
        if (*p == quote) return p;
        if (*p == '&') *amp = true;
    }
    return nullptr;
}

// parseElement over bytes.
bool parseElementBytes(QByteArrayView line, QVarLengthArray<TvSYNCParser::ByteAttribute, 32>& out) {
    const char* const base = line.data();
    const char* const e = base + line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // One table look-up per character of a name: what ends it.
    static const std::array<bool, 256> endsName = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : {' ', '\t', '\r', '\n', '/', '>', '='}) t[c] = true;
        return t;
    }();
    auto ends = [](char c) { return endsName[static_cast<unsigned char>(c)]; };
    const char* p = base + 1;  // past "<"
    while (p < e && !blank(*p) && *p != '/' && *p != '>') ++p;
    for (;;) {
        while (p < e && blank(*p)) ++p;
        if (p >= e) return false;  // no closing ">"
        if (*p == '>') return true;
        if (*p == '/') return p + 1 < e && p[1] == '>';
        const char* const keyStart = p;
        while (p < e && !ends(*p)) ++p;
        if (p >= e || *p != '=' || p == keyStart) return false;
        const QByteArrayView key(keyStart, p - keyStart);
        ++p;
        if (p >= e || (*p != '"' && *p != '\'')) return false;
        const char quote = *p++;
        const char* const valueStart = p;
        bool hasEntity = false;
        const char* const close = closingQuote(p, e, quote, &hasEntity);
        if (!close) return false;  // unterminated quote
        out.append(TvSYNCParser::ByteAttribute{key, QByteArrayView(valueStart, close - valueStart), hasEntity});
        p = close + 1;
    }
}

}  // namespace

const QString& TvSYNCParser::missingCumulativeSize() {
    static const QString v = QStringLiteral("              0");
    return v;
}

void TvSYNCParser::setProgramVariant(Variant variant) { gVariant = variant; }
TvSYNCParser::Variant TvSYNCParser::programVariant() { return gVariant; }

QStringList TvSYNCParser::HeadderForType(int option) { return headerForType(option, programVariant()); }

QStringList TvSYNCParser::headerForType(int option, Variant variant) {
    const bool sync = variant == Variant::Sync;
    switch (option) {
    case 0: {
        QStringList c = transferColumns();
        if (sync) c << "version" << "chk";
        return c;
    }
    case 7:
        return transferColumns();
    case 1: {
        QStringList c{"mod_time", "size", "file_ver", "in_trash", "fname"};
        if (sync) c << "chk";
        return c;
    }
    case 3:
        return {"mod_time", "size", "ver"};
    case 4:
        return {"op", "fname"};
    case 5:
        return {"quota_used", "files_count"};
    case 8:
        if (!sync) return {"perm", "size", "mod_time", "fname"};
        [[fallthrough]];
    case 11:
        return {"fname", "checksum", "mdt", "fileSize", "status"};
    default:
        return {};  // 10 and unknown kinds: only element lines are taken
    }
}

QString TvSYNCParser::decodeXMLEntities(QStringView text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'&') {
            // The text up to the next reference in one piece.
            qsizetype next = text.indexOf(u'&', i);
            if (next < 0) next = n;
            out.append(text.sliced(i, next - i));
            i = next - 1;
            continue;
        }
        const qsizetype semi = text.indexOf(u';', i + 1);
        if (semi < 0 || semi - i > 12) {
            out.append(c);
            continue;
        }
        const QStringView name = text.sliced(i + 1, semi - i - 1);
        QString rep;
        if (name == u"amp") rep = QStringLiteral("&");
        else if (name == u"lt") rep = QStringLiteral("<");
        else if (name == u"gt") rep = QStringLiteral(">");
        else if (name == u"quot") rep = QStringLiteral("\"");
        else if (name == u"apos") rep = QStringLiteral("'");
        else if (name.size() >= 2 && name[0] == u'#') {
            bool ok = false;
            const uint cp = (name[1] == u'x' || name[1] == u'X') ? name.sliced(2).toUInt(&ok, 16)
                                                                  : name.sliced(1).toUInt(&ok, 10);
            // Only real characters: no NUL, no surrogate halves, nothing past the last plane.
            if (ok && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                const char32_t u = cp;
                rep = QString::fromUcs4(&u, 1);
            }
        }
        if (rep.isNull()) {
            out.append(c);
            continue;
        }
        out.append(rep);
        i = semi;
    }
    return out;
}

int32_t TvSYNCParser::parseAttributes(QStringView line, QVarLengthArray<Attribute, 32>* out, Variant variant) {
    out->clear();
    if (line.size() < 2) return kTooShort;
    if (line[0] == u'[') return kColumns;
    qsizetype from = -1;
    if (line[0] == u'<') {
        from = 0;
    } else if (variant == Variant::Daemon) {
        const qsizetype lt = line.indexOf(u'<');
        if (lt > 0 && line.indexOf(u'>', lt) > lt) from = lt;
    }
    if (from < 0) return kNotALine;
    if (!parseElement(line.sliced(from), *out)) {
        out->clear();
        return kNotALine;
    }
    return kParsed;
}

QString TvSYNCParser::decodeUtf8WithXMLEntities(QByteArrayView text) {
    // The rules of decodeXMLEntities, applied to the bytes: every reference it
    // resolves is ASCII, and what it leaves stays as written.
    QVarLengthArray<char, 256> out;
    const char* p = text.data();
    const char* const e = p + text.size();
    while (p < e) {
        const char* const amp = static_cast<const char*>(memchr(p, '&', size_t(e - p)));
        if (!amp) {
            out.append(p, e - p);
            break;
        }
        out.append(p, amp - p);
        p = amp + 1;
        const char* const semi = static_cast<const char*>(memchr(p, ';', size_t(e - p)));
        if (!semi || semi - amp > 12) {
            out.append('&');
            continue;
        }
        const QByteArrayView name(p, semi - p);
        const char* rep = nullptr;
        if (name == "amp") rep = "&";
        else if (name == "lt") rep = "<";
        else if (name == "gt") rep = ">";
        else if (name == "quot") rep = "\"";
        else if (name == "apos") rep = "'";
        char utf8[4];
        qsizetype utf8Size = 0;
        if (!rep && name.size() >= 2 && name[0] == '#') {
            bool ok = false;
            const QString digits = QString::fromUtf8(name);
            const uint cp = (name[1] == 'x' || name[1] == 'X') ? QStringView(digits).sliced(2).toUInt(&ok, 16)
                                                                : QStringView(digits).sliced(1).toUInt(&ok, 10);
            if (ok && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                if (cp < 0x80) {
                    utf8[utf8Size++] = char(cp);
                } else if (cp < 0x800) {
                    utf8[utf8Size++] = char(0xC0 | (cp >> 6));
                    utf8[utf8Size++] = char(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    utf8[utf8Size++] = char(0xE0 | (cp >> 12));
                    utf8[utf8Size++] = char(0x80 | ((cp >> 6) & 0x3F));
                    utf8[utf8Size++] = char(0x80 | (cp & 0x3F));
                } else {
                    utf8[utf8Size++] = char(0xF0 | (cp >> 18));
                    utf8[utf8Size++] = char(0x80 | ((cp >> 12) & 0x3F));
                    utf8[utf8Size++] = char(0x80 | ((cp >> 6) & 0x3F));
                    utf8[utf8Size++] = char(0x80 | (cp & 0x3F));
                }
            }
        }
        if (rep) {
            out.append(rep, qsizetype(strlen(rep)));
        } else if (utf8Size) {
            out.append(utf8, utf8Size);
        } else {
            out.append('&');
            continue;
        }
        p = semi + 1;
    }
    return QString::fromUtf8(out.constData(), out.size());
}

int32_t TvSYNCParser::parseAttributes(QByteArrayView line, QVarLengthArray<ByteAttribute, 32>* out,
                                      Variant variant) {
    out->clear();
    if (line.size() < 2) return kTooShort;
    if (line[0] == '[') return kColumns;
    qsizetype from = -1;
    if (line[0] == '<') {
        from = 0;
    } else if (variant == Variant::Daemon) {
        const qsizetype lt = line.indexOf('<');
        if (lt > 0 && line.indexOf('>', lt) > lt) from = lt;
    }
    if (from < 0) return kNotALine;
    if (!parseElementBytes(line.sliced(from), *out)) {
        out->clear();
        return kNotALine;
    }
    return kParsed;
}

int32_t TvSYNCParser::ParseLineStrHandlerColumanOption(const QString& line, DataHandler* handler, int option) {
    return parseLine(line, handler, option, programVariant());
}

int32_t TvSYNCParser::parseLine(QStringView line, DataHandler* handler, int option, Variant variant) {
    if (handler) handler->ClearData();
    if (line.size() < 2) return kTooShort;

    if (line[0] == u'[') {
        const QStringList keys = headerForType(option, variant);
        if (keys.isEmpty()) return kTooShort;
        // Non-empty pieces between "]" separators, with their start positions.
        QVarLengthArray<QStringView, 16> pieces;
        QVarLengthArray<qsizetype, 16> starts;
        qsizetype pos = 0;
        while (pos <= line.size()) {
            qsizetype end = line.indexOf(u']', pos);
            if (end < 0) end = line.size();
            if (end > pos) {
                pieces.append(line.sliced(pos, end - pos));
                starts.append(pos);
            }
            pos = end + 1;
        }
        QStringList names = keys;
        // The transfer kinds may leave out the skipped-size column.
        const bool nineColumnForm = (option == 0 || option == 7) && pieces.size() == keys.size() - 1;
        if (nineColumnForm) names.removeAll(QStringLiteral("cum_size"));
        if (pieces.size() < names.size()) return kTooShort;
        if (!handler) return kParsed;
        auto valueOf = [](QStringView piece) {
            const qsizetype b = piece.indexOf(u'[');
            return b < 0 ? piece : piece.sliced(b + 1);
        };
        const qsizetype last = names.size() - 1;
        for (qsizetype k = 0; k < last; ++k) handler->DataForKey(valueOf(pieces[k]).toString(), interner().get(names[k]));
        if (nineColumnForm) handler->DataForKey(missingCumulativeSize(), interner().get(u"cum_size"));
        // The last column runs to the end of the line: file names may hold "]".
        const qsizetype b = pieces[last].indexOf(u'[');
        QStringView rest = line.sliced(starts[last] + (b < 0 ? 0 : b + 1));
        if (rest.endsWith(u']')) rest.chop(1);
        handler->DataForKey(rest.toString(), interner().get(names[last]));
        return kParsed;
    }

    qsizetype from = -1;
    if (line[0] == u'<') {
        from = 0;
    } else if (variant == Variant::Daemon) {
        const qsizetype lt = line.indexOf(u'<');
        if (lt > 0 && line.indexOf(u'>', lt) > lt) from = lt;
    }
    if (from < 0) return kNotALine;
    QVarLengthArray<Pair, 32> pairs;
    if (!parseElement(line.sliced(from), pairs)) return kNotALine;
    if (handler)
        for (const Pair& p : pairs) {
            if (!p.hasEntity && handler->DataForKeyView(p.value, p.key)) continue;
            handler->DataForKey(p.hasEntity ? decodeXMLEntities(p.value) : p.value.toString(), interner().get(p.key));
        }
    return kParsed;
}
