// Raw samples as the kernel might hand them over, decoded and made into
// alert lines: no crash, and every line is valid UTF-8 without a control
// byte, a code point the journal would store as binary data or one that
// ends a line or rewrites what a terminal shows, so a record can never break
// a log line, forge one or hide one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "event.h"
#include "event_loop.h"
#include "quote.h"

namespace {

// Watched paths that a record can name: plain, with control and high bytes,
// with a zero byte inside, the longest one a record holds, and the empty
// one that an all-zero filename field names.
fam::Config watching() {
  fam::Config config;
  config.MonitoredFiles = {"/etc/shadow",
                           "/tmp/a\nb\x7f",
                           "/tmp/\xc3\xa9\xff",
                           "/tmp/\xc2\x9b\xe2\x80\xae",
                           "/tmp/\xef\xbf\xbe\xef\xb7\x90\xe2\x80\xa8\xd8\x9c",
                           std::string("x\0y", 3),
                           std::string(255, 'L'),
                           ""};
  return config;
}

// What the journal's printable check refuses among valid UTF-8 (the C1
// controls, the noncharacters), and what ends a line or turns it around
// (the separators, direction marks, embeddings, overrides and isolates).
bool refused(std::uint32_t rune) {
  return rune <= 0x9f || (rune >= 0xfdd0 && rune <= 0xfdef) || (rune & 0xfffe) == 0xfffe ||
         rune == 0x061c || rune == 0x200e || rune == 0x200f || rune == 0x2028 || rune == 0x2029 ||
         (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069);
}

void check(const fam::event& e, const fam::Config& config, fam::UserCache& names) {
  fam::LogEntry alert;
  if (!fam::formatAlert(e, config, names, alert)) return;
  const std::string& line = alert.message;
  if (!line.starts_with("Event: PID=")) std::abort();
  // Valid UTF-8 throughout, with no control byte and no refused code point.
  for (std::string_view rest = line; !rest.empty();) {
    const auto b = static_cast<unsigned char>(rest[0]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) std::abort();
      rest.remove_prefix(1);
      continue;
    }
    std::uint32_t rune = 0;
    const std::size_t len = fam::decodeUtf8(rest, rune);
    if (len == 0 || refused(rune)) std::abort();
    rest.remove_prefix(len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fam::Config plain = watching();
  static const fam::Config ignoringReads = [] {
    fam::Config c = watching();
    c.IgnoreActions = {"read"};
    return c;
  }();
  static fam::UserCache names;

  fam::event e;
  const fam::Status st = fam::decodeEvent(std::span(data, size), e);
  if (!st.ok()) {
    if (size >= fam::event_layout::kSize) std::abort();
    return 0;
  }
  check(e, plain, names);
  check(e, ignoringReads, names);
  return 0;
}
