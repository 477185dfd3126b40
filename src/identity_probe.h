// The identity probe's object set: its own compiled object, carried inside
// the executable, loaded beside the text probe only where the configuration
// asks for it, with its programs attached where the kernel opens files or at
// the open system calls' exits.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachment.h"
#include "error.h"
#include "identity.h"
#include "tracepoint_bpfel.h"

namespace fam {

// The forms the probe is built in, in the order the monitor tries them: the
// first the running kernel accepts is the one that runs. The file layer sees
// every open the kernel makes and every refused one; the system call exits'
// forms, for kernels that refuse BPF trampolines, see the open calls' and
// io_uring's completions, and differ in how an open's file is read.
enum class IdentityForm {
  kFileLayer,    // security_file_open and may_open, through BPF trampolines
  kTypedReads,   // system call exits; plain loads through a typed pointer
  kHelperReads,  // system call exits; a helper call for each field
};

// The form as the start-up line and the checker name it: "file layer".
std::string_view identityFormName(IdentityForm form);

// How a program is attached: to a tracepoint, or to a kernel function's
// return through a BPF trampoline.
enum class HookKind { kTracepoint, kFunctionExit };

// Each program with where it runs, in attach order. An optional program
// that the kernel refuses leaves the form running without it.
struct IdentityProgram {
  std::string_view name;
  HookKind kind;
  std::string_view category;  // tracepoints only
  std::string_view hook;      // the tracepoint or the kernel function
  bool optional = false;
  // A kernel function whose presence leaves this program out: the one
  // that sees the same changes where the kernel has it.
  std::string_view unless = {};
};

// The programs of a form, in attach order.
std::span<const IdentityProgram> identityPrograms(IdentityForm form);

struct identityMaps {
  MapHandle Files;          // identity_files
  MapHandle Dirs;           // identity_dirs
  MapHandle Prefixes;       // identity_prefixes
  MapHandle Names;          // identity_names
  MapHandle IgnoreUids;     // identity_ignore_uids
  MapHandle Trees;          // identity_trees
  MapHandle TreeDevs;       // identity_tree_devs
  MapHandle TreeBits;       // identity_tree_bits
  MapHandle QuickBits;      // identity_quick_bits
  MapHandle TreeLinks;      // identity_tree_links
  MapHandle TooDeep;        // identity_too_deep
  MapHandle Events;         // identity_events
  MapHandle State;          // identity_state
  MapHandle Bell;           // identity_bell
  MapHandle Folds;          // identity_folds
  MapHandle FoldProcs;      // identity_fold_procs
  MapHandle Lost;           // identity_lost
  MapHandle LostWhat;       // identity_lost_what
  MapHandle LostUnknown;    // identity_lost_unknown
  MapHandle TextHashes;     // identity_text_hashes
  MapHandle FoldOn;         // identity_fold_on
  MapHandle Policy;         // identity_policy
  MapHandle ExceptExes;     // identity_except_exes
  MapHandle ExceptCgroups;  // identity_except_cgroups
  MapHandle ExceptUids;     // identity_except_uids
  MapHandle HashIndex;      // identity_hash_index
  MapHandle TextLens;       // identity_text_lens

  Status Close();
};

class IdentityProbe {
 public:
  // Loads the first form of the object that the kernel accepts, of forms
  // (all of them, in IdentityForm's order, by default); nothing runs yet. A
  // kernel that takes none gives an error whose text is the monitor's whole
  // fatal line: what is missing and the remedy. On failure nothing made on
  // the way stays open.
  // checks are what a watched open checks beyond its file's key
  // (FAM_CHECK_*, all by default); fold, whether repeats of an open are
  // counted in the kernel rather than sent.
  static Result<std::unique_ptr<IdentityProbe>> load(std::span<const IdentityForm> forms = kForms,
                                                     std::uint32_t checks = kAllChecks,
                                                     bool fold = true);
  static constexpr std::uint32_t kAllChecks = FAM_CHECK_GENERATION | FAM_CHECK_NAMES;
  static constexpr IdentityForm kForms[] = {IdentityForm::kFileLayer, IdentityForm::kTypedReads,
                                            IdentityForm::kHelperReads};

  // The form that loaded, and why each form tried before it did not.
  struct Refusal {
    IdentityForm form;
    Error error;
  };
  IdentityForm form() const { return form_; }
  // The loaded programs, in identityPrograms(form())'s order; an optional
  // program the kernel refused has no handle.
  const std::vector<ProgramHandle>& programs() const { return programs_; }
  const std::vector<Refusal>& refusals() const { return refusals_; }
  // The optional programs the kernel refused, by name, with why.
  const std::vector<std::pair<std::string_view, Error>>& refusedPrograms() const {
    return refusedPrograms_;
  }

  // What the start-up line says after "Identity probe: ": the form, the
  // functions it is attached to, and why each form before it was refused.
  std::string describe() const;

  // The opens on a watched tree's file system so deep below its root that
  // the probe could not tell whether a tree holds them, since the load.
  std::uint64_t tooDeep() const;

  // Attaches every program, in identityPrograms(form())'s order; errors as
  // load's. Programs that run through trampolines are attached by load
  // already, since that is where the kernel tells whether it takes them;
  // here the tracepoints' are.
  Status attach();

  IdentityProbe() = default;
  IdentityProbe(const IdentityProbe&) = delete;
  IdentityProbe& operator=(const IdentityProbe&) = delete;

  identityMaps maps;

  // Turns the folding of repeats on or off while the programs run.
  Status setFold(bool fold);

  // Detaches every program, all at the same time (runTogether()); the
  // first failure, and a second call does nothing.
  Status detach();

  // Detaches every program, then closes the maps.
  Status close();

 private:
  Status tryForm(IdentityForm form, std::string& log);

  BpfObjectPtr obj_;
  std::uint32_t checks_ = kAllChecks;
  bool fold_ = true;
  IdentityForm form_ = IdentityForm::kTypedReads;
  std::vector<Refusal> refusals_;
  std::vector<std::pair<std::string_view, Error>> refusedPrograms_;
  std::vector<ProgramHandle> programs_;
  std::vector<TracepointAttachment> attachments_;
  std::vector<Fd> links_;  // the trampolines' links
};

}  // namespace fam
