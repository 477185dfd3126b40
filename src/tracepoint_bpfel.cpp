#include "tracepoint_bpfel.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "tracepoint_object.h"

namespace fam {

const std::span<const std::uint8_t> _TracepointBytes = tracepointObject();

namespace {

// The object set, described once. Each map of the object, with the handle it
// is bound to (none for .rodata, which only the program keeps) and its
// creation rank: the order in which the program's instructions first
// reference the maps (the "file accessed" format in .rodata, then the
// lookups, then the output, then the doorbell's state and its bell).
// Handles are released in the table's order.
struct MapSlot {
  std::string_view name;
  MapHandle tracepointMaps::*handle;
  int rank;
};

constexpr std::string_view kRodata = ".rodata";

constexpr MapSlot kMaps[] = {
    {"events", &tracepointMaps::Events, 3},
    {"ignore_uids_map", &tracepointMaps::IgnoreUidsMap, 2},
    {"target_hashes_map", &tracepointMaps::TargetHashesMap, 1},
    {"reader_state", &tracepointMaps::ReaderState, 4},
    {"reader_bell", &tracepointMaps::ReaderBell, 5},
    {kRodata, nullptr, 0},
};

struct ProgramSlot {
  std::string_view name;
  std::string_view field;  // the handle's name, as load errors give it
  ProgramHandle tracepointPrograms::*handle;
};

constexpr ProgramSlot kProgram{"trace_openat", "TraceOpenat", &tracepointPrograms::TraceOpenat};

constexpr std::size_t kMapCount = std::size(kMaps);

// The maps in creation order.
constexpr std::array<const MapSlot*, kMapCount> creationOrder() {
  std::array<const MapSlot*, kMapCount> order{};
  for (std::size_t i = 0; i < kMapCount; ++i) order[i] = &kMaps[i];
  std::sort(order.begin(), order.end(),
            [](const MapSlot* a, const MapSlot* b) { return a->rank < b->rank; });
  return order;
}

constexpr auto kCreationOrder = creationOrder();

}  // namespace

Status Handle::Close() noexcept {
  if (state_ != State::live) return {};
  state_ = State::released;
  return fd_.close();
}

Status MapHandle::update(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                         std::uint64_t flags) const {
  if (key.size() != info_.keySize || value.size() != info_.valueSize) {
    return Error::fromErrno(EINVAL).wrap("update");
  }
  if (bpf_map_update_elem(fd(), key.data(), value.data(), flags) != 0) {
    const int err = errno;
    Error e = Error::fromErrno(err);
    if (err == E2BIG) e = std::move(e).wrap("key too big for map");
    return std::move(e).wrap("update");
  }
  return {};
}

Status MapHandle::update(std::uint32_t key, std::uint32_t value, std::uint64_t flags) const {
  // Host order is the probe's order: both are little-endian here.
  return update(std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof key),
                std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value), flags);
}

void bpf_object_deleter::operator()(bpf_object* obj) const noexcept { bpf_object__close(obj); }

namespace {
int quietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

void silenceLibbpf() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(quietLibbpf); });
}

Status _TracepointClose(std::initializer_list<Handle*> closers) {
  for (Handle* h : closers) {
    if (auto st = h->Close(); !st.ok()) return st;
  }
  return {};
}

Status tracepointPrograms::Close() { return _TracepointClose({&(this->*kProgram.handle)}); }

Status tracepointMaps::Close() {
  for (const MapSlot& slot : kMaps) {
    if (slot.handle == nullptr) continue;
    if (auto st = (this->*slot.handle).Close(); !st.ok()) return st;
  }
  return {};
}

Status tracepointObjects::Close() {
  if (auto st = programs.Close(); !st.ok()) return st;
  return maps.Close();
}

namespace {

constexpr std::string_view kPossibleCpus = "/sys/devices/system/cpu/possible";
constexpr std::string_view kMemlockHint = " (the memory-lock limit may be too low)";
// libbpf replaces an instruction whose CO-RE relocation found no kernel field
// with a call to this invalid helper, and rewrites the verifier's complaint.
constexpr std::string_view kPoisonedCall = "invalid func unknown#195896080";
constexpr std::string_view kPoisonedNote = "<invalid CO-RE relocation>";

Result<BpfObjectPtr> openTracepoint(const LoadOptions* load);

std::string kernelRelease() {
  utsname u{};
  uname(&u);
  return u.release;
}

// Kernel object names keep letters, digits, '_' and '.', and fit in 15 bytes.
std::string kernelObjectName(std::string_view name, bool keepDots) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (keepDots && c == '.')) {
      out.push_back(c);
    }
    if (out.size() == BPF_OBJ_NAME_LEN - 1) break;
  }
  return out;
}

// The number of possible CPUs: one range "0-N" (or "0"), read once.
Result<std::uint32_t> readPossibleCpus() {
  std::ifstream in{std::string(kPossibleCpus)};
  if (!in) {
    return Error::fromErrno(errno).wrap(fmt::format("open {}", kPossibleCpus));
  }
  std::string text;
  std::getline(in, text);
  unsigned first = 0, last = 0;
  char dash = 0, extra = 0;
  const int n = std::sscanf(text.c_str(), "%u%c%u%c", &first, &dash, &last, &extra);
  if (n == 1 && first == 0) return 1u;
  if (n == 3 && first == 0 && dash == '-') return last + 1;
  return Error(fmt::format("can't parse {}: {:?}", kPossibleCpus, text));
}

const Result<std::uint32_t>& possibleCpus() {
  static const Result<std::uint32_t> cpus = readPossibleCpus();
  return cpus;
}

Error mapCreateError(int err) {
  std::string text = Error::errnoText(err);
  if (err == EPERM) text.append(kMemlockHint);
  return Error(std::move(text), err).wrap("map create");
}

// The object's type information in the kernel, so that .rodata's value is
// described by its section type; without it the map works the same, so a
// kernel that refuses it costs nothing.
struct ObjectTypes {
  Fd fd;
  std::uint32_t rodataType = 0;
};

ObjectTypes loadObjectTypes(bpf_object* obj) {
  ObjectTypes out;
  const btf* types = bpf_object__btf(obj);
  if (types == nullptr) return out;
  const int id = btf__find_by_name_kind(types, std::string(kRodata).c_str(), BTF_KIND_DATASEC);
  std::uint32_t size = 0;
  const void* raw = btf__raw_data(types, &size);
  if (id <= 0 || raw == nullptr) return out;
  const int fd = bpf_btf_load(raw, size, nullptr);
  if (fd < 0) return out;
  out.fd = Fd(fd);
  out.rodataType = static_cast<std::uint32_t>(id);
  return out;
}

// Creates a map, giving the kernel the sanitised name; kernels that refuse
// dots or names get a name without dots, then none. "map <name>: map create:
// ..." on failure.
Result<Fd> createMap(const MapInfo& info, const ObjectTypes* types = nullptr) {
  LIBBPF_OPTS(bpf_map_create_opts, opts, .map_flags = info.flags);
  if (types != nullptr && types->fd.valid()) {
    opts.btf_fd = static_cast<std::uint32_t>(types->fd.get());
    opts.btf_value_type_id = types->rodataType;
  }
  const std::string names[] = {kernelObjectName(info.name, true),
                               kernelObjectName(info.name, false), std::string()};
  int err = 0;
  for (const auto& name : names) {
    const int fd =
        bpf_map_create(static_cast<bpf_map_type>(info.type), name.empty() ? nullptr : name.c_str(),
                       info.keySize, info.valueSize, info.maxEntries, &opts);
    if (fd >= 0) return Fd(fd);
    err = errno;
    if (err != EINVAL) break;
  }
  return mapCreateError(err).wrap(fmt::format("map {}", info.name));
}

}  // namespace

// The verifier log's last line or two, as the error's tail.
std::string detail::verifierLogTail(std::string_view log) {
  log = log.substr(0, log.find('\0'));
  std::vector<std::string_view> lines;
  {
    while (!log.empty() && std::isspace(static_cast<unsigned char>(log.back())))
      log.remove_suffix(1);
    while (!log.empty() && std::isspace(static_cast<unsigned char>(log.front())))
      log.remove_prefix(1);
    std::size_t start = 0;
    while (start <= log.size() && !log.empty()) {
      const std::size_t nl = log.find('\n', start);
      std::string_view line =
          log.substr(start, nl == std::string_view::npos ? log.npos : nl - start);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  const std::size_t total = lines.size();
  if (!lines.empty() && lines.back().starts_with("processed ")) lines.pop_back();
  if (lines.empty()) return {};
  auto wantsContext = [](std::string_view l) {
    return l.starts_with('\t') ||
           (l.size() >= 2 && l[0] == 'R' && std::isdigit(static_cast<unsigned char>(l[1]))) ||
           l.starts_with("invalid bpf_context access");
  };
  std::size_t shown = 1;
  if (lines.size() >= 2 && wantsContext(lines.back())) shown = 2;
  std::string tail;
  for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    tail.append(": ").append(l);
  }
  if (total > shown) tail.append(fmt::format(" ({} line(s) omitted)", total - shown));
  return tail;
}

namespace {

// A map as one attempt created it.
struct CreatedMap {
  const MapSlot* slot = nullptr;
  Fd fd;
  MapInfo info;
};

// Everything created by one attempt at load-and-assign.
struct Attempt {
  BpfObjectPtr obj;
  std::vector<CreatedMap> maps;  // in creation order
  bpf_program* prog = nullptr;   // owned by obj
  std::vector<char> log;
};

Error inProgram(Error e) {
  return std::move(e)
      .wrap(fmt::format("program {}", kProgram.name))
      .wrap(fmt::format("field {}", kProgram.field));
}

// What a map of the object is to be created as: its own description, with
// a perf event array sized to the possible CPUs and .rodata as the one-slot
// read-only array that carries its initial value.
Result<MapInfo> planMap(bpf_map* m, std::string_view name) {
  MapInfo info{std::string(name),      bpf_map__type(m),        bpf_map__key_size(m),
               bpf_map__value_size(m), bpf_map__max_entries(m), bpf_map__map_flags(m)};
  if (info.type == BPF_MAP_TYPE_PERF_EVENT_ARRAY) {
    if ((info.keySize != 0 && info.keySize != 4) || (info.valueSize != 0 && info.valueSize != 4)) {
      return Error::fromErrno(EINVAL)
          .wrap("fixup perf event array")
          .wrap(fmt::format("map {}", name));
    }
    info.keySize = info.valueSize = 4;
    const auto& cpus = possibleCpus();
    if (!cpus.ok()) {
      return cpus.error().wrap("fixup perf event array").wrap(fmt::format("map {}", name));
    }
    if (info.maxEntries == 0 || info.maxEntries > *cpus) info.maxEntries = *cpus;
  }
  if (info.type == BPF_MAP_TYPE_RINGBUF) {
    // The kernel takes only a power-of-two number of pages.
    const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    info.maxEntries = std::bit_ceil(std::max(info.maxEntries, page));
  }
  if (name == kRodata) {
    std::size_t initSize = 0;
    bpf_map__initial_value(m, &initSize);
    info.type = BPF_MAP_TYPE_ARRAY;
    info.keySize = 4;
    info.valueSize = static_cast<std::uint32_t>(initSize);
    info.maxEntries = 1;
    info.flags = BPF_F_RDONLY_PROG | BPF_F_MMAPABLE;
  }
  return info;
}

// Creates .rodata, puts its initial value into its one slot and freezes it.
// info's flags end as the map was created with.
Result<Fd> createRodata(bpf_object* obj, bpf_map* m, MapInfo& info) {
  const ObjectTypes types = loadObjectTypes(obj);
  auto fd = createMap(info, &types);
  if (!fd.ok() && fd.error().errnum() == EINVAL) {
    // A kernel without memory-mappable maps, or one that will not take
    // the section's type for the value.
    info.flags = BPF_F_RDONLY_PROG;
    fd = createMap(info, &types);
    if (!fd.ok() && fd.error().errnum() == EINVAL) fd = createMap(info);
  }
  if (!fd.ok()) return fd;
  std::size_t initSize = 0;
  const void* init = bpf_map__initial_value(m, &initSize);
  const std::uint32_t key = 0;
  Error finalizing("");
  if (bpf_map_update_elem(fd->get(), &key, init, BPF_ANY) != 0) {
    finalizing = Error::fromErrno(errno).wrap("putting value: key 0");
  } else if (bpf_map_freeze(fd->get()) != 0) {
    finalizing = Error::fromErrno(errno).wrap("freezing map");
  } else {
    return fd;
  }
  return std::move(finalizing).wrap(fmt::format("finalizing map {}", info.name));
}

// Creates one map of the object as planned and hands it to libbpf.
Status createSlot(Attempt& a, const MapSlot& slot) {
  const std::string name(slot.name);
  bpf_map* m = bpf_object__find_map_by_name(a.obj.get(), name.c_str());
  if (m == nullptr) return Error(fmt::format("map {}: not in the object", name));
  auto info = planMap(m, name);
  if (!info.ok()) return std::move(info).error();
  auto fd = slot.name == kRodata ? createRodata(a.obj.get(), m, *info) : createMap(*info);
  if (!fd.ok()) return std::move(fd).error();
  if (bpf_map__reuse_fd(m, fd->get()) != 0) {
    return Error::fromErrno(errno).wrap(fmt::format("map {}: reuse", name));
  }
  a.maps.push_back({&slot, std::move(fd).value(), std::move(info).value()});
  return {};
}

// A rejected load as the failure table words it: the kernel's missing type
// information, a CO-RE relocation that found no field, or the kernel's
// reason with the verifier log's tail (the memory-lock hint when an EPERM
// came without any log).
Error loadError(int errnum, std::string_view log) {
  if (errnum == ESRCH) {
    return Error(fmt::format("no BTF found for kernel version {}: not supported", kernelRelease()),
                 ENOTSUP)
        .wrap("load kernel spec")
        .wrap("apply CO-RE relocations");
  }
  const bool badCoRe = log.find(kPoisonedCall) != log.npos || log.find(kPoisonedNote) != log.npos;
  std::string text = "load program: ";
  text.append(badCoRe ? "bad CO-RE relocation" : Error::errnoText(errnum));
  if (errnum == EPERM && log.substr(0, log.find('\0')).empty()) {
    text.append(kMemlockHint);
  } else {
    text.append(detail::verifierLogTail(log));
  }
  return Error(std::move(text), errnum);
}

// Creates the maps in their creation order, hands them to libbpf, and loads
// the program with a log buffer of logSize bytes.
Status attemptLoad(Attempt& a, const LoadOptions* opts, std::size_t logSize) {
  {
    auto spec = openTracepoint(opts);
    if (!spec.ok()) return std::move(spec).error();
    a.obj = std::move(spec).value();
  }
  for (const MapSlot* slot : kCreationOrder) {
    if (auto st = createSlot(a, *slot); !st.ok()) return inProgram(std::move(st).error());
  }

  a.prog = bpf_object__find_program_by_name(a.obj.get(), std::string(kProgram.name).c_str());
  if (a.prog == nullptr) {
    return Error(fmt::format("field {}: no program {}", kProgram.field, kProgram.name));
  }
  a.log.assign(logSize, '\0');
  // With log level 0 libbpf loads without a log first and asks the kernel for
  // one only when the program is rejected.
  bpf_program__set_log_buf(a.prog, a.log.data(), a.log.size());
  bpf_program__set_log_level(a.prog, 0);
  const int err = bpf_object__load(a.obj.get());
  if (err == 0) return {};
  return inProgram(loadError(-err, std::string_view(a.log.data(), a.log.size())));
}

}  // namespace

namespace {

Result<BpfObjectPtr> openTracepoint(const LoadOptions* load) {
  silenceLibbpf();
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "tracepoint");
  if (load != nullptr && !load->btfCustomPath.empty()) {
    opts.btf_custom_path = load->btfCustomPath.c_str();
  }
  bpf_object* obj = bpf_object__open_mem(_TracepointBytes.data(), _TracepointBytes.size(), &opts);
  if (obj == nullptr) return Error::fromErrno(errno).wrap("can't load tracepoint");
  // libbpf fills in the running kernel's version for old kprobe loaders; a
  // tracepoint program is loaded with none.
  bpf_object__set_kversion(obj, 0);
  return BpfObjectPtr(obj);
}

}  // namespace

Result<BpfObjectPtr> loadTracepoint() { return openTracepoint(nullptr); }

Status loadTracepointObjects(tracepointObjects& obj, const LoadOptions* opts) {
  // A rejected program's level-1 log can outgrow any fixed buffer: grow it
  // and try again until the whole log fits.
  constexpr std::size_t kMaxLog = std::size_t{1} << 28;
  for (std::size_t logSize = std::size_t{1} << 18;; logSize *= 4) {
    Attempt a;
    Status st = attemptLoad(a, opts, logSize);
    if (!st.ok()) {
      if (st.error().errnum() == ENOSPC && logSize < kMaxLog) continue;
      return st;  // a's destructor releases everything it created
    }
    const int progFd = fcntl(bpf_program__fd(a.prog), F_DUPFD_CLOEXEC, 3);
    if (progFd < 0) return inProgram(Error::fromErrno(errno).wrap("dup"));
    obj.programs.*kProgram.handle = ProgramHandle(Fd(progFd));
    for (CreatedMap& m : a.maps) {
      if (m.slot->handle != nullptr) {
        obj.maps.*m.slot->handle = MapHandle(std::move(m.fd), std::move(m.info));
      }
    }
    // .rodata's descriptor and libbpf's own copies close with the attempt;
    // the program keeps .rodata alive in the kernel.
    return {};
  }
}

}  // namespace fam
