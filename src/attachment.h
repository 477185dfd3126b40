// The attachment of a tracepoint program to its kernel tracepoint: a perf
// event on the tracepoint, with the program bound to it through an eBPF link
// or, on kernels without links for perf events, through the perf ioctls.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"
#include "tracepoint_bpfel.h"

namespace fam {

// How the program is bound to the perf event. The monitor always lets the
// kernel's answer decide; tests force each way to try both for real.
enum class AttachMethod {
  probe,  // a link where the kernel offers links for perf events, else ioctl
  link,   // BPF_LINK_CREATE with BPF_PERF_EVENT
  ioctl,  // PERF_EVENT_IOC_SET_BPF, then PERF_EVENT_IOC_ENABLE
};

class TracepointAttachment {
 public:
  // Attaches program to the tracepoint <category>/<name>. On failure nothing
  // opened on the way stays open. A tracepoint that does not exist gives the
  // read error of its id file unchanged, with ENOENT.
  static Result<TracepointAttachment> attach(std::string_view category, std::string_view name,
                                             const ProgramHandle& program);
  static Result<TracepointAttachment> attach(std::string_view category, std::string_view name,
                                             const ProgramHandle& program, AttachMethod method);

  TracepointAttachment(TracepointAttachment&&) noexcept = default;
  TracepointAttachment& operator=(TracepointAttachment&&) noexcept = default;
  TracepointAttachment(const TracepointAttachment&) = delete;
  TracepointAttachment& operator=(const TracepointAttachment&) = delete;
  ~TracepointAttachment() = default;

  // Detaches the program: closes the link, if there is one, then the perf
  // event. Both are closed even when the first close fails; the result is
  // the first failure. A second call does nothing and succeeds.
  Status release();

  // Whether the program is bound through a link (false: through the ioctls,
  // or released).
  bool linked() const noexcept { return link_.valid(); }
  // The tracepoint's perf event; -1 once released.
  int perfEventFd() const noexcept { return perfEvent_.get(); }

 private:
  TracepointAttachment(Fd perfEvent, Fd link) noexcept
      : perfEvent_(std::move(perfEvent)), link_(std::move(link)) {}

  // Declared first so that the destructor, the safety net, closes the link
  // before the perf event, as release does.
  Fd perfEvent_;
  Fd link_;
};

// Whether the running kernel binds programs to perf events through eBPF
// links (5.15 and later). Found out once per process; false when the answer
// cannot be established.
bool kernelHasPerfLinks();

}  // namespace fam
