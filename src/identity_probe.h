// The identity probe's object set: its own compiled object, carried inside
// the executable, loaded beside the text probe only where the configuration
// asks for it, with its programs attached to their tracepoints.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "attachment.h"
#include "error.h"
#include "tracepoint_bpfel.h"

namespace fam {

// The forms the probe is built in, in the order the monitor tries them: the
// first the running kernel accepts is the one that runs. They report the
// same opens; they differ in how an open's file is read.
enum class IdentityForm {
  kTypedReads,   // plain loads through a typed pointer (bpf_rdonly_cast)
  kHelperReads,  // a helper call for each field, for kernels without it
};

// The form as the start-up line and the checker name it: "typed reads".
std::string_view identityFormName(IdentityForm form);

struct identityMaps {
  MapHandle Files;       // identity_files
  MapHandle Prefixes;    // identity_prefixes
  MapHandle Names;       // identity_names
  MapHandle IgnoreUids;  // identity_ignore_uids
  MapHandle Events;      // identity_events

  Status Close();
};

class IdentityProbe {
 public:
  // Loads the first form of the object that the kernel accepts, of forms
  // (all of them, in IdentityForm's order, by default); nothing runs yet. A
  // kernel that takes none gives an error whose text is the monitor's whole
  // fatal line: what is missing and the remedy. On failure nothing made on
  // the way stays open.
  static Result<std::unique_ptr<IdentityProbe>> load(std::span<const IdentityForm> forms = kForms);
  static constexpr IdentityForm kForms[] = {IdentityForm::kTypedReads, IdentityForm::kHelperReads};

  // The form that loaded, and why each form tried before it did not.
  struct Refusal {
    IdentityForm form;
    Error error;
  };
  IdentityForm form() const { return form_; }
  // The loaded programs, in kIdentityPrograms' order.
  const std::vector<ProgramHandle>& programs() const { return programs_; }
  const std::vector<Refusal>& refusals() const { return refusals_; }

  // Attaches every program, in kIdentityPrograms' order; errors as load's.
  Status attach();

  IdentityProbe() = default;
  IdentityProbe(const IdentityProbe&) = delete;
  IdentityProbe& operator=(const IdentityProbe&) = delete;

  identityMaps maps;

  // Detaches every program, then closes the maps.
  Status close();

 private:
  BpfObjectPtr obj_;
  IdentityForm form_ = IdentityForm::kTypedReads;
  std::vector<Refusal> refusals_;
  std::vector<ProgramHandle> programs_;
  std::vector<TracepointAttachment> attachments_;
};

// Each program with the tracepoint it runs at, in attach order.
struct IdentityProgram {
  std::string_view name;
  std::string_view category;
  std::string_view tracepoint;
};
inline constexpr IdentityProgram kIdentityPrograms[] = {
    {"identity_openat", "syscalls", "sys_exit_openat"},
    {"identity_open", "syscalls", "sys_exit_open"},
    {"identity_creat", "syscalls", "sys_exit_creat"},
    {"identity_openat2", "syscalls", "sys_exit_openat2"},
    {"identity_open_by_handle_at", "syscalls", "sys_exit_open_by_handle_at"},
    {"identity_io_uring", "io_uring", "io_uring_complete"},
};

}  // namespace fam
