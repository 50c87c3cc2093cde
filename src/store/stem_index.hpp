#pragma once

// Who holds each stem of a backup folder. A stem (a file name up to its last ".", ASCII letters
// folded, as FAT and exFAT compare the names the upload stores) belongs to one set in every month
// folder of both trees: to the set whose record names a file of it, to a set whose parts are
// being staged under it, or, where files lie on disk that no record names (a lost database, a cut
// commit, files put there by hand), to nobody known. Built once when a folder is opened for
// serving, from the start's listing and the records; kept current by every commit.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/month_scan.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// The month folders and the columns of `files` that name the files in them.
enum class MonthTree { origin, compressed };

constexpr MonthTree tree_of(PartKind kind) {
  return kind == PartKind::cmp ? MonthTree::compressed : MonthTree::origin;
}

// The stem of a file name with ASCII letters folded. A name without "." is its own stem.
std::string folded_stem(std::string_view name);

// One file on disk under a stem.
struct StemFile {
  MonthTree tree;
  std::string month;
  std::string name;
};

struct StemEntry {
  std::vector<StemFile> files;
  std::vector<std::string> recorded_by;  // ids of the records that name a file of the stem
  std::optional<std::string> staged_by;  // the set whose parts are being staged under it
};

// How a stem stands towards one set.
enum class StemHolder {
  free,       // nothing on disk, no record, no staged set
  same_set,   // the set's own: its record, or its parts being staged
  other_set,  // another set's record or staged parts
  unknown,    // files on disk that no record names
};

// A record as the index needs it: its id and the names of its files.
struct RecordNames {
  std::string id;
  std::optional<std::string> image;
  std::optional<std::string> video;
  std::optional<std::string> compressed;
};

// A part staged under its stored name, as the set's later parts and its commit need it.
struct StagedPart {
  PartKind kind;
  std::string sent_name;  // the name the part was sent under (sanitised, fitted)
  std::string stored;     // the name it is stored under
  unsigned suffix = 0;    // 0, or the N of the "_N" the stored name carries
};

class StemIndex {
 public:
  StemIndex() = default;
  StemIndex(const FolderListing& listing, const std::vector<RecordNames>& records);

  const StemEntry* find(std::string_view folded) const;
  StemHolder holder(std::string_view folded, std::string_view set_id) const;

  // The parts of a set staged in this run, in the order they came.
  const std::vector<StagedPart>& staged_parts(std::string_view set_id) const;
  // Notes a part staged under its stored name; the stem is the set's until its commit.
  void stage(const std::string& set_id, StagedPart part);

  // Holds the stem for the set as its staged parts would, without a part: the names of a commit
  // that a start could not put right, which its undoing may still move.
  void hold(const std::string& folded, const std::string& set_id);

  // The set is recorded: `placed` lie on disk under its stems, its record names `now` and no
  // longer `before`, and its staged parts are done with.
  void commit(const std::string& set_id, const RecordNames& before, const RecordNames& now,
              const std::vector<StemFile>& placed);

  std::size_t size() const { return stems_.size(); }

 private:
  void add_file(StemFile file);
  void add_record(const RecordNames& record);
  void remove_record(const RecordNames& record);

  std::unordered_map<std::string, StemEntry> stems_;
  std::unordered_map<std::string, std::vector<StagedPart>> staged_;
};

}  // namespace fennimo::store
