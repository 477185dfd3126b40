/*
 * Pins the byte layout that the probe's struct and the decoder share, and tests hashing, decoding
 * and trimming on fixed inputs. Compile-time assertions tie the struct's offsets to event_layout,
 * so a mismatch stops the build. wire() places its bytes at those same offsets, and the decoding
 * tests read them back through the decoded type.
 */
#include "event.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "tracepoint.h"

namespace fam {
namespace {

// The probe's declaration and the monitor's decoder must agree on every byte.
namespace L = event_layout;
// The leading :: matters: inside fam, plain event names the decoded type with fields such as Pid,
// not the probe's struct.
static_assert(sizeof(::event) == L::kSize);
static_assert(offsetof(::event, pid) == L::kPid);
static_assert(offsetof(::event, uid) == L::kUid);
static_assert(offsetof(::event, euid) == L::kEuid);
static_assert(offsetof(::event, loginuid) == L::kLoginuid);
static_assert(offsetof(::event, filename_hash) == L::kFilenameHash);
static_assert(offsetof(::event, comm) == L::kComm && sizeof(::event::comm) == 16);
static_assert(offsetof(::event, filename) == L::kFilename && sizeof(::event::filename) == 256);
static_assert(offsetof(::event, flags) == L::kFlags);
static_assert(sizeof(::sys_enter_args) == 64 && offsetof(::sys_enter_args, args) == 16);

TEST(SimpleHashTest, KnownValues) {
  struct {
    std::string_view text;
    std::uint32_t want;
  } cases[] = {
      {"", 5381},
      {"a", 177670},
      {"abc", 193485963},
      {"/etc/passwd", 1405228945},    // wraps around 2^32 on the way
      {"/tmp/\xC3\xA9", 1010428128},  // bytes above 0x7f count as 128..255
      {std::string_view("abc\0def", 7), 0},
  };
  // The zero byte inside is hashed like any other byte.
  std::uint32_t h = 193485963;
  // Carries on from the hash of "abc" with the step that takes 5381 to 5381 * 33 + 97 = 177670 for
  // "a". Index 5 must stay the row with the zero byte.
  for (unsigned char c : std::string_view("\0def", 4)) h = h * 33 + c;
  cases[5].want = h;
  for (const auto& c : cases) EXPECT_EQ(simpleHash(c.text), c.want) << c.text;
  EXPECT_NE(simpleHash(std::string_view("abc\0def", 7)), simpleHash("abc"));
}

// size must reach past the flags field, since the writes are unchecked. put stores the low byte
// first: 4242, or 0x1092, becomes 92 10 00 00.
std::vector<std::uint8_t> wire(std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  auto put = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(L::kPid, 4242);
  put(L::kUid, 1000);
  put(L::kEuid, 1001);
  put(L::kLoginuid, 4294967295u);
  put(L::kFilenameHash, 0xdeadbeef);
  // Fills 15 of the 16 bytes, so one zero is left for trimZeros to remove.
  for (std::size_t i = 0; i < 15; ++i) b[L::kComm + i] = 'a' + i;
  const std::string_view path = "/etc/shadow";
  for (std::size_t i = 0; i < path.size(); ++i) b[L::kFilename + i] = path[i];
  put(L::kFlags, 0x80241);
  return b;
}

TEST(DecodeEventTest, DecodesEveryFieldLittleEndian) {
  for (std::size_t size : {std::size_t{296}, std::size_t{300}}) {
    auto raw = wire(size);
    if (size > 296) std::fill(raw.begin() + 296, raw.end(), 0xff);  // padding has no effect
    event e;
    ASSERT_TRUE(decodeEvent(raw, e).ok());
    EXPECT_EQ(e.Pid, 4242u);
    EXPECT_EQ(e.Uid, 1000u);
    EXPECT_EQ(e.Euid, 1001u);
    EXPECT_EQ(e.Loginuid, 4294967295u);
    EXPECT_EQ(e.FilenameHash, 0xdeadbeefu);
    EXPECT_EQ(trimZeros(e.Comm), "abcdefghijklmno");
    EXPECT_EQ(trimZeros(e.Filename), "/etc/shadow");
    EXPECT_EQ(e.Flags, 0x80241u);
  }
}

// Zero bytes give kEof, while a sample cut to 1 byte or to 295, one short of whole, gives
// kUnexpectedEof.
TEST(DecodeEventTest, ShortSamplesAreErrors) {
  event e;
  const auto empty = decodeEvent({}, e);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(kEof));
  EXPECT_EQ(empty.error().text(), "EOF");
  for (std::size_t size : {std::size_t{1}, std::size_t{295}}) {
    const auto raw = wire(296);
    const auto st = decodeEvent(std::span(raw).first(size), e);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kUnexpectedEof));
    EXPECT_EQ(st.error().text(), "unexpected EOF");
  }
}

TEST(TrimZerosTest, RemovesOnlyTrailingZeros) {
  // The last non-zero byte is at index 2, so three bytes remain, the inner zero included.
  const char field[8] = {'a', '\0', 'b', '\0', '\0', '\0', '\0', '\0'};
  EXPECT_EQ(trimZeros(field), std::string_view("a\0b", 3));
  const char empty[4] = {};
  EXPECT_EQ(trimZeros(empty), "");
}

}  // namespace
}  // namespace fam
