// The identity probe's two forms side by side on this kernel: what a load
// of each costs at start-up, what telling why the typed form was refused
// costs (a parse of the kernel's BTF, paid only where it is refused), and
// what each costs an unwatched open: the open and close as the opener sees
// them, and the openat-exit program's own run time as the kernel counts it.
// Needs root.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fd.h"
#include "host.h"
#include "identity_probe.h"
#include "identity_watch.h"
#include "tracepoint_bpfel.h"

namespace {

using fam::IdentityForm;
using fam::IdentityProbe;

// A watched file and an unwatched one beside it, for the process's life.
struct Files {
  Files() {
    char tmpl[] = "/tmp/fam-bench-forms-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    watched = dir + "/watched";
    unwatched = dir + "/unwatched";
    for (const std::string& p : {watched, unwatched}) {
      (void)fam::Fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  }
  ~Files() {
    unlink(watched.c_str());
    unlink(unwatched.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, watched, unwatched;
};
const Files& files() {
  static const Files f;
  return f;
}

IdentityForm formOf(const benchmark::State& state) {
  return static_cast<IdentityForm>(state.range(0));
}

void BM_Load(benchmark::State& state) {
  const IdentityForm form = formOf(state);
  state.SetLabel(std::string(fam::identityFormName(form)));
  for (auto _ : state) {
    auto probe = IdentityProbe::load(std::span(&form, 1));
    if (!probe.ok()) {
      state.SkipWithError(probe.error().text().c_str());
      return;
    }
    (void)(*probe)->close();
  }
}
BENCHMARK(BM_Load)
    ->Arg(static_cast<int>(IdentityForm::kTypedReads))
    ->Arg(static_cast<int>(IdentityForm::kHelperReads))
    ->Unit(benchmark::kMillisecond);

void BM_RefusalExplained(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fam::kernelHasFunction(fam::kTypedReadsFunction));
  }
}
BENCHMARK(BM_RefusalExplained)->Unit(benchmark::kMillisecond);

// -1: no identity probe at all.
void BM_UnwatchedOpen(benchmark::State& state) {
  std::unique_ptr<IdentityProbe> probe;
  std::unique_ptr<fam::IdentityWatch> watch;
  if (state.range(0) >= 0) {
    const IdentityForm form = formOf(state);
    state.SetLabel(std::string(fam::identityFormName(form)));
    auto loaded = IdentityProbe::load(std::span(&form, 1));
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().text().c_str());
      return;
    }
    probe = std::move(loaded).value();
    auto w = fam::IdentityWatch::start({files().watched}, probe->maps);
    if (!w.ok() || !probe->attach().ok()) {
      state.SkipWithError("watching or attaching failed");
      return;
    }
    watch = std::move(w).value();
  } else {
    state.SetLabel("no identity probe");
  }
  // The kernel counts run time only while this descriptor is open.
  const fam::Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  bpf_prog_info before{};
  bpf_prog_info after{};
  __u32 len = sizeof before;
  const int prog = probe ? probe->programs()[0].fd() : -1;
  if (prog >= 0) bpf_obj_get_info_by_fd(prog, &before, &len);
  const char* path = files().unwatched.c_str();
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  if (prog >= 0) {
    len = sizeof after;
    bpf_obj_get_info_by_fd(prog, &after, &len);
    const auto runs = static_cast<double>(after.run_cnt - before.run_cnt);
    if (runs > 0) {
      state.counters["exit_prog_ns"] =
          static_cast<double>(after.run_time_ns - before.run_time_ns) / runs;
    }
  }
  if (watch) watch->stop();
  if (probe) (void)probe->close();
}
BENCHMARK(BM_UnwatchedOpen)
    ->Arg(-1)
    ->Arg(static_cast<int>(IdentityForm::kTypedReads))
    ->Arg(static_cast<int>(IdentityForm::kHelperReads));

}  // namespace

BENCHMARK_MAIN();
