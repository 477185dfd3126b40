#include "event.h"

#include <cstring>

namespace fam {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Status decodeEvent(std::span<const std::uint8_t> raw, event& out) {
  namespace L = event_layout;
  if (raw.empty()) return Error(kEof, "EOF");
  if (raw.size() < L::kSize) return Error(kUnexpectedEof, "unexpected EOF");
  const std::uint8_t* p = raw.data();
  out.Pid = le32(p + L::kPid);
  out.Uid = le32(p + L::kUid);
  out.Euid = le32(p + L::kEuid);
  out.Loginuid = le32(p + L::kLoginuid);
  out.FilenameHash = le32(p + L::kFilenameHash);
  std::memcpy(out.Comm.data(), p + L::kComm, out.Comm.size());
  std::memcpy(out.Filename.data(), p + L::kFilename, out.Filename.size());
  out.Flags = le32(p + L::kFlags);
  return {};
}

std::string_view trimZeros(std::span<const char> field) {
  // The probe zero-fills its record, so a text is nearly always its bytes up
  // to the first zero and nothing but zeros after it: two library scans
  // instead of a byte-by-byte walk back over some 240 zeros.
  static constexpr char kZeros[256] = {};
  const std::size_t text = strnlen(field.data(), field.size());
  const std::size_t rest = field.size() - text;
  if (rest <= sizeof kZeros && std::memcmp(field.data() + text, kZeros, rest) == 0) {
    return {field.data(), text};
  }
  // A zero byte inside the text: only the trailing ones go.
  std::size_t n = field.size();
  while (n > text && field[n - 1] == '\0') --n;
  return {field.data(), n};
}

}  // namespace fam
