// Sets whose files have the same names, over loopback with curl: every set that was answered
// with code 1 keeps its own bytes, whichever sets share its names, its month or its staging time;
// a folder that cannot be synced is a failed upload; the longest names are stored as sent.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/folder_tree.hpp"
#include "store/preparation.hpp"
#include "support/multipart_body.hpp"
#include "support/serve_process.hpp"
#include "support/server_fixture.hpp"
#include "support/sql.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;
namespace tree = store::tree;
using log::Level;

const std::string in_november = "1700000000";  // 2023-11-14 UTC
const std::string in_january = "1704067200";   // 2024-01-01 UTC
const std::string failure_500 = "{\"code\":1006,\"error\":\"Database update failed\"}\n500";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

std::string accepted(const std::string& name) {
  return "{\"code\":1,\"filename\":\"" + name +
         "\",\"message\":\"File uploaded successfully\"}\n200";
}

enum class Kind { img, vid, cmp };

struct Part {
  std::string set_id;
  Kind kind;
  std::string name;
  std::string bytes;
  std::string origin_type;
  std::string file_date;
};

class SetNamesWire : public ServerTest {
 protected:
  // Sends the part with curl as a phone does; the reply body, a line break and the status.
  std::string post(const Part& p) {
    const fs::path file = phone_ / std::to_string(sent_++);
    write_file(file, p.bytes);
    const std::string type = p.kind == Kind::cmp ? "2" : "1";
    const std::string media_type = p.kind == Kind::vid ? "2" : "1";
    const auto result = run_curl(
        {"-s", "-w", "\n%{http_code}", "-F", "type=" + type, "-F", "mediaType=" + media_type, "-F",
         "Id=" + p.set_id, "-F", "originType=" + p.origin_type, "-F", "fileDate=" + p.file_date,
         "-F", "file=@" + file.string() + ";filename=" + p.name, url("/upload")});
    EXPECT_EQ(result.exit_code, 0);
    return result.output;
  }
  // Sends every part and expects each to be accepted; notes the name each reply gives.
  void send_all(const std::vector<Part>& parts) {
    for (const auto& p : parts) {
      const std::string reply = post(p);
      const auto line = reply.rfind('\n');
      ASSERT_NE(line, std::string::npos) << reply;
      ASSERT_EQ(reply.substr(line + 1), "200") << reply;
      const auto body = nlohmann::json::parse(reply.substr(0, line), nullptr, false);
      ASSERT_TRUE(body.is_object()) << reply;
      ASSERT_EQ(body.value("code", 0), 1) << reply;
      ASSERT_EQ(reply.substr(0, line), accepted(body.value("filename", "")).substr(0, line))
          << reply;
      replied_[{p.set_id, p.kind}] = body.value("filename", "");
    }
  }
  // Every reply named the file its set's record names for that part, and that name downloads the
  // part's own bytes.
  void expect_replies_name_the_records(const std::vector<Part>& parts) {
    for (const auto& p : parts) {
      const auto replied = replied_.find({p.set_id, p.kind});
      ASSERT_NE(replied, replied_.end());
      const char* column = p.kind == Kind::img   ? "image_path"
                           : p.kind == Kind::vid ? "video_path"
                                                 : "compressed";
      EXPECT_EQ(query(tree::database_path(current_folder(state_)),
                      fmt::format("SELECT {} FROM files WHERE id = '{}'", column, p.set_id)),
                (std::vector<Row>{{replied->second}}))
          << p.set_id << " " << p.name;
      EXPECT_TRUE(download(p.kind, replied->second) == p.bytes) << p.set_id << " " << p.name;
    }
  }

  fs::path placed(Kind kind, const std::string& month, const std::string& name) const {
    return (kind == Kind::cmp ? tree::compressed_path(dir_.path())
                              : tree::origin_path(dir_.path())) /
           month / name;
  }
  std::string download(Kind kind, const std::string& name) {
    const std::string base = kind == Kind::cmp ? "/compressed/download/" : "/origin/download/";
    return run_curl({"-s", url(base + name)}).output;
  }
  std::vector<Row> records() const {
    return query(tree::database_path(dir_.path()),
                 "SELECT id, image_path, video_path, compressed, subdir FROM files ORDER BY id");
  }
  std::vector<Row> staging_rows() const {
    return query(tree::database_path(dir_.path()), "SELECT id FROM staging ORDER BY id");
  }
  bool staging_empty() const { return fs::is_empty(tree::staging_path(dir_.path())); }

  TempDir phone_;
  int sent_ = 0;
  std::map<std::pair<std::string, Kind>, std::string> replied_;
};

Part image(const std::string& set, const std::string& name, const std::string& bytes,
           const std::string& date = in_november, const std::string& origin_type = "1") {
  return {set, Kind::img, name, bytes, origin_type, date};
}
Part video(const std::string& set, const std::string& name, const std::string& bytes,
           const std::string& date = in_november) {
  return {set, Kind::vid, name, bytes, "3", date};
}
Part thumbnail(const std::string& set, const std::string& name, const std::string& bytes,
               const std::string& date = in_november, const std::string& origin_type = "1") {
  return {set, Kind::cmp, name, bytes, origin_type, date};
}

TEST_F(SetNamesWire, InterleavedSetsWithOneNameKeepTheirOwnStagedParts) {
  const std::string a_image = random_bytes(200 << 10, 1), b_image = random_bytes(200 << 10, 2);
  const std::string a_thumb = random_bytes(20 << 10, 3), b_thumb = random_bytes(20 << 10, 4);
  const std::vector<Part> parts{
      image("A", "IMG_0001.JPG", a_image), image("B", "IMG_0001.JPG", b_image, in_january),
      thumbnail("A", "IMG_0001.JPG", a_thumb), thumbnail("B", "IMG_0001.JPG", b_thumb, in_january)};
  send_all(parts);
  expect_replies_name_the_records(parts);

  // One name in two months would let a download by name reach only one of the sets.
  EXPECT_EQ(records(),
            (std::vector<Row>{{"A", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2023-11"},
                              {"B", "IMG_0001_2.JPG", std::nullopt, "IMG_0001_2.JPG", "2024-01"}}));
  EXPECT_TRUE(read_file(placed(Kind::img, "2023-11", "IMG_0001.JPG")) == a_image);
  EXPECT_TRUE(read_file(placed(Kind::cmp, "2023-11", "IMG_0001.JPG")) == a_thumb);
  EXPECT_TRUE(read_file(placed(Kind::img, "2024-01", "IMG_0001_2.JPG")) == b_image);
  EXPECT_TRUE(read_file(placed(Kind::cmp, "2024-01", "IMG_0001_2.JPG")) == b_thumb);
  EXPECT_TRUE(download(Kind::img, "IMG_0001.JPG") == a_image);
  EXPECT_TRUE(download(Kind::cmp, "IMG_0001.JPG") == a_thumb);
  EXPECT_TRUE(download(Kind::img, "IMG_0001_2.JPG") == b_image);
  EXPECT_TRUE(download(Kind::cmp, "IMG_0001_2.JPG") == b_thumb);
  EXPECT_TRUE(staging_rows().empty());
  EXPECT_TRUE(staging_empty());
}

TEST_F(SetNamesWire, ASecondSetOfOneNameInOneMonthIsStoredBesideTheFirstWhateverItsBytes) {
  struct Case {
    std::string what;
    bool same_image;
    bool same_thumbnail;
    std::string b_names;  // what B records for its image and thumbnail
  };
  const std::vector<Case> cases = {
      {"other bytes", false, false, "IMG_0001_2.JPG"},
      // A stem that a record names is that set's alone, so that a name finds one set.
      {"the same bytes", true, true, "IMG_0001_2.JPG"},
      {"the same image, another thumbnail", true, false, "IMG_0001_2.JPG"},
  };
  const auto original_folder = dir_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    ASSERT_TRUE(testing::prepare_and_serve(state_, folder.path()));
    const auto path = [&](Kind kind, const std::string& name) {
      return (kind == Kind::cmp ? tree::compressed_path(folder.path())
                                : tree::origin_path(folder.path())) /
             "2023-11" / name;
    };
    const std::string a_image = random_bytes(100 << 10, 11), a_thumb = random_bytes(9 << 10, 12);
    const std::string b_image = c.same_image ? a_image : random_bytes(100 << 10, 13);
    const std::string b_thumb = c.same_thumbnail ? a_thumb : random_bytes(9 << 10, 14);
    const std::vector<Part> parts{
        image("A", "IMG_0001.JPG", a_image), thumbnail("A", "IMG_0001.JPG", a_thumb),
        image("B", "IMG_0001.JPG", b_image), thumbnail("B", "IMG_0001.JPG", b_thumb)};
    send_all(parts);
    expect_replies_name_the_records(parts);

    EXPECT_EQ(query(tree::database_path(folder.path()),
                    "SELECT id, image_path, compressed, subdir FROM files ORDER BY id"),
              (std::vector<Row>{{"A", "IMG_0001.JPG", "IMG_0001.JPG", "2023-11"},
                                {"B", c.b_names, c.b_names, "2023-11"}}));
    EXPECT_TRUE(read_file(path(Kind::img, "IMG_0001.JPG")) == a_image);
    EXPECT_TRUE(read_file(path(Kind::cmp, "IMG_0001.JPG")) == a_thumb);
    EXPECT_TRUE(read_file(path(Kind::img, c.b_names)) == b_image);
    EXPECT_TRUE(read_file(path(Kind::cmp, c.b_names)) == b_thumb);
    EXPECT_TRUE(download(Kind::img, c.b_names) == b_image);
    EXPECT_TRUE(download(Kind::cmp, c.b_names) == b_thumb);
    EXPECT_TRUE(download(Kind::img, "IMG_0001.JPG") == a_image);
    EXPECT_TRUE(fs::is_empty(tree::staging_path(folder.path())));
  }
  serve_as_is(state_, original_folder);
}

TEST_F(SetNamesWire, AResentSetReplacesItsOwnFilesAndNoOther) {
  send_all({image("A", "IMG_0001.JPG", "a1"), thumbnail("A", "IMG_0001.JPG", "a1 thumb"),
            image("B", "IMG_0001.JPG", "b1"), thumbnail("B", "IMG_0001.JPG", "b1 thumb")});
  // Each set again, with new bytes: each replaces what it recorded, under the same names.
  send_all({image("B", "IMG_0001.JPG", "b2"), thumbnail("B", "IMG_0001.JPG", "b2 thumb"),
            image("A", "IMG_0001.JPG", "a2"), thumbnail("A", "IMG_0001.JPG", "a2 thumb")});

  EXPECT_EQ(records(),
            (std::vector<Row>{{"A", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2023-11"},
                              {"B", "IMG_0001_2.JPG", std::nullopt, "IMG_0001_2.JPG", "2023-11"}}));
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", "IMG_0001.JPG")), "a2");
  EXPECT_EQ(read_file(placed(Kind::cmp, "2023-11", "IMG_0001.JPG")), "a2 thumb");
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", "IMG_0001_2.JPG")), "b2");
  EXPECT_EQ(read_file(placed(Kind::cmp, "2023-11", "IMG_0001_2.JPG")), "b2 thumb");
  EXPECT_FALSE(fs::exists(placed(Kind::img, "2023-11", "IMG_0001_3.JPG")));
  EXPECT_TRUE(staging_empty());
}

TEST_F(SetNamesWire, TwoLivePhotosOfOneNameArePairedAgainByARebuild) {
  const auto live = [](const std::string& set, unsigned seed) {
    return std::vector<Part>{
        image(set, "IMG_0001.HEIC", set + " image " + random_bytes(4096, seed), in_november, "3"),
        video(set, "IMG_0001.MOV", set + " video " + random_bytes(4096, seed + 1)),
        thumbnail(set, "IMG_0001.JPG", set + " thumb", in_november, "3")};
  };
  const auto a = live("A", 1), b = live("B", 3);
  send_all(a);
  send_all(b);
  EXPECT_EQ(
      records(),
      (std::vector<Row>{{"A", "IMG_0001.HEIC", "IMG_0001.MOV", "IMG_0001.JPG", "2023-11"},
                        {"B", "IMG_0001_2.HEIC", "IMG_0001_2.MOV", "IMG_0001_2.JPG", "2023-11"}}));

  // A damaged database is set aside at the next start and rebuilt from the month folders.
  write_file(tree::database_path(dir_.path()), std::string(8192, 'x'));
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  EXPECT_EQ(
      query(tree::database_path(dir_.path()),
            "SELECT id, origin_type, image_path, video_path, compressed FROM files ORDER BY id"),
      (std::vector<Row>{
          {"IMG_0001", "3", "IMG_0001.HEIC", "IMG_0001.MOV", "IMG_0001.JPG"},
          {"IMG_0001_2", "3", "IMG_0001_2.HEIC", "IMG_0001_2.MOV", "IMG_0001_2.JPG"}}));
  for (const auto& [set, suffix] : {std::pair{&a, ""}, {&b, "_2"}}) {
    const std::string stem = std::string("IMG_0001") + suffix;
    EXPECT_TRUE(read_file(placed(Kind::img, "2023-11", stem + ".HEIC")) == (*set)[0].bytes);
    EXPECT_TRUE(read_file(placed(Kind::vid, "2023-11", stem + ".MOV")) == (*set)[1].bytes);
    EXPECT_TRUE(read_file(placed(Kind::cmp, "2023-11", stem + ".JPG")) == (*set)[2].bytes);
  }
}

// The longest stem that leaves room for any media extension (250 bytes) is stored as sent.
TEST_F(SetNamesWire, TheLongestNameIsStoredAsSentAndASecondSetKeepsItWithinTheLimit) {
  const std::string name = std::string(250, 'a') + ".HEIC";  // 255 bytes
  send_all({image("A", name, "a image"), thumbnail("A", name, "a thumb")});
  EXPECT_EQ(records(), (std::vector<Row>{{"A", name, std::nullopt, name, "2023-11"}}));
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", name)), "a image");
  EXPECT_EQ(download(Kind::img, name), "a image");

  send_all({image("B", name, "b image"), thumbnail("B", name, "b thumb")});
  // Cut as for the longest extension a part of the set may bring, so that all its parts keep one
  // stem whatever their extensions.
  const std::string second = std::string(248, 'a') + "_2.HEIC";
  EXPECT_EQ(records()[1], (Row{"B", second, std::nullopt, second, "2023-11"}));
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", second)), "b image");
  EXPECT_EQ(read_file(placed(Kind::cmp, "2023-11", second)), "b thumb");
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", name)), "a image");
  EXPECT_TRUE(staging_empty());
}

TEST_F(SetNamesWire, ANameOverTheLimitIsCutBeforeItsExtensionAndTheReplyNamesIt) {
  const std::string sent = std::string(300, 'a') + ".HEIC";
  const std::string stored = std::string(250, 'a') + ".HEIC";
  const std::string thumb_sent = std::string(300, 'a') + ".JPG";
  // Cut alike, so that the image and its thumbnail keep one stem.
  const std::string thumb_stored = std::string(250, 'a') + ".JPG";
  EXPECT_EQ(post(image("A", sent, "a image")), accepted(stored));
  EXPECT_EQ(post(thumbnail("A", thumb_sent, "a thumb")), accepted(thumb_stored));
  EXPECT_EQ(records(), (std::vector<Row>{{"A", stored, std::nullopt, thumb_stored, "2023-11"}}));
  EXPECT_EQ(download(Kind::img, stored), "a image");
  EXPECT_EQ(download(Kind::cmp, thumb_stored), "a thumb");
  EXPECT_TRUE(staging_empty());
}

// The files are the truth, the database an index that can be lost: a start without it begins
// with no records, and the next sets with the same names are stored beside the earlier ones.
TEST_F(SetNamesWire, AfterALostDatabaseASetWithTheSameNamesReplacesNothing) {
  const auto live = [](const std::string& set, const std::string& tag) {
    return std::vector<Part>{image(set, "IMG_0001.HEIC", tag + " image", in_november, "3"),
                             video(set, "IMG_0001.MOV", tag + " video"),
                             thumbnail(set, "IMG_0001.JPG", tag + " thumb", in_november, "3")};
  };
  send_all(live("A", "a"));
  send_all(live("B", "b"));
  for (const auto& companion : {"", "-wal", "-shm"})
    fs::remove(tree::database_path(dir_.path()).string() + companion);
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  ASSERT_TRUE(records().empty()) << "no rebuild for so few files";

  send_all(live("C", "c"));  // a new set of these names
  send_all(live("B", "b"));  // B again: its own remains hold its bytes
  EXPECT_EQ(records(), (std::vector<Row>{
                           {"B", "IMG_0001_2.HEIC", "IMG_0001_2.MOV", "IMG_0001_2.JPG", "2023-11"},
                           {"C", "IMG_0001_3.HEIC", "IMG_0001_3.MOV", "IMG_0001_3.JPG", "2023-11"},
                       }));
  for (const auto& [stem, tag] :
       {std::pair{"IMG_0001", "a"}, {"IMG_0001_2", "b"}, {"IMG_0001_3", "c"}}) {
    EXPECT_EQ(read_file(placed(Kind::img, "2023-11", std::string(stem) + ".HEIC")),
              std::string(tag) + " image");
    EXPECT_EQ(read_file(placed(Kind::vid, "2023-11", std::string(stem) + ".MOV")),
              std::string(tag) + " video");
    EXPECT_EQ(read_file(placed(Kind::cmp, "2023-11", std::string(stem) + ".JPG")),
              std::string(tag) + " thumb");
  }
  EXPECT_EQ(download(Kind::vid, "IMG_0001_3.MOV"), "c video");
  EXPECT_EQ(download(Kind::vid, "IMG_0001_2.MOV"), "b video");
  EXPECT_TRUE(staging_empty());
}

// Phone 1's sets lie in July with no record (the database was lost); phone 2 numbers its photos
// the same way and sends them for June. A stem is one set's in every month: phone 2's sets take
// the next suffix, their replies say so, and neither a download by name nor the rebuild that the
// suspect record count brings at the next start mixes the phones.
TEST_F(SetNamesWire, AStemOnDiskInAnotherMonthIsNotTakenByAnotherSet) {
  constexpr int phone_one_sets = 110;
  const std::string in_july = "1720000000", in_june = "1717500000";  // 2024-07, 2024-06
  for (int i = 1; i <= phone_one_sets; ++i) {
    const std::string stem = fmt::format("IMG_{:04}", i);
    write_file(placed(Kind::img, "2024-07", stem + ".JPG"), "phone 1 image " + stem);
    write_file(placed(Kind::cmp, "2024-07", stem + ".JPG"), "phone 1 thumb " + stem);
  }
  for (const auto& companion : {"", "-wal", "-shm"})
    fs::remove(tree::database_path(dir_.path()).string() + companion);
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  ASSERT_TRUE(records().empty()) << "the start saw too few records to find any missing";

  std::vector<Part> parts;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    parts.push_back(image("P2-" + std::to_string(i), name, "phone 2 image " + name, in_june));
    parts.push_back(thumbnail("P2-" + std::to_string(i), name, "phone 2 thumb " + name, in_june));
  }
  send_all(parts);
  expect_replies_name_the_records(parts);
  for (int i = 1; i <= 5; ++i) {
    const auto key = std::pair{"P2-" + std::to_string(i), Kind::img};
    EXPECT_EQ(replied_[key], fmt::format("IMG_{:04}_2.JPG", i));
  }

  // The next start finds 115 originals and 5 records, and rebuilds from the files.
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  const auto rebuilt = query(tree::database_path(dir_.path()),
                             "SELECT id, image_path, compressed, subdir FROM files "
                             "WHERE id IN ('IMG_0001', 'IMG_0001_2')  ORDER BY id");
  EXPECT_EQ(rebuilt,
            (std::vector<Row>{{"IMG_0001", "IMG_0001.JPG", "IMG_0001.JPG", "2024-07"},
                              {"IMG_0001_2", "IMG_0001_2.JPG", "IMG_0001_2.JPG", "2024-06"}}));
  EXPECT_EQ(download(Kind::img, "IMG_0001_2.JPG"), "phone 2 image IMG_0001.JPG");
  EXPECT_EQ(download(Kind::cmp, "IMG_0001_2.JPG"), "phone 2 thumb IMG_0001.JPG");
  EXPECT_EQ(download(Kind::img, "IMG_0001.JPG"), "phone 1 image IMG_0001");
}

// What a process killed between a set's moves and its record leaves: set A's files in July and no
// record. Set B of the same names for June takes the next suffix; A sent again takes its own
// files back, byte for byte; a later rebuild gives each its own record.
TEST_F(SetNamesWire, ACutCommitsFilesStayTheirSetsAcrossMonths) {
  const std::string in_july = "1720000000", in_june = "1717500000";
  write_file(placed(Kind::img, "2024-07", "IMG_0001.JPG"), "a image");
  write_file(placed(Kind::cmp, "2024-07", "IMG_0001.JPG"), "a thumb");
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));

  const std::vector<Part> b{image("B", "IMG_0001.JPG", "b image", in_june),
                            thumbnail("B", "IMG_0001.JPG", "b thumb", in_june)};
  const std::vector<Part> a{image("A", "IMG_0001.JPG", "a image", in_july),
                            thumbnail("A", "IMG_0001.JPG", "a thumb", in_july)};
  send_all(b);
  send_all(a);
  expect_replies_name_the_records(b);
  expect_replies_name_the_records(a);
  EXPECT_EQ(records(),
            (std::vector<Row>{{"A", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2024-07"},
                              {"B", "IMG_0001_2.JPG", std::nullopt, "IMG_0001_2.JPG", "2024-06"}}));

  write_file(tree::database_path(dir_.path()), std::string(8192, 'x'));  // a damaged header
  for (const auto& companion : {"-wal", "-shm"})
    fs::remove(tree::database_path(dir_.path()).string() + companion);
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  EXPECT_EQ(records(),
            (std::vector<Row>{
                {"IMG_0001", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2024-07"},
                {"IMG_0001_2", "IMG_0001_2.JPG", std::nullopt, "IMG_0001_2.JPG", "2024-06"}}));
  EXPECT_EQ(download(Kind::img, "IMG_0001.JPG"), "a image");
  EXPECT_EQ(download(Kind::img, "IMG_0001_2.JPG"), "b image");
  EXPECT_TRUE(staging_empty());
}

// Folders from before every name pointed at one set: the same stem in two months, a suffix taken
// in one of them. A damaged database is rebuilt from them into a record per stem and month; a
// resend and a new set must still replace nothing.
TEST_F(SetNamesWire, AfterARebuildOfOneStemInTwoMonthsAResendAndANewSetReplaceNothing) {
  const std::vector<std::pair<std::string, std::string>> laid = {
      {"origin/2023-11/IMG_0001.HEIC", "a image"},
      {"compressed/2023-11/IMG_0001.JPG", "a thumb"},
      {"origin/2024-01/IMG_0001.MOV", "b video"},
      {"compressed/2024-01/IMG_0001.JPG", "b thumb"},
      {"origin/2024-01/IMG_0001_2.MOV", "c video"},
      {"compressed/2024-01/IMG_0001_2.JPG", "c thumb"}};
  for (const auto& [relative, bytes] : laid) write_file(dir_.path() / relative, bytes);
  write_file(tree::database_path(dir_.path()), std::string(8192, 'x'));
  ASSERT_TRUE(testing::prepare_and_serve(state_, dir_.path()));
  // Each month's set has its own record, which the start's consistency check keeps.
  ASSERT_EQ(records(),
            (std::vector<Row>{
                {"IMG_0001", std::nullopt, "IMG_0001.MOV", "IMG_0001.JPG", "2024-01"},
                {"IMG_0001/2023-11", "IMG_0001.HEIC", std::nullopt, "IMG_0001.JPG", "2023-11"},
                {"IMG_0001_2", std::nullopt, "IMG_0001_2.MOV", "IMG_0001_2.JPG", "2024-01"}}));

  send_all({video("C", "IMG_0001.MOV", "c video, again", in_january),
            thumbnail("C", "IMG_0001.JPG", "c thumb", in_january, "2")});
  send_all({image("D", "IMG_0001.HEIC", "d image"), thumbnail("D", "IMG_0001.JPG", "d thumb")});
  for (const auto& [relative, bytes] : laid)
    EXPECT_EQ(read_file(dir_.path() / relative), bytes) << relative;
  const auto stored = query(tree::database_path(dir_.path()),
                            "SELECT id, image_path, video_path, compressed, subdir FROM files "
                            "WHERE id IN ('C', 'D') ORDER BY id");
  EXPECT_EQ(stored, (std::vector<Row>{
                        {"C", std::nullopt, "IMG_0001_3.MOV", "IMG_0001_3.JPG", "2024-01"},
                        {"D", "IMG_0001_4.HEIC", std::nullopt, "IMG_0001_4.JPG", "2023-11"}}));
  EXPECT_EQ(download(Kind::vid, "IMG_0001_3.MOV"), "c video, again");
  EXPECT_EQ(download(Kind::img, "IMG_0001_4.HEIC"), "d image");
  EXPECT_TRUE(staging_empty());
}

// The path a descriptor is open on, to tell the syncs of files apart.
std::string path_of(int fd) {
  char target[4096];
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

TEST_F(SetNamesWire, EverySyncOfAnUploadComesBeforeItsRecordAndItsReply) {
  std::mutex lock;
  std::vector<std::string> synced;
  bool replied = false;
  std::vector<std::string> out_of_order;
  std::string sending;  // the set whose parts are being sent
  const auto db = tree::database_path(dir_.path());
  const auto& system = platform::system_calls().sync;
  const auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    if (replied) out_of_order.push_back("after the reply: " + what);
    if (!query(db, "SELECT id FROM files WHERE id = '" + sending + "'").empty())
      out_of_order.push_back("after the record: " + what);
    synced.push_back(std::move(what));
  };
  const auto watch = syncs_.replace(
      {[&](int fd) {
         const std::string path = path_of(fd);
         note("file " + fs::path(path).parent_path().string() +
              (fs::path(path).filename().string().starts_with(tree::temp_upload_prefix)
                   ? "/upload temp"
                   : "/other"));
         return system.file(fd);
       },
       [&](const fs::path& folder) {
         note("folder " + folder.string());
         return system.directory(folder);
       }});
  const auto send = [&](const Part& p) {
    {
      std::lock_guard guard(lock);
      replied = false;
    }
    ASSERT_EQ(post(p), accepted(p.name));
    std::lock_guard guard(lock);
    replied = true;
  };
  const auto send_set = [&](const std::string& set, const std::string& date) {
    {
      std::lock_guard guard(lock);
      sending = set;
      synced.clear();
    }
    send(image(set, set + ".HEIC", "image", date, "3"));
    send(video(set, set + ".MOV", "video", date));
    send(thumbnail(set, set + ".JPG", "thumb", date, "3"));
  };
  const std::string top = dir_.path().string();
  const std::string temp = "file " + top + "/upload temp";
  const std::string staging = "folder " + top + "/staging";
  const auto parts = std::vector<std::string>{temp, staging, temp, staging, temp, staging};
  const auto with = [&](const std::vector<std::string>& folders) {
    auto all = parts;
    for (const auto& folder : folders) all.push_back(fmt::format("folder {}/{}", top, folder));
    return all;
  };

  // Each part: its bytes, then its staged name; the complete set: the month folders that
  // received files, and the folders that hold them the first time this run places a file in
  // a month folder.
  send_set("A", in_november);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(synced, with({"compressed", "compressed/2023-11", "origin", "origin/2023-11"}));
  }
  send_set("B", in_november);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(synced, with({"compressed/2023-11", "origin/2023-11"}));
  }
  // Month folders that a killed commit made, perhaps never on the disk in their parents.
  fs::create_directories(tree::origin_path(dir_.path()) / "2024-01");
  fs::create_directories(tree::compressed_path(dir_.path()) / "2024-01");
  send_set("C", in_january);
  // Stopped before the calls it was handed and this frame go: a reply read from the socket
  // orders nothing for ThreadSanitizer, the end of the server's threads does.
  server_.reset();
  std::lock_guard guard(lock);
  EXPECT_EQ(synced, with({"compressed", "compressed/2024-01", "origin", "origin/2024-01"}));
  EXPECT_EQ(out_of_order, std::vector<std::string>{});
}

TEST_F(SetNamesWire, AFolderThatCannotBeSyncedFailsTheUploadAndRecordsNothing) {
  const auto& system = platform::system_calls().sync;
  const fs::path failing = tree::compressed_path(dir_.path()) / "2023-11";
  {
    const auto broken = syncs_.replace({system.file, [&](const fs::path& folder) -> Status {
                                          if (folder == failing) return fail("Input/output error");
                                          return system.directory(folder);
                                        }});
    send_all({image("A", "IMG_0001.HEIC", "image", in_november, "3"),
              video("A", "IMG_0001.MOV", "video")});
    EXPECT_EQ(post(thumbnail("A", "IMG_0001.JPG", "thumb", in_november, "3")), failure_500);
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(staging_rows(), (std::vector<Row>{{"A"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(tree::staging_path(dir_.path())),
                          fs::directory_iterator()),
            3);
  EXPECT_TRUE(fs::is_empty(tree::origin_path(dir_.path()) / "2023-11"));
  EXPECT_TRUE(fs::is_empty(failing));
  EXPECT_EQ(log_.messages(Level::error, log::target::server),
            (std::vector<std::string>{
                "同步文件夹失败: path=\"" + failing.string() + "\", err=Input/output error",
                "暂存/落表失败: id=A: Input/output error"}));
  EXPECT_EQ(log_.messages(Level::warn, log::target::server),
            (std::vector<std::string>{"齐套移动文件失败，已回滚，等待重传: id=A"}));

  // The phone sends the part again; the set completes with every part's bytes.
  EXPECT_EQ(post(thumbnail("A", "IMG_0001.JPG", "thumb", in_november, "3")),
            accepted("IMG_0001.JPG"));
  EXPECT_EQ(records(),
            (std::vector<Row>{{"A", "IMG_0001.HEIC", "IMG_0001.MOV", "IMG_0001.JPG", "2023-11"}}));
  EXPECT_EQ(read_file(placed(Kind::img, "2023-11", "IMG_0001.HEIC")), "image");
  EXPECT_EQ(read_file(placed(Kind::vid, "2023-11", "IMG_0001.MOV")), "video");
  EXPECT_EQ(read_file(failing / "IMG_0001.JPG"), "thumb");
  EXPECT_TRUE(staging_empty());
}

TEST(LeftOverUploads, AStartRemovesTheTemporaryFilesOfAKilledServerAndNothingElse) {
  TempDir dir;
  {
    ServeProcess serve(dir.path());
    ASSERT_TRUE(serve.ready()) << serve.output();
    // An upload in the middle of its file part when the server is killed.
    HttpConnection c(serve.port());
    c.send(upload_request_head("b0undary", 1'000'000) +
           part_head("b0undary", {"file", "a.jpg", {}, {}}) + std::string(100'000, 'f'));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto temp_count = [&] {
      std::size_t n = 0;
      for (const auto& e : fs::directory_iterator(dir.path()))
        n += e.path().filename().string().starts_with(tree::temp_upload_prefix);
      return n;
    };
    while (temp_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(temp_count(), 1u);
    EXPECT_EQ(serve.stop(SIGKILL), 128 + SIGKILL);
  }
  write_file(dir / ".upload_tmp_1700000000000000000_7", "left by an earlier run");
  write_file(dir / "README.txt", "the user's own");
  write_file(dir / ".upload_tmpX", "not a temporary upload");
  fs::create_directory(dir / ".upload_tmp_folder");

  ServeProcess serve(dir.path());
  ASSERT_TRUE(serve.ready()) << serve.output();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (!e.path().filename().string().starts_with(tree::database_file))
      names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".upload_tmpX", ".upload_tmp_folder", "README.txt",
                                             "compressed", "origin", "staging"}));
  EXPECT_EQ(read_file(dir / "README.txt"), "the user's own");
  EXPECT_EQ(run_curl({"-s", "http://127.0.0.1:" + std::to_string(serve.port()) + "/ping"}).output,
            R"({"code":1,"message":"Successfully"})");
}

}  // namespace
}  // namespace fennimo::testing
