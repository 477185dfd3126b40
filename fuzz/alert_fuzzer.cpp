// Raw samples as the kernel might hand them over, decoded and made into
// alert lines: no crash, and no line carries a control byte, so a record can
// never break a log line or forge one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "config.h"
#include "event.h"
#include "event_loop.h"

namespace {

// Watched paths that a record can name: plain, with control and high bytes,
// with a zero byte inside, the longest one a record holds, and the empty
// one that an all-zero filename field names.
fam::Config watching() {
  return fam::Config{{"/etc/shadow", "/tmp/a\nb\x7f", "/tmp/\xc3\xa9\xff", std::string("x\0y", 3),
                      std::string(255, 'L'), ""},
                     {},
                     {}};
}

void check(const fam::event& e, const fam::Config& config, fam::UserNames& names) {
  std::string line;
  if (!fam::formatAlert(e, config, names, line)) return;
  if (!line.starts_with("Event: PID=")) std::abort();
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) std::abort();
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
  static fam::UserNames names;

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
