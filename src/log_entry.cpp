#include "log_entry.h"

#include <fmt/format.h>

#include <iterator>

namespace fam {

namespace {

// Made once with a random generator and fixed for good: log readers and the
// catalog know the lines by them. In the order of LogKind; README lists them.
constexpr LogKindInfo kKinds[] = {
    {"34b3cf30ed4287d140e18fe619b1c175", 4},  // Event
    {"f727bbb1e949faef629ee21dca0d4922", 4},  // Opened
    {"23fef45fca274ebc8124c4573807f91b", 4},  // Refused
    {"fd9195d27f947f3a5cc2d8d29bce95cd", 4},  // Loss
    {"277f81a6ec88fde512bd75de437b2b83", 6},  // Start
    {"324305be00e2c8181ed2fce9271a40c1", 6},  // Shutdown
    {"65091be1b8a07ab52d73b1ebee29e5a4", 6},  // RingSize
    {"3792de9da85ec712afb9d659afbd7d8a", 6},  // ProbeForm
    {"502c77e1d8a68f5b0b30d49d389ba968", 4},  // Warning
    {"779475129d05074cbbb8062d8b9dac47", 3},  // Fatal
    {"bb9bd8eecd3e5532f74e88f6447056b4", 4},  // Repeated
    {"eba7baeb7b23098a29cd3a44038de2fa", 4},  // Lost
    {"599508417b41212280501f40de01fa97", 6},  // Reloaded
    {"9f7f8444007029d770b4f20e8440d7b6", 6},  // Watched
    {"7edb07ddec8492261f3994785473ec60", 6},  // Health
    {"8bdcf988225f7cdd7afddcdff5b6e365", 4},  // Changed
};
static_assert(std::size(kKinds) == kLogKinds);

}  // namespace

LogKindInfo logKindInfo(LogKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

int priorityOf(const LogEntry& entry) {
  return entry.priority >= 0 ? entry.priority : logKindInfo(entry.kind).priority;
}

void LogEntry::addField(std::string_view name, std::uint64_t value) {
  if (!keepFields_) return;
  const fmt::format_int text(value);
  addField(name, std::string_view(text.data(), text.size()));
}

}  // namespace fam
