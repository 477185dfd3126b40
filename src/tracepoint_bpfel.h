// The probe object set: the compiled probe carried inside the executable,
// turned into live kernel objects and released again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "error.h"
#include "fd.h"

struct bpf_object;

namespace fam {

// The embedded little-endian eBPF object, fixed at build time.
extern const std::span<const std::uint8_t> _TracepointBytes;

// A kernel object handle: null, live (owns one descriptor) or released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(Fd fd) : fd_(std::move(fd)), state_(State::live) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  bool isNull() const noexcept { return state_ == State::null; }
  bool isLive() const noexcept { return state_ == State::live; }
  bool isReleased() const noexcept { return state_ == State::released; }
  int fd() const noexcept { return fd_.get(); }

  // A null or released handle succeeds and does nothing. Otherwise the handle
  // is marked released first, then its descriptor is closed; the result is
  // the close's own error.
  Status Close() noexcept;

 private:
  enum class State { null, live, released };
  Fd fd_;
  State state_ = State::null;
};

class ProgramHandle : public Handle {
 public:
  using Handle::Handle;
};

// What a map was created as, after the loader's adjustments.
struct MapInfo {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t keySize = 0;
  std::uint32_t valueSize = 0;
  std::uint32_t maxEntries = 0;
  std::uint32_t flags = 0;
};

class MapHandle : public Handle {
 public:
  MapHandle() = default;
  MapHandle(Fd fd, MapInfo info) : Handle(std::move(fd)), info_(std::move(info)) {}

  const MapInfo& info() const noexcept { return info_; }

  // Stores value under key; both must be exactly the map's widths. The error
  // reads "update: ..." and, for a new key into a full hash map,
  // "update: key too big for map: argument list too long".
  Status update(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                std::uint64_t flags) const;

  Status update(std::uint32_t key, std::uint32_t value, std::uint64_t flags) const;

 private:
  MapInfo info_;
};

struct bpf_object_deleter {
  void operator()(bpf_object* obj) const noexcept;
};
using BpfObjectPtr = std::unique_ptr<bpf_object, bpf_object_deleter>;

// libbpf writes its own messages to standard error unless told not to: every
// loader here turns them off first, once per process, and reports errors as
// values.
void silenceLibbpf();

// Releases each element in order and stops at the first failure.
Status _TracepointClose(std::initializer_list<Handle*> closers);

struct tracepointPrograms {
  ProgramHandle TraceOpenat;  // trace_openat

  Status Close();
};

struct tracepointMaps {
  MapHandle Events;           // events
  MapHandle IgnoreUidsMap;    // ignore_uids_map
  MapHandle TargetHashesMap;  // target_hashes_map
  MapHandle ReaderState;      // reader_state
  MapHandle ReaderBell;       // reader_bell

  Status Close();
};

struct tracepointVariables {};

struct tracepointObjects {
  tracepointPrograms programs;
  tracepointMaps maps;
  tracepointVariables variables;

  // Direct access by field name, as callers use it.
  ProgramHandle& TraceOpenat = programs.TraceOpenat;
  MapHandle& Events = maps.Events;
  MapHandle& IgnoreUidsMap = maps.IgnoreUidsMap;
  MapHandle& TargetHashesMap = maps.TargetHashesMap;
  MapHandle& ReaderState = maps.ReaderState;
  MapHandle& ReaderBell = maps.ReaderBell;

  tracepointObjects() = default;
  tracepointObjects(const tracepointObjects&) = delete;
  tracepointObjects& operator=(const tracepointObjects&) = delete;

  // The program first, then the maps.
  Status Close();
};

// Load options. The monitor passes none; tests use them to reach the
// kernel's type information elsewhere.
struct LoadOptions {
  std::string btfCustomPath;  // empty: the running kernel's own
};

// Parses the embedded object into a collection description: nothing exists in
// the kernel yet. "can't load tracepoint: ..." on failure.
Result<BpfObjectPtr> loadTracepoint();

// Parses, creates and loads everything and binds the handles into obj. On
// failure obj stays empty and nothing created on the way stays open.
Status loadTracepointObjects(tracepointObjects& obj, const LoadOptions* opts);

namespace detail {
// The tail of a verifier log that a rejected load's error ends with: ": " and
// the last line (two where the last is an instruction or register dump),
// then " (N line(s) omitted)". The verifier's "processed ..." summary is
// never shown.
std::string verifierLogTail(std::string_view log);
}  // namespace detail

}  // namespace fam
