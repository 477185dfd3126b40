#include "attachment.h"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host.h"
#include "quote.h"
#include "read_file.h"

namespace fam {
namespace {

Result<std::uint64_t> parseDecimal(std::string_view text) {
  const std::string_view space = " \t\n\r\v\f";
  std::string_view digits = text;
  digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(space)));
  digits.remove_suffix(digits.size() - (digits.find_last_not_of(space) + 1));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error("parsing " + quote(text) + ": value out of range", ERANGE);
  }
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("parsing " + quote(text) + ": invalid syntax", EINVAL);
  }
  return value;
}

// The id file holds the tracepoint's number followed by a line break.
Result<std::uint64_t> readTraceEventId(const std::string& dir, std::string_view category,
                                       std::string_view name) {
  std::string path = dir;
  path.append("/events/").append(category).append("/").append(name).append("/id");
  auto data = readFile(path);
  if (!data.ok()) return std::move(data).error().wrap("reading file " + quote(path));
  auto id = parseDecimal(*data);
  if (!id.ok()) return std::move(id).error().wrap("parsing file " + quote(path));
  return *id;
}

bool probePerfLinks() {
  // r0 = 0; exit: the smallest program the verifier accepts.
  const bpf_insn insns[] = {
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 0},
      {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
  };
  const Fd prog(bpf_prog_load(BPF_PROG_TYPE_TRACEPOINT, nullptr, "GPL", insns,
                              sizeof insns / sizeof insns[0], nullptr));
  if (!prog) return false;
  // With no perf event behind target fd -1, a kernel that knows perf links
  // goes looking for the event and answers EBADF; one that does not rejects
  // the attach type with EINVAL first.
  const int link = bpf_link_create(prog.get(), -1, BPF_PERF_EVENT, nullptr);
  if (link >= 0) {
    ::close(link);
    return true;
  }
  return link == -EBADF;
}

}  // namespace

bool kernelHasPerfLinks() {
  static const bool has = probePerfLinks();
  return has;
}

Result<TracepointAttachment> TracepointAttachment::attach(std::string_view category,
                                                          std::string_view name,
                                                          const ProgramHandle& program) {
  return attach(category, name, program, AttachMethod::probe);
}

Result<TracepointAttachment> TracepointAttachment::attach(std::string_view category,
                                                          std::string_view name,
                                                          const ProgramHandle& program,
                                                          AttachMethod method) {
  // The directory the checker reports too, found once per process.
  auto dir = tracingDirectory();
  if (!dir.ok()) return std::move(dir).error();

  auto id = readTraceEventId(*dir, category, name);
  if (!id.ok()) {
    // A tracepoint that does not exist keeps the bare read error, so that
    // callers can tell it by ENOENT.
    if (id.error().errnum() == ENOENT) return std::move(id).error();
    return std::move(id).error().wrap("reading trace event ID of " + std::string(category) + "/" +
                                      std::string(name));
  }

  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = *id;
  attr.sample_period = 1;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.wakeup_events = 1;
  // Every process, on CPU 0: a tracepoint program runs on whichever CPU the
  // tracepoint fires; the event only anchors it.
  Fd perfEvent(
      static_cast<int>(::syscall(__NR_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC)));
  if (!perfEvent) return Error::fromErrno(errno).wrap("opening tracepoint perf event");

  // Every failure below leaves perfEvent to its destructor, which closes it
  // before the error reaches the caller.
  const bool useLink =
      method == AttachMethod::link || (method == AttachMethod::probe && kernelHasPerfLinks());
  if (useLink) {
    // No options: the cookie is 0.
    const int link = bpf_link_create(program.fd(), perfEvent.get(), BPF_PERF_EVENT, nullptr);
    if (link < 0) return Error::fromErrno(-link).flatten("cannot create bpf perf link");
    return TracepointAttachment(std::move(perfEvent), Fd(link));
  }

  if (::ioctl(perfEvent.get(), PERF_EVENT_IOC_SET_BPF, program.fd()) != 0) {
    return Error::fromErrno(errno).wrap("setting perf event bpf program");
  }
  if (::ioctl(perfEvent.get(), PERF_EVENT_IOC_ENABLE, 0) != 0) {
    return Error::fromErrno(errno).flatten("enable perf event");
  }
  return TracepointAttachment(std::move(perfEvent), Fd());
}

Status TracepointAttachment::release() {
  // The link holds its own reference to the perf event, so it goes first.
  Status linkClosed = link_.close();
  Status eventClosed = perfEvent_.close();
  if (!linkClosed.ok()) return std::move(linkClosed).error().wrap("closing bpf perf link");
  if (!eventClosed.ok()) return std::move(eventClosed).error().wrap("closing perf event");
  return {};
}

}  // namespace fam
