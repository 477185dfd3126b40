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
  std::size_t n = field.size();
  while (n > 0 && field[n - 1] == '\0') --n;
  return {field.data(), n};
}

}  // namespace fam
