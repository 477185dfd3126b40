// config.yaml as anybody may have written it: decoding ends in a record or
// an error, never in a crash, and an error has the shape start-up logs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fam::Result<fam::Config> got = fam::decodeConfig(bytes);
  if (got.ok()) return 0;
  const fam::Error& error = got.error();
  if (!error.text().starts_with("parsing config: yaml: ")) std::abort();
  // Exactly one of the two kinds, unless the reader ran out of memory.
  const bool syntax = error.is(fam::kConfigSyntax);
  if (syntax == error.is(fam::kConfigDecoding) && error.errnum() == 0) std::abort();
  return 0;
}
