#include "capabilities.h"

#include <unistd.h>

#include <cap-ng.h>
#include <linux/capability.h>

#include <cerrno>
#include <string>

namespace fam {

Status dropCapabilities(KeepReadSearch readSearch) {
  // Capabilities are each thread's own: this thread's, whichever it is.
  capng_setpid(static_cast<int>(::gettid()));
  if (capng_get_caps_process() != 0) {
    return Error::fromErrno(errno).wrap("reading the process's capabilities");
  }
  const bool kept[] = {capng_have_capability(CAPNG_PERMITTED, CAP_PERFMON) != 0,
                       capng_have_capability(CAPNG_PERMITTED, CAP_BPF) != 0,
                       readSearch == KeepReadSearch::kYes &&
                           capng_have_capability(CAPNG_PERMITTED, CAP_DAC_READ_SEARCH) != 0};
  const bool bounding = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP) != 0;

  capng_clear(CAPNG_SELECT_ALL);
  const auto sets =
      static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED | CAPNG_BOUNDING_SET);
  if (kept[0]) capng_update(CAPNG_ADD, sets, CAP_PERFMON);
  if (kept[1]) capng_update(CAPNG_ADD, sets, CAP_BPF);
  if (kept[2]) capng_update(CAPNG_ADD, sets, CAP_DAC_READ_SEARCH);
  // The bounding set goes first, while CAP_SETPCAP is still effective.
  const auto select = static_cast<capng_select_t>(
      bounding ? CAPNG_SELECT_ALL : CAPNG_SELECT_CAPS | CAPNG_SELECT_AMBIENT);
  if (const int rc = capng_apply(select); rc != 0) {
    const int err = errno;
    return Error("dropping capabilities: capng_apply returned " + std::to_string(rc) +
                     (err != 0 ? ": " + Error::errnoText(err) : std::string()),
                 err);
  }
  return {};
}

}  // namespace fam
