// The monitor's side of the record that the probe sends, and the filename
// hash that both sides compute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"

namespace fam {

// Mirror of the probe's struct event, decoded field by field.
struct event {
  std::uint32_t Pid = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Euid = 0;
  std::uint32_t Loginuid = 0;
  std::uint32_t FilenameHash = 0;
  std::array<char, 16> Comm{};
  std::array<char, 256> Filename{};
  std::uint32_t Flags = 0;
};

// Offsets of the wire layout; the probe's declaration is checked against them.
namespace event_layout {
inline constexpr std::size_t kPid = 0;
inline constexpr std::size_t kUid = 4;
inline constexpr std::size_t kEuid = 8;
inline constexpr std::size_t kLoginuid = 12;
inline constexpr std::size_t kFilenameHash = 16;
inline constexpr std::size_t kComm = 20;
inline constexpr std::size_t kFilename = 36;
inline constexpr std::size_t kFlags = 292;
inline constexpr std::size_t kSize = 296;
}  // namespace event_layout

// Conditions of a short raw sample.
inline constexpr ErrorKind kEof{"EOF"};
inline constexpr ErrorKind kUnexpectedEof{"unexpected EOF"};

// Decodes the first 296 bytes of a raw sample; bytes after them are the
// kernel's alignment padding and are ignored. An empty input is "EOF", a
// short one "unexpected EOF".
Status decodeEvent(std::span<const std::uint8_t> raw, event& out);

// The text of a fixed text field with its trailing zero bytes removed. Only
// the trailing ones: a zero byte inside stays.
std::string_view trimZeros(std::span<const char> field);

// Additive djb2 over every byte of the text, zero bytes included.
constexpr std::uint32_t simpleHash(std::string_view text) {
  std::uint32_t h = 5381;
  for (char c : text) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

}  // namespace fam
