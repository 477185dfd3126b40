#include "identity_probe.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "identity_file_object.h"
#include "identity_object.h"
#include "identity_typed_object.h"
#include "together.h"

namespace fam {
namespace {

// Each map of the object with the handle it is bound to, released in the
// table's order.
struct IdentityMapSlot {
  std::string_view name;
  MapHandle identityMaps::*handle;
};

constexpr IdentityMapSlot kIdentityMaps[] = {
    {"identity_files", &identityMaps::Files},
    {"identity_dirs", &identityMaps::Dirs},
    {"identity_prefixes", &identityMaps::Prefixes},
    {"identity_names", &identityMaps::Names},
    {"identity_ignore_uids", &identityMaps::IgnoreUids},
    {"identity_trees", &identityMaps::Trees},
    {"identity_tree_devs", &identityMaps::TreeDevs},
    {"identity_tree_bits", &identityMaps::TreeBits},
    {"identity_quick_bits", &identityMaps::QuickBits},
    {"identity_tree_links", &identityMaps::TreeLinks},
    {"identity_too_deep", &identityMaps::TooDeep},
    {"identity_events", &identityMaps::Events},
    {"identity_state", &identityMaps::State},
    {"identity_bell", &identityMaps::Bell},
    {"identity_folds", &identityMaps::Folds},
    {"identity_fold_procs", &identityMaps::FoldProcs},
    {"identity_lost", &identityMaps::Lost},
    {"identity_lost_what", &identityMaps::LostWhat},
    {"identity_lost_unknown", &identityMaps::LostUnknown},
    {"identity_text_hashes", &identityMaps::TextHashes},
    {"identity_fold_on", &identityMaps::FoldOn},
    {"identity_policy", &identityMaps::Policy},
    {"identity_except_exes", &identityMaps::ExceptExes},
    {"identity_except_cgroups", &identityMaps::ExceptCgroups},
    {"identity_except_uids", &identityMaps::ExceptUids},
    {"identity_hash_index", &identityMaps::HashIndex},
    {"identity_text_lens", &identityMaps::TextLens},
};

constexpr const char* kKernelTypes = "/sys/kernel/btf/vmlinux";
constexpr std::string_view kRemedy = "or set any_name: false";

Error lacks(std::string_view what, std::string_view remedy, int err) {
  return Error(fmt::format("Identity probe: the kernel lacks {}: {}, {}", what, remedy, kRemedy),
               err);
}

// do_ftruncate, security_file_truncate, vfs_set_acl and vfs_remove_acl
// first of the optional ones: a kernel without them refuses them first, and
// the rest stay. Where the kernel has do_ftruncate (6.10 on), it alone sees
// ftruncate; before it, do_truncate sees one made and the security hooks
// one refused.
constexpr IdentityProgram kFileLayerPrograms[] = {
    {"identity_ftruncate", HookKind::kFunctionExit, {}, "do_ftruncate", true},
    {"identity_file_truncate",
     HookKind::kFunctionExit,
     {},
     "security_file_truncate",
     true,
     "do_ftruncate"},
    {"identity_set_acl", HookKind::kFunctionExit, {}, "vfs_set_acl", true},
    {"identity_remove_acl", HookKind::kFunctionExit, {}, "vfs_remove_acl", true},
    {"identity_file_open", HookKind::kFunctionExit, {}, "security_file_open"},
    {"identity_may_open", HookKind::kFunctionExit, {}, "may_open", true},
    {"identity_link", HookKind::kFunctionExit, {}, "vfs_link", true},
    {"identity_path_rename", HookKind::kFunctionExit, {}, "security_path_rename"},
    {"identity_rename", HookKind::kFunctionExit, {}, "vfs_rename"},
    {"identity_path_unlink", HookKind::kFunctionExit, {}, "security_path_unlink"},
    {"identity_unlink", HookKind::kFunctionExit, {}, "vfs_unlink"},
    {"identity_path_link", HookKind::kFunctionExit, {}, "security_path_link"},
    {"identity_chmod_common", HookKind::kFunctionExit, {}, "chmod_common"},
    {"identity_chown_common", HookKind::kFunctionExit, {}, "chown_common"},
    {"identity_truncate", HookKind::kFunctionExit, {}, "vfs_truncate"},
    {"identity_do_truncate", HookKind::kFunctionExit, {}, "do_truncate", false, "do_ftruncate"},
    {"identity_path_truncate",
     HookKind::kFunctionExit,
     {},
     "security_path_truncate",
     false,
     "do_ftruncate"},
    {"identity_utimes", HookKind::kFunctionExit, {}, "vfs_utimes"},
    {"identity_setxattr", HookKind::kFunctionExit, {}, "vfs_setxattr"},
    {"identity_removexattr", HookKind::kFunctionExit, {}, "vfs_removexattr"},
    {"identity_attempt", HookKind::kTracepoint, "syscalls", "sys_exit_openat"},
    {"identity_exit", HookKind::kTracepoint, "sched", "sched_process_exit"},
};

constexpr IdentityProgram kSystemCallExitPrograms[] = {
    {"identity_openat", HookKind::kTracepoint, "syscalls", "sys_exit_openat"},
    {"identity_open", HookKind::kTracepoint, "syscalls", "sys_exit_open"},
    {"identity_creat", HookKind::kTracepoint, "syscalls", "sys_exit_creat"},
    {"identity_openat2", HookKind::kTracepoint, "syscalls", "sys_exit_openat2"},
    {"identity_open_by_handle_at", HookKind::kTracepoint, "syscalls", "sys_exit_open_by_handle_at"},
    {"identity_io_uring", HookKind::kTracepoint, "io_uring", "io_uring_complete"},
    {"identity_io_uring_submit", HookKind::kTracepoint, "io_uring", "io_uring_submit_req", true},
    {"identity_io_uring_change", HookKind::kTracepoint, "io_uring", "io_uring_complete", true},
    {"identity_rename", HookKind::kTracepoint, "syscalls", "sys_exit_rename"},
    {"identity_renameat", HookKind::kTracepoint, "syscalls", "sys_exit_renameat"},
    {"identity_renameat2", HookKind::kTracepoint, "syscalls", "sys_exit_renameat2"},
    {"identity_unlink", HookKind::kTracepoint, "syscalls", "sys_exit_unlink"},
    {"identity_rmdir", HookKind::kTracepoint, "syscalls", "sys_exit_rmdir"},
    {"identity_unlinkat", HookKind::kTracepoint, "syscalls", "sys_exit_unlinkat"},
    {"identity_truncate", HookKind::kTracepoint, "syscalls", "sys_exit_truncate"},
    {"identity_ftruncate", HookKind::kTracepoint, "syscalls", "sys_exit_ftruncate"},
    {"identity_chmod", HookKind::kTracepoint, "syscalls", "sys_exit_chmod"},
    {"identity_fchmod", HookKind::kTracepoint, "syscalls", "sys_exit_fchmod"},
    {"identity_fchmodat", HookKind::kTracepoint, "syscalls", "sys_exit_fchmodat"},
    {"identity_fchmodat2", HookKind::kTracepoint, "syscalls", "sys_exit_fchmodat2", true},
    {"identity_chown", HookKind::kTracepoint, "syscalls", "sys_exit_chown"},
    {"identity_lchown", HookKind::kTracepoint, "syscalls", "sys_exit_lchown"},
    {"identity_fchown", HookKind::kTracepoint, "syscalls", "sys_exit_fchown"},
    {"identity_fchownat", HookKind::kTracepoint, "syscalls", "sys_exit_fchownat"},
    {"identity_link_call", HookKind::kTracepoint, "syscalls", "sys_exit_link"},
    {"identity_linkat", HookKind::kTracepoint, "syscalls", "sys_exit_linkat"},
    {"identity_setxattr", HookKind::kTracepoint, "syscalls", "sys_exit_setxattr"},
    {"identity_lsetxattr", HookKind::kTracepoint, "syscalls", "sys_exit_lsetxattr"},
    {"identity_fsetxattr", HookKind::kTracepoint, "syscalls", "sys_exit_fsetxattr"},
    {"identity_removexattr", HookKind::kTracepoint, "syscalls", "sys_exit_removexattr"},
    {"identity_lremovexattr", HookKind::kTracepoint, "syscalls", "sys_exit_lremovexattr"},
    {"identity_fremovexattr", HookKind::kTracepoint, "syscalls", "sys_exit_fremovexattr"},
    {"identity_utimensat", HookKind::kTracepoint, "syscalls", "sys_exit_utimensat"},
    {"identity_utimes", HookKind::kTracepoint, "syscalls", "sys_exit_utimes"},
    {"identity_utime", HookKind::kTracepoint, "syscalls", "sys_exit_utime"},
    {"identity_exit", HookKind::kTracepoint, "sched", "sched_process_exit"},
};

// Each form's object, in IdentityForm's order, with its programs and the
// kernel function it calls that not every kernel with BTF has, if any.
struct FormObject {
  IdentityForm form;
  std::string_view name;
  std::span<const std::uint8_t> (*bytes)() noexcept;
  std::span<const IdentityProgram> programs;
  const char* kernelFunction;
  std::string_view functionSince;
};

constexpr FormObject kFormObjects[] = {
    {IdentityForm::kFileLayer, "file layer", identityFileObject, kFileLayerPrograms, nullptr, {}},
    {IdentityForm::kTypedReads, "system call exits, typed reads", identityTypedObject,
     kSystemCallExitPrograms, kTypedReadsFunction, "6.2"},
    {IdentityForm::kHelperReads,
     "system call exits, helper reads",
     identityObject,
     kSystemCallExitPrograms,
     nullptr,
     {}},
};

static_assert(kFormObjects[static_cast<std::size_t>(IdentityForm::kFileLayer)].form ==
                  IdentityForm::kFileLayer &&
              kFormObjects[static_cast<std::size_t>(IdentityForm::kTypedReads)].form ==
                  IdentityForm::kTypedReads &&
              kFormObjects[static_cast<std::size_t>(IdentityForm::kHelperReads)].form ==
                  IdentityForm::kHelperReads);

const FormObject& formObject(IdentityForm form) {
  return kFormObjects[static_cast<std::size_t>(form)];
}

// Whether any of the form's programs runs through a trampoline: a form that
// the kernel then refuses as a whole where it has none.
bool throughTrampolines(const FormObject& form) {
  return std::any_of(form.programs.begin(), form.programs.end(),
                     [](const IdentityProgram& p) { return p.kind == HookKind::kFunctionExit; });
}

// Whether the calling thread may load and attach tracing programs: CAP_BPF
// with CAP_PERFMON, or CAP_SYS_ADMIN, effective.
bool mayTrace() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const auto has = [&](int cap) {
    return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
  };
  return (has(CAP_BPF) && has(CAP_PERFMON)) || has(CAP_SYS_ADMIN);
}

// Why the kernel would not take a program through a trampoline, in the
// start-up line's words. A kernel without trampolines for this machine says
// "not supported" (ENOTSUPP, 524, or EOPNOTSUPP); one whose policy forbids
// them says "not permitted", as it does to a caller without the
// capabilities, which are checked to tell the two apart.
constexpr int kKernelNotSupported = 524;

bool kernelRefusesTrampolines(int err) {
  if (err == kKernelNotSupported || err == EOPNOTSUPP) return true;
  return (err == EPERM || err == EACCES) && mayTrace();
}

Error trampolineRefusal(const Error& e) {
  const int err = e.errnum();
  if (kernelRefusesTrampolines(err)) return Error("the kernel refuses BPF trampolines", err);
  if (err == EPERM || err == EACCES) {
    return Error(
        fmt::format("{}: tracing programs need CAP_BPF and CAP_PERFMON", Error::errnoText(err)),
        err);
  }
  return e;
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

// Sets a 32-bit variable of the probe's read-only data, found by its name
// and place, before the load freezes it.
Status setConstant(bpf_object* obj, std::string_view name, std::uint32_t value) {
  bpf_map* rodata = bpf_object__find_map_by_name(obj, ".rodata");
  const btf* types = bpf_object__btf(obj);
  const int sec =
      types != nullptr ? btf__find_by_name_kind(types, ".rodata", BTF_KIND_DATASEC) : -1;
  if (rodata == nullptr || sec < 0) return Error("Identity probe: no read-only data", ENOENT);
  const btf_type* datasec = btf__type_by_id(types, static_cast<__u32>(sec));
  const btf_var_secinfo* var = btf_var_secinfos(datasec);
  for (int i = 0; i < btf_vlen(datasec); ++i, ++var) {
    const btf_type* t = btf__type_by_id(types, var->type);
    if (std::string_view(btf__name_by_offset(types, t->name_off)) != name) continue;
    std::size_t size = 0;
    const void* initial = bpf_map__initial_value(rodata, &size);
    if (initial == nullptr || var->size != sizeof value || var->offset + sizeof value > size) {
      break;
    }
    std::vector<std::uint8_t> data(static_cast<const std::uint8_t*>(initial),
                                   static_cast<const std::uint8_t*>(initial) + size);
    std::memcpy(data.data() + var->offset, &value, sizeof value);
    if (const int err = bpf_map__set_initial_value(rodata, data.data(), data.size()); err != 0) {
      return Error::fromErrno(-err).wrap(fmt::format("Identity probe: {}", name));
    }
    return {};
  }
  return Error(fmt::format("Identity probe: no {}", name), ENOENT);
}

// One form opened and loaded, less the programs named in skip, or the
// kernel's reason for refusing it.
Result<BpfObjectPtr> loadForm(const FormObject& form, std::span<const std::string_view> skip,
                              std::uint32_t checks, bool fold, std::string& log) {
  const std::span<const std::uint8_t> bytes = form.bytes();
  // The file layer relocates against the kernel's own types, named as such:
  // else a type the kernel lacks (backing_file before 6.6) is looked for in
  // every module's BTF, which only CAP_SYS_ADMIN may list. The other forms
  // name no such type and would pay a second parse of the BTF for it.
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "identity",
              .btf_custom_path = throughTrampolines(form) ? kKernelTypes : nullptr);
  bpf_object* raw = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
  if (raw == nullptr) return Error::fromErrno(errno).wrap("Identity probe: can't open object");
  BpfObjectPtr obj(raw);
  if (Status st = setConstant(raw, "identity_checks", checks); !st.ok()) {
    return std::move(st).error();
  }
  // Without a log first; libbpf asks the kernel for one only when a program
  // is refused, and the programs load one after another into the same room.
  log.assign(kVerifierLogSize, '\0');
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, raw) {
    bpf_program__set_log_buf(prog, log.data(), log.size());
    bpf_program__set_log_level(prog, 0);
    if (std::find(skip.begin(), skip.end(), bpf_program__name(prog)) != skip.end()) {
      bpf_program__set_autoload(prog, false);
    }
  }
  if (const int err = bpf_object__load(raw); err != 0) {
    return Error(fmt::format("load: {}{}", Error::errnoText(-err),
                             detail::verifierLogTail(std::string_view(log.data()))),
                 -err);
  }
  // Before any program is attached, so that folding holds from the first
  // open on.
  bpf_map* foldOn = bpf_object__find_map_by_name(raw, "identity_fold_on");
  if (foldOn == nullptr) return Error("Identity probe: map identity_fold_on: not in the object");
  const std::uint32_t zero = 0;
  const std::uint32_t on = fold ? 1 : 0;
  if (bpf_map_update_elem(bpf_map__fd(foldOn), &zero, &on, BPF_ANY) != 0) {
    return Error::fromErrno(errno).wrap("Identity probe: folding");
  }
  return obj;
}

// Attaches a loaded program to its kernel function's return.
Result<Fd> attachFunctionExit(bpf_program* prog) {
  const int fd = bpf_raw_tracepoint_open(nullptr, bpf_program__fd(prog));
  if (fd < 0) return Error::fromErrno(errno);
  return Fd(fd);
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

Status IdentityProbe::setFold(bool fold) {
  const std::uint32_t zero = 0;
  const std::uint32_t on = fold ? 1 : 0;
  if (Status st = maps.FoldOn.update(zero, on, BPF_ANY); !st.ok()) {
    return std::move(st).error().wrap("Identity probe: folding");
  }
  return {};
}

std::string_view identityFormName(IdentityForm form) { return formObject(form).name; }

std::span<const IdentityProgram> identityPrograms(IdentityForm form) {
  return formObject(form).programs;
}

Result<std::unique_ptr<IdentityProbe>> IdentityProbe::load(std::span<const IdentityForm> forms,
                                                           std::uint32_t checks, bool fold) {
  // The probe reads kernel structures through CO-RE relocations, which only
  // the kernel's own type information can resolve.
  if (access(kKernelTypes, R_OK) != 0) {
    return lacks(fmt::format("its BTF type information ({})", kKernelTypes),
                 "use a kernel built with CONFIG_DEBUG_INFO_BTF", errno);
  }
  silenceLibbpf();
  auto probe = std::make_unique<IdentityProbe>();
  probe->checks_ = checks;
  probe->fold_ = fold;
  std::string log;
  for (const IdentityForm form : forms) {
    const FormObject& object = formObject(form);
    auto tried = probe->tryForm(form, log);
    if (tried.ok()) {
      probe->form_ = form;
      break;
    }
    Error refusal = std::move(tried).error();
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
  for (const IdentityProgram& p : identityPrograms(probe->form_)) {
    bpf_program* prog = bpf_object__find_program_by_name(obj, std::string(p.name).c_str());
    if (prog == nullptr) return Error(fmt::format("Identity probe: no program {}", p.name));
    if (bpf_program__fd(prog) < 0) {
      probe->programs_.emplace_back();
      continue;
    }
    const int fd = fcntl(bpf_program__fd(prog), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Error::fromErrno(errno).wrap("Identity probe: dup");
    probe->programs_.emplace_back(Fd(fd));
  }
  return probe;
}

namespace {

// The optional programs of the form whose kernel function the running
// kernel does not have (security_file_truncate before 6.2), and those whose
// place a function the kernel has takes (do_truncate where it has
// do_ftruncate): left out before the first load, which the kernel would
// otherwise refuse once for each absent one, a load of the whole form each
// time.
std::vector<std::string_view> absentFunctions(const FormObject& form) {
  std::vector<std::string_view> absent;
  const std::unique_ptr<btf, decltype(&btf__free)> types(btf__parse(kKernelTypes, nullptr),
                                                         &btf__free);
  if (!types) return absent;
  const auto has = [&](std::string_view function) {
    return btf__find_by_name_kind(types.get(), std::string(function).c_str(), BTF_KIND_FUNC) >= 0;
  };
  for (const IdentityProgram& p : form.programs) {
    if (p.kind != HookKind::kFunctionExit) continue;
    if ((p.optional && !has(p.hook)) || (!p.unless.empty() && has(p.unless))) {
      absent.push_back(p.name);
    }
  }
  return absent;
}

}  // namespace

// Loads the form and, where it runs through trampolines, attaches it: the
// kernel may load a program for a function's return and still refuse to
// attach it. An optional program that the kernel refuses, on a kernel that
// has trampolines, is left out and the rest tried again.
Status IdentityProbe::tryForm(IdentityForm form, std::string& log) {
  const FormObject& object = formObject(form);
  const bool trampolines = throughTrampolines(object);
  std::vector<std::string_view> skip;
  if (trampolines) skip = absentFunctions(object);
  std::vector<std::pair<std::string_view, Error>> refused;
  const auto skipped = [&](const IdentityProgram& p) {
    return std::find(skip.begin(), skip.end(), p.name) != skip.end();
  };
  for (;;) {
    std::optional<Error> refusal;
    const IdentityProgram* culprit = nullptr;
    auto loaded = loadForm(object, skip, checks_, fold_, log);
    if (!loaded.ok()) {
      refusal = trampolines ? trampolineRefusal(loaded.error()) : std::move(loaded).error();
    } else {
      BpfObjectPtr obj = std::move(loaded).value();
      std::vector<Fd> links;
      for (const IdentityProgram& p : object.programs) {
        if (p.kind != HookKind::kFunctionExit || skipped(p)) continue;
        bpf_program* prog =
            bpf_object__find_program_by_name(obj.get(), std::string(p.name).c_str());
        if (prog == nullptr) return Error(fmt::format("Identity probe: no program {}", p.name));
        auto link = attachFunctionExit(prog);
        if (!link.ok()) {
          refusal = trampolineRefusal(std::move(link).error());
          culprit = &p;
          break;
        }
        links.push_back(std::move(link).value());
      }
      if (!refusal) {
        obj_ = std::move(obj);
        links_ = std::move(links);
        refusedPrograms_ = std::move(refused);
        return {};
      }
    }
    // A kernel without trampolines, or a caller without the capabilities,
    // is refused every program alike.
    if (!trampolines || kernelRefusesTrampolines(refusal->errnum()) || !mayTrace()) {
      return std::move(*refusal);
    }
    const IdentityProgram* drop = nullptr;
    if (culprit != nullptr) {
      if (culprit->optional) drop = culprit;
    } else {
      const auto next =
          std::find_if(object.programs.begin(), object.programs.end(),
                       [&](const IdentityProgram& p) { return p.optional && !skipped(p); });
      if (next != object.programs.end()) drop = &*next;
    }
    if (drop == nullptr) return std::move(*refusal);
    refused.emplace_back(drop->name, std::move(*refusal));
    skip.push_back(drop->name);
    // What was left out for the program dropped is wanted again.
    std::erase_if(skip, [&](std::string_view name) {
      return std::any_of(
          object.programs.begin(), object.programs.end(),
          [&](const IdentityProgram& p) { return p.name == name && p.unless == drop->hook; });
    });
  }
}

std::uint64_t IdentityProbe::tooDeep() const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<std::uint64_t> perCpu(static_cast<std::size_t>(cpus));
  const std::uint32_t key = 0;
  if (bpf_map_lookup_elem(maps.TooDeep.fd(), &key, perCpu.data()) != 0) return 0;
  std::uint64_t sum = 0;
  for (const std::uint64_t n : perCpu) sum += n;
  return sum;
}

std::string IdentityProbe::describe() const {
  std::string line(identityFormName(form_));
  if (throughTrampolines(formObject(form_))) {
    std::string hooks;
    for (std::size_t i = 0; i < programs_.size(); ++i) {
      if (!programs_[i].isLive() || identityPrograms(form_)[i].kind != HookKind::kFunctionExit) {
        continue;
      }
      if (!hooks.empty()) hooks += ", ";
      hooks += identityPrograms(form_)[i].hook;
    }
    for (const auto& refused : refusedPrograms_) {
      const auto all = identityPrograms(form_);
      const auto p = std::find_if(all.begin(), all.end(), [&](const IdentityProgram& q) {
        return q.name == refused.first;
      });
      hooks += fmt::format("; {} refused: {}", p->hook, refused.second.text());
    }
    line += fmt::format(" ({})", hooks);
  }
  for (const Refusal& r : refusals_) {
    line += fmt::format(" ({} refused: {})", identityFormName(r.form), r.error.text());
  }
  return line;
}

Status IdentityProbe::attach() {
  if (!attachments_.empty()) return {};
  const auto all = identityPrograms(form_);
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    const IdentityProgram& p = all[i];
    if (p.kind != HookKind::kTracepoint) continue;
    auto tp = TracepointAttachment::attach(p.category, p.hook, programs_[i]);
    if (!tp.ok()) {
      const int err = tp.error().errnum();
      // A call younger than the kernel (fchmodat2 before 6.6) is not made.
      if (err == ENOENT && p.optional) continue;
      if (err == ENOENT) {
        return lacks(fmt::format("the tracepoint {}/{}", p.category, p.hook),
                     "use a kernel built with CONFIG_FTRACE_SYSCALLS and CONFIG_IO_URING", err);
      }
      return std::move(tp).error().wrap(fmt::format("Identity probe: attach {}", p.name));
    }
    attachments_.push_back(std::move(tp).value());
  }
  return {};
}

Status IdentityProbe::detach() {
  // Each detach waits in the kernel until no call may still run the
  // program: a grace period, some 0.3 s apiece for a tracepoint's on a busy
  // 7.x. One after another they took the monitor seconds to end under
  // load; at the same time the waits overlap. Trampolines the kernel takes
  // down one at a time under its own lock (ftrace's), so for them this
  // spares less, but still the worst of it.
  std::vector<Status> results(attachments_.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < attachments_.size(); ++i) {
    tasks.emplace_back([this, &results, i] { results[i] = attachments_[i].release(); });
  }
  for (Fd& link : links_) {
    tasks.emplace_back([&link] { link.reset(); });
  }
  runTogether(tasks);
  links_.clear();
  for (Status& st : results) {
    if (!st.ok()) return std::move(st);
  }
  return {};
}

Status IdentityProbe::close() {
  Status first = detach();
  for (ProgramHandle& p : programs_) {
    if (!p.isLive()) continue;
    if (Status st = p.Close(); !st.ok() && first.ok()) first = st;
  }
  if (Status st = maps.Close(); !st.ok() && first.ok()) first = st;
  obj_.reset();
  return first;
}

}  // namespace fam
