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
//
// With readSearch, CAP_DAC_READ_SEARCH stays too, where held: the threads
// that read config.yaml again at a reload and resolve the watched paths
// need it under the service, whose account may not read the 0600
// configuration nor search the directories of other accounts' files. It
// reads and searches only; nothing can be written with it.
enum class KeepReadSearch : bool { kNo, kYes };
Status dropCapabilities(KeepReadSearch readSearch = KeepReadSearch::kNo);

}  // namespace fam
