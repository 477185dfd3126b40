// Tasks run at the same time, for kernel calls that each wait rather than
// work: detaching a program waits out a grace period, and waits that
// overlap cost about one between them.
#pragma once

#include <functional>
#include <span>

namespace fam {

// Runs every task, each on a thread of its own but the last, which runs on
// the calling thread, and returns once all have returned. A task whose
// thread the system refuses runs on the calling thread instead, in its turn.
// The threads inherit the caller's signal mask.
void runTogether(std::span<const std::function<void()>> tasks);

}  // namespace fam
