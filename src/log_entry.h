// One log line as the monitor means it: its kind, the message a stream
// shows, and the fields a structured log keeps apart. The logger turns it
// into a dated line on a stream, or into a journal entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fam {

// Each kind has a fixed message id (the journal catalog explains it) and a
// syslog priority.
enum class LogKind : std::uint8_t {
  Event,      // an alert from the text probe
  Opened,     // an alert from the identity probe
  Refused,    // an open of a watched file that a permission check refused
  Loss,       // records dropped by a full ring
  Start,      // "Monitoring started."
  Shutdown,   // "Shutting down..."
  RingSize,   // the rings' size at start-up
  ProbeForm,  // the form of the identity probe that the kernel took
  Warning,    // a problem the monitor carries on after
  Fatal,      // a start-up error that ends the monitor
  Repeated,   // how many more times an open was repeated the same way
  Lost,       // records the identity probe could not write, by who and what
  Reloaded,   // "Configuration reloaded."
  Watched,    // what a watched path names at start-up
  Health,     // what the monitor did since the last such line
  Changed,    // a watched file or entry changed other than by an open
};

inline constexpr std::size_t kLogKinds = static_cast<std::size_t>(LogKind::Changed) + 1;

struct LogKindInfo {
  std::string_view messageId;  // 32 lower-case hex digits
  int priority;                // syslog: 3 error, 4 warning, 5 notice, 6 info
};

// The kind's message id and priority, for every kind.
LogKindInfo logKindInfo(LogKind kind);

class LogEntry {
 public:
  LogEntry() = default;
  explicit LogEntry(LogKind kind, std::string_view message = {}) : kind(kind), message(message) {}

  // Starts another entry, keeping the buffers: an alert a record costs no
  // allocation once the first few have sized them.
  void reset(LogKind k) {
    kind = k;
    priority = -1;
    counted = 0;
    message.clear();
    fieldBytes_.clear();
    fields_.clear();
  }

  // Whether fields are kept at all: only a journal entry shows them, and an
  // alert's seven cost a tenth of its formatting. Kept across reset().
  void keepFields(bool keep) { keepFields_ = keep; }
  bool keepsFields() const { return keepFields_; }

  // A field of the entry: name upper-case letters, digits and '_'; value
  // the raw bytes, whatever they are.
  void addField(std::string_view name, std::string_view value) {
    if (!keepFields_) return;
    fields_.push_back({name, fieldBytes_.size(), value.size()});
    fieldBytes_.append(value);
  }
  void addField(std::string_view name, std::uint64_t value);

  std::size_t fieldCount() const { return fields_.size(); }
  std::string_view fieldName(std::size_t i) const { return fields_[i].name; }
  std::string_view fieldValue(std::size_t i) const {
    return std::string_view(fieldBytes_).substr(fields_[i].offset, fields_[i].size);
  }

  LogKind kind = LogKind::Warning;
  // The syslog priority where it is the entry's own rather than its
  // kind's: an alert's follows its access and outcome. -1 for the kind's.
  int priority = -1;
  // What the entry counts for the health line: the records a Loss or Lost
  // line tells lost, the opens a Repeated line folded. Kept whether or not
  // fields are.
  std::uint64_t counted = 0;
  // Exactly what a stream shows after the date and time, escaped as there.
  std::string message;

 private:
  struct Field {
    std::string_view name;  // names are literals: they outlive the entry
    std::size_t offset;
    std::size_t size;
  };
  std::string fieldBytes_;
  std::vector<Field> fields_;
  bool keepFields_ = true;
};

// The entry's syslog priority: its own, or else its kind's.
int priorityOf(const LogEntry& entry);

}  // namespace fam
