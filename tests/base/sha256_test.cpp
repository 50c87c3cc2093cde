/*
 * Checks sha256_hex against known digests for inputs whose lengths fall on either side of the
 * 64-byte block and padding limits.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace fennimo {
namespace {

TEST(Sha256, MatchesTheStandardDigestsAcrossBlockBoundaries) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // With one 0x80 byte and an 8-byte length appended, 55 bytes fill exactly one block (55+1+8=64),
  // 63 and 64 bytes need a second block, and 120 bytes need three (120+9=129).
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The input size labels a failure, since most inputs are too long to print.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();
}

}  // namespace
}  // namespace fennimo
