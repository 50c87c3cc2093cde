/*
 * Keeps, for each folded stem, the files found on disk, the ids of the records that name it and
 * the one set staging under it, and answers which set a stem belongs to. The constructor fills the
 * map from a listing and the records. `stage` and `hold` mark stems as staged by a set, and
 * `commit` swaps a set's record names, adds its placed files and releases its staged stems. Stems
 * are never erased from the map, only emptied, so `size` counts every stem ever seen.
 */
#include "store/stem_index.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace fennimo::store {

std::string folded_stem(std::string_view name) {
  // rfind is used, so "a.b.JPG" has the stem "a.b", and a name that starts with "." has the empty
  // stem.
  const auto dot = name.rfind('.');
  return ascii_lower(name.substr(0, dot == std::string_view::npos ? name.size() : dot));
}

StemIndex::StemIndex(const FolderListing& listing, const std::vector<RecordNames>& records) {
  stems_.reserve(listing.origin.size() + listing.compressed.size());
  for (const auto& file : listing.origin) add_file({MonthTree::origin, file.month, file.name});
  for (const auto& file : listing.compressed)
    add_file({MonthTree::compressed, file.month, file.name});
  for (const auto& record : records) add_record(record);
}

const StemEntry* StemIndex::find(std::string_view folded) const {
  const auto found = stems_.find(std::string(folded));
  return found == stems_.end() ? nullptr : &found->second;
}

StemHolder StemIndex::holder(std::string_view folded, std::string_view set_id) const {
  const StemEntry* entry = find(folded);
  if (entry == nullptr) return StemHolder::free;
  // Checks run from the strongest claim to the weakest: another set's staging, then another
  // record, then the set's own claim. For example, a stem with files, recorded_by {"A"} and no
  // staging is same_set for "A" and other_set for "B".
  if (entry->staged_by && *entry->staged_by != set_id) return StemHolder::other_set;
  if (std::ranges::any_of(entry->recorded_by, [&](const auto& id) { return id != set_id; }))
    return StemHolder::other_set;
  if (!entry->recorded_by.empty() || entry->staged_by) return StemHolder::same_set;
  // Reached only with no record and no staging: a stem with files alone is unknown, and an entry
  // emptied of every claim and file counts as free.
  return entry->files.empty() ? StemHolder::free : StemHolder::unknown;
}

const std::vector<StagedPart>& StemIndex::staged_parts(std::string_view set_id) const {
  // An unknown set gets a shared empty vector, so the returned reference stays valid after the
  // call.
  static const std::vector<StagedPart> none;
  const auto found = staged_.find(std::string(set_id));
  return found == staged_.end() ? none : found->second;
}

void StemIndex::stage(const std::string& set_id, StagedPart part) {
  auto& parts = staged_[set_id];
  // A part sent again replaces the one of its kind, and the stem that one held goes back when no
  // other part of the set holds it.
  std::vector<std::string> released;
  // Only a part of the same kind is replaced, so a set keeps at most one part of each kind here.
  // The old part's stem is collected before the new part is added so that the two can be compared.
  std::erase_if(parts, [&](const StagedPart& p) {
    if (p.kind != part.kind) return false;
    released.push_back(folded_stem(p.stored));
    return true;
  });
  stems_[folded_stem(part.stored)].staged_by = set_id;
  parts.push_back(std::move(part));
  // A released stem equal to the new part's stem stays with the set, since the new part is now in
  // `parts`. A stem that another set stages is left alone.
  for (const auto& stem : released) {
    const bool held = std::ranges::any_of(
        parts, [&](const StagedPart& p) { return folded_stem(p.stored) == stem; });
    auto entry = stems_.find(stem);
    if (!held && entry != stems_.end() && entry->second.staged_by == set_id)
      entry->second.staged_by.reset();
  }
}

void StemIndex::hold(const std::string& folded, const std::string& set_id) {
  auto& entry = stems_[folded];
  // A stem already staged by any set keeps that set.
  if (!entry.staged_by) entry.staged_by = set_id;
}

void StemIndex::commit(const std::string& set_id, const RecordNames& before, const RecordNames& now,
                       const std::vector<StemFile>& placed) {
  // Removing `before` first and adding `now` after it keeps a name that appears in both still
  // recorded.
  remove_record(before);
  for (const auto& file : placed) add_file(file);
  add_record(now);
  // Only stems still marked for this set are released, and then the set's staged list is dropped.
  if (const auto found = staged_.find(set_id); found != staged_.end()) {
    for (const auto& part : found->second) {
      auto entry = stems_.find(folded_stem(part.stored));
      if (entry != stems_.end() && entry->second.staged_by == set_id)
        entry->second.staged_by.reset();
    }
    staged_.erase(found);
  }
}

void StemIndex::add_file(StemFile file) {
  auto& files = stems_[folded_stem(file.name)].files;
  // Duplicates are matched by tree, month and ASCII-case-insensitive name, so listing the same
  // file a second time adds nothing.
  const bool known = std::ranges::any_of(files, [&](const StemFile& f) {
    return f.tree == file.tree && f.month == file.month && equals_ascii_nocase(f.name, file.name);
  });
  if (!known) files.push_back(std::move(file));
}

namespace {

template <typename Visit>
void for_each_name(const RecordNames& record, Visit visit) {
  for (const auto* name : {&record.image, &record.video, &record.compressed})
    if (*name && !(*name)->empty()) visit(**name);
}

}  // namespace

void StemIndex::add_record(const RecordNames& record) {
  // Only a record with an empty id and no names at all is skipped.
  if (record.id.empty() && !record.image && !record.video && !record.compressed) return;
  for_each_name(record, [&](const std::string& name) {
    auto& ids = stems_[folded_stem(name)].recorded_by;
    // The id is added once per stem, even when the image and the video share that stem.
    if (std::ranges::find(ids, record.id) == ids.end()) ids.push_back(record.id);
  });
}

void StemIndex::remove_record(const RecordNames& record) {
  for_each_name(record, [&](const std::string& name) {
    const auto entry = stems_.find(folded_stem(name));
    // Entries emptied this way stay in the map.
    if (entry != stems_.end()) std::erase(entry->second.recorded_by, record.id);
  });
}

}  // namespace fennimo::store
