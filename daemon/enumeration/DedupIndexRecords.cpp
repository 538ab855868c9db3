#include "daemon/enumeration/DedupIndexRecords.h"

#include <array>
#include <utility>

namespace {
template <class R, size_t N>
bool setField(R& record, const std::array<std::pair<const char*, QString R::*>, N>& fields, const QString& key,
              const QString& value) {
    for (const auto& [name, member] : fields)
        if (key == QLatin1String(name)) {
            record.*member = value;
            return true;
        }
    return false;
}

const std::array<std::pair<const char*, QString DedupFileIndexData::*>, 16> kIndexFields{{
    {"mod_time", &DedupFileIndexData::mod_time},
    {"size", &DedupFileIndexData::size},
    {"file_ver", &DedupFileIndexData::file_ver},
    {"in_trash", &DedupFileIndexData::in_trash},
    {"thumb", &DedupFileIndexData::thumb},
    {"restype", &DedupFileIndexData::restype},
    {"index", &DedupFileIndexData::index},
    {"fnameold", &DedupFileIndexData::fnameold},
    {"attrib_ornt", &DedupFileIndexData::attrib_ornt},
    {"attrib_star", &DedupFileIndexData::attrib_star},
    {"attrib_desc", &DedupFileIndexData::attrib_desc},
    {"share_id", &DedupFileIndexData::share_id},
    {"fname", &DedupFileIndexData::fname},
    {"last_recreate_time", &DedupFileIndexData::last_recreate_time},
    {"fullpath_seekid", &DedupFileIndexData::fullpath_seekid},
    {"del_indicate", &DedupFileIndexData::del_indicate},
}};

const std::array<std::pair<const char*, QString DedupSearchData::*>, 7> kSearchFields{{
    {"fname", &DedupSearchData::fname},
    {"checksum", &DedupSearchData::checksum},
    {"version", &DedupSearchData::version},
    {"repo_number", &DedupSearchData::repo_number},
    {"soft_link", &DedupSearchData::soft_link},
    {"ref_id", &DedupSearchData::ref_id},
    {"fullpath_seekid", &DedupSearchData::fullpath_seekid},
}};
}  // namespace

void DedupFileIndexData::DataForKey(const QString& value, const QString& key) { setField(*this, kIndexFields, key, value); }
void DedupFileIndexData::ClearData() {
    for (const auto& f : kIndexFields) this->*(f.second) = QString();
}

void DedupSearchData::DataForKey(const QString& value, const QString& key) { setField(*this, kSearchFields, key, value); }
void DedupSearchData::ClearData() {
    for (const auto& f : kSearchFields) this->*(f.second) = QString();
}

QString DedupSearchData::description() const {
    return QStringLiteral("fileName %1 \nfileChecksum %2  \nrefID %3 \nsoftLink %4 \nversion %5 \nrepoNumber %6 \nfullpath_seekid %7")
        .arg(fname, checksum, ref_id, soft_link, version, repo_number, fullpath_seekid);
}

QVariantMap DedupSearchData::rowDictionary() const {
    return {{"FILE_PATH", fname},     {"CHECKSUM", checksum}, {"VERSION", version},
            {"REPO_NUMBER", repo_number}, {"SOFT_LINK", soft_link}, {"REF_ID", ref_id},
            {"FULLPATH_SEEKID", fullpath_seekid}};
}
