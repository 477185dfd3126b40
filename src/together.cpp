#include "together.h"

#include <system_error>
#include <thread>
#include <vector>

namespace fam {

void runTogether(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::vector<std::thread> threads;
  threads.reserve(tasks.size() - 1);
  for (const std::function<void()>& task : tasks.first(tasks.size() - 1)) {
    try {
      threads.emplace_back(task);
    } catch (const std::system_error&) {
      task();
    }
  }
  tasks.back()();
  for (std::thread& t : threads) t.join();
}

}  // namespace fam
