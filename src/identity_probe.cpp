#include "identity_probe.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "host.h"
#include "identity_object.h"
#include "identity_typed_object.h"

namespace fam {
namespace {

// Each map of the object with the handle it is bound to, released in the
// table's order.
struct IdentityMapSlot {
  std::string_view name;
  MapHandle identityMaps::*handle;
};

constexpr IdentityMapSlot kIdentityMaps[] = {
    {"identity_files", &identityMaps::Files},   {"identity_prefixes", &identityMaps::Prefixes},
    {"identity_names", &identityMaps::Names},   {"identity_ignore_uids", &identityMaps::IgnoreUids},
    {"identity_events", &identityMaps::Events},
};

constexpr std::string_view kKernelTypes = "/sys/kernel/btf/vmlinux";
constexpr std::string_view kRemedy = "or set any_name: false";

Error lacks(std::string_view what, std::string_view remedy, int err) {
  return Error(fmt::format("Identity probe: the kernel lacks {}: {}, {}", what, remedy, kRemedy),
               err);
}

// Each form's object, in IdentityForm's order, with the kernel function it
// calls that not every kernel with BTF has, if any.
struct FormObject {
  IdentityForm form;
  std::string_view name;
  std::span<const std::uint8_t> (*bytes)() noexcept;
  const char* kernelFunction;
  std::string_view functionSince;
};

constexpr FormObject kFormObjects[] = {
    {IdentityForm::kTypedReads, "typed reads", identityTypedObject, kTypedReadsFunction, "6.2"},
    {IdentityForm::kHelperReads, "helper reads", identityObject, nullptr, {}},
};

static_assert(kFormObjects[static_cast<std::size_t>(IdentityForm::kTypedReads)].form ==
                  IdentityForm::kTypedReads &&
              kFormObjects[static_cast<std::size_t>(IdentityForm::kHelperReads)].form ==
                  IdentityForm::kHelperReads);

const FormObject& formObject(IdentityForm form) {
  return kFormObjects[static_cast<std::size_t>(form)];
}

// The helpers every form calls that not every kernel with BTF has, newest
// first, with the release that brought each: a kernel that refuses every
// form is told by the first it lacks.
struct NeededHelper {
  bpf_func_id id;
  std::string_view name;
  std::string_view since;
};
constexpr NeededHelper kNeededHelpers[] = {
    {BPF_FUNC_loop, "bpf_loop", "5.17"},
    {BPF_FUNC_task_pt_regs, "bpf_task_pt_regs", "5.15"},
    {BPF_FUNC_get_current_task_btf, "bpf_get_current_task_btf", "5.11"},
    {BPF_FUNC_probe_read_kernel_str, "bpf_probe_read_kernel_str", "5.5"},
};

// Room for the verifier's account of a refused program; only its tail is
// shown.
constexpr std::size_t kVerifierLogSize = 1 << 20;

// One form opened and loaded, or the kernel's reason for refusing it.
Result<BpfObjectPtr> loadForm(const FormObject& form, std::string& log) {
  const std::span<const std::uint8_t> bytes = form.bytes();
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "identity");
  bpf_object* raw = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
  if (raw == nullptr) return Error::fromErrno(errno).wrap("Identity probe: can't open object");
  BpfObjectPtr obj(raw);
  // Without a log first; libbpf asks the kernel for one only when a program
  // is refused, and the programs load one after another into the same room.
  log.assign(kVerifierLogSize, '\0');
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, raw) {
    bpf_program__set_log_buf(prog, log.data(), log.size());
    bpf_program__set_log_level(prog, 0);
  }
  if (const int err = bpf_object__load(raw); err != 0) {
    return Error(fmt::format("load: {}{}", Error::errnoText(-err),
                             detail::verifierLogTail(std::string_view(log.data()))),
                 -err);
  }
  return obj;
}

Result<MapHandle> bindMap(bpf_map* m) {
  const int fd = fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error::fromErrno(errno).wrap(fmt::format("map {}: dup", bpf_map__name(m)));
  MapInfo info{bpf_map__name(m),       bpf_map__type(m),        bpf_map__key_size(m),
               bpf_map__value_size(m), bpf_map__max_entries(m), bpf_map__map_flags(m)};
  return MapHandle(Fd(fd), std::move(info));
}

}  // namespace

Status identityMaps::Close() {
  for (const IdentityMapSlot& slot : kIdentityMaps) {
    if (auto st = (this->*slot.handle).Close(); !st.ok()) return st;
  }
  return {};
}

std::string_view identityFormName(IdentityForm form) { return formObject(form).name; }

Result<std::unique_ptr<IdentityProbe>> IdentityProbe::load(std::span<const IdentityForm> forms) {
  // The probe reads kernel structures through CO-RE relocations, which only
  // the kernel's own type information can resolve.
  if (access(std::string(kKernelTypes).c_str(), R_OK) != 0) {
    return lacks(fmt::format("its BTF type information ({})", kKernelTypes),
                 "use a kernel built with CONFIG_DEBUG_INFO_BTF", errno);
  }
  silenceLibbpf();
  auto probe = std::make_unique<IdentityProbe>();
  std::string log;
  for (const IdentityForm form : forms) {
    const FormObject& object = formObject(form);
    auto loaded = loadForm(object, log);
    if (loaded.ok()) {
      probe->obj_ = std::move(loaded).value();
      probe->form_ = form;
      break;
    }
    Error refusal = std::move(loaded).error();
    // The loader gives "invalid argument" for a kernel function the kernel
    // lacks; the kernel's BTF tells whether that is why.
    if (object.kernelFunction != nullptr) {
      if (const auto has = kernelHasFunction(object.kernelFunction); has.ok() && !*has) {
        refusal = Error(fmt::format("the kernel has no {} (Linux {})", object.kernelFunction,
                                    object.functionSince),
                        refusal.errnum());
      }
    }
    probe->refusals_.push_back({form, std::move(refusal)});
  }
  if (!probe->obj_) {
    for (const NeededHelper& h : kNeededHelpers) {
      if (libbpf_probe_bpf_helper(BPF_PROG_TYPE_TRACEPOINT, h.id, nullptr) == 0) {
        return lacks(fmt::format("the helper {} (Linux {})", h.name, h.since),
                     "use a kernel of 6.1 or later with BTF and io_uring", EINVAL);
      }
    }
    const Error last =
        probe->refusals_.empty() ? Error("no form to load", EINVAL) : probe->refusals_.back().error;
    return lacks(fmt::format("what the identity probe uses ({})", last.text()),
                 "use a kernel of 6.1 or later with BTF and io_uring", last.errnum());
  }
  bpf_object* obj = probe->obj_.get();
  for (const IdentityMapSlot& slot : kIdentityMaps) {
    bpf_map* m = bpf_object__find_map_by_name(obj, std::string(slot.name).c_str());
    if (m == nullptr)
      return Error(fmt::format("Identity probe: map {}: not in the object", slot.name));
    auto handle = bindMap(m);
    if (!handle.ok()) return std::move(handle).error().wrap("Identity probe");
    probe->maps.*slot.handle = std::move(handle).value();
  }
  for (const IdentityProgram& p : kIdentityPrograms) {
    bpf_program* prog = bpf_object__find_program_by_name(obj, std::string(p.name).c_str());
    if (prog == nullptr) return Error(fmt::format("Identity probe: no program {}", p.name));
    const int fd = fcntl(bpf_program__fd(prog), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Error::fromErrno(errno).wrap("Identity probe: dup");
    probe->programs_.emplace_back(Fd(fd));
  }
  return probe;
}

Status IdentityProbe::attach() {
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    const IdentityProgram& p = kIdentityPrograms[i];
    auto tp = TracepointAttachment::attach(p.category, p.tracepoint, programs_[i]);
    if (!tp.ok()) {
      const int err = tp.error().errnum();
      if (err == ENOENT) {
        return lacks(fmt::format("the tracepoint {}/{}", p.category, p.tracepoint),
                     "use a kernel built with CONFIG_FTRACE_SYSCALLS and CONFIG_IO_URING", err);
      }
      return std::move(tp).error().wrap(fmt::format("Identity probe: attach {}", p.name));
    }
    attachments_.push_back(std::move(tp).value());
  }
  return {};
}

Status IdentityProbe::close() {
  Status first;
  for (std::size_t i = attachments_.size(); i-- > 0;) {
    if (Status st = attachments_[i].release(); !st.ok() && first.ok()) first = st;
  }
  for (ProgramHandle& p : programs_) {
    if (Status st = p.Close(); !st.ok() && first.ok()) first = st;
  }
  if (Status st = maps.Close(); !st.ok() && first.ok()) first = st;
  obj_.reset();
  return first;
}

}  // namespace fam
