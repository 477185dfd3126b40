// The capabilities the running monitor keeps once start-up is done.
#pragma once

#include "error.h"

namespace fam {

// Drops every capability but CAP_PERFMON and CAP_BPF, which opening a ring
// for a CPU that comes online later needs: from the effective and permitted
// sets, and from the bounding set where CAP_SETPCAP allows it. The
// inheritable and ambient sets are emptied, since the monitor runs nothing.
// Of the two kept, only those held now stay. Applies to the calling thread
// and to the threads it starts afterwards; a thread started before calls it
// for itself.
Status dropCapabilities();

}  // namespace fam
