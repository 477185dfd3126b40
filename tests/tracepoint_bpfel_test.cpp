#include "tracepoint_bpfel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_util.h"

namespace fam {
namespace {

using test::countBpfDescriptors;
using test::isRoot;
using test::runInChild;

// What the embedded ELF object holds, read with libelf.
struct ElfContents {
  std::map<std::string, std::string> sections;  // name -> bytes (non-debug)
  std::vector<std::string> globalObjects;       // "section:symbol"
};

ElfContents readEmbeddedElf() {
  ElfContents out;
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(const_cast<char*>(reinterpret_cast<const char*>(_TracepointBytes.data())),
                        _TracepointBytes.size());
  if (elf == nullptr) return out;
  std::size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);
  std::map<std::size_t, std::string> names;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    const std::string name = elf_strptr(elf, shstrndx, sh.sh_name);
    names[elf_ndxscn(scn)] = name;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (sh.sh_type == SHT_SYMTAB) {
      for (std::size_t i = 0; data != nullptr && i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        gelf_getsym(data, static_cast<int>(i), &sym);
        if (GELF_ST_BIND(sym.st_info) == STB_GLOBAL && GELF_ST_TYPE(sym.st_info) == STT_OBJECT) {
          out.globalObjects.push_back(std::to_string(sym.st_shndx) + ":" +
                                      elf_strptr(elf, sh.sh_link, sym.st_name));
        }
      }
    } else if (data != nullptr && data->d_buf != nullptr && !name.starts_with(".debug")) {
      out.sections[name] = std::string(static_cast<const char*>(data->d_buf), data->d_size);
    } else {
      out.sections[name] = "";
    }
  }
  for (auto& g : out.globalObjects) {
    const auto colon = g.find(':');
    g = names[std::stoul(g.substr(0, colon))] + g.substr(colon);
  }
  elf_end(elf);
  return out;
}

TEST(TracepointObjectTest, HoldsExactlyTheProbesParts) {
  const ElfContents elf = readEmbeddedElf();
  ASSERT_FALSE(elf.sections.empty()) << "embedded object is not ELF";
  EXPECT_EQ(elf.sections.at("license"), std::string("Dual BSD/GPL\0", 13));
  EXPECT_EQ(elf.sections.at(".rodata"),
            std::string("file accessed: %s\0BPF DEBUG: pid=%d uid=%d euid=%d loginuid=%d\0", 63));
  EXPECT_TRUE(elf.sections.contains("tracepoint/syscalls/sys_enter_openat"));
  EXPECT_TRUE(elf.sections.contains(".BTF"));
  EXPECT_TRUE(elf.sections.contains(".BTF.ext"));
  for (const char* absent : {".data", ".bss", "version", ".kconfig"}) {
    EXPECT_FALSE(elf.sections.contains(absent)) << absent;
  }
  // The only global objects are the map definitions and the licence: no
  // global variables.
  std::vector<std::string> want = {
      ".maps:target_hashes_map", ".maps:ignore_uids_map", ".maps:events",
      ".maps:reader_state",      ".maps:reader_bell",     "license:LICENSE"};
  auto got = elf.globalObjects;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(TracepointObjectTest, ParsesIntoOneProgramAndSixMaps) {
  auto spec = loadTracepoint();
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  bpf_object* obj = spec->get();
  std::vector<std::string> programs;
  bpf_program* prog;
  bpf_object__for_each_program(prog, obj) programs.emplace_back(bpf_program__name(prog));
  ASSERT_EQ(programs, std::vector<std::string>{"trace_openat"});
  prog = bpf_object__find_program_by_name(obj, "trace_openat");
  EXPECT_EQ(bpf_program__type(prog), BPF_PROG_TYPE_TRACEPOINT);
  EXPECT_STREQ(bpf_program__section_name(prog), "tracepoint/syscalls/sys_enter_openat");

  struct {
    const char* name;
    bpf_map_type type;
    std::uint32_t key, value, entries, flags;
  } maps[] = {
      {"target_hashes_map", BPF_MAP_TYPE_HASH, 4, 4, 32, 0},
      {"ignore_uids_map", BPF_MAP_TYPE_HASH, 4, 4, 16, 0},
      {"events", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, 0, 0},
      {"reader_state", BPF_MAP_TYPE_ARRAY, 4, 4, 1, BPF_F_MMAPABLE},
      {"reader_bell", BPF_MAP_TYPE_RINGBUF, 0, 0, 4096, 0},
  };
  for (const auto& m : maps) {
    bpf_map* map = bpf_object__find_map_by_name(obj, m.name);
    ASSERT_NE(map, nullptr) << m.name;
    EXPECT_EQ(bpf_map__type(map), m.type) << m.name;
    EXPECT_EQ(bpf_map__key_size(map), m.key) << m.name;
    EXPECT_EQ(bpf_map__value_size(map), m.value) << m.name;
    EXPECT_EQ(bpf_map__max_entries(map), m.entries) << m.name;
    EXPECT_EQ(bpf_map__map_flags(map), m.flags) << m.name;
  }
  std::size_t size = 0;
  ASSERT_NE(bpf_object__find_map_by_name(obj, ".rodata"), nullptr);
  bpf_map__initial_value(bpf_object__find_map_by_name(obj, ".rodata"), &size);
  EXPECT_EQ(size, 63u);
}

bpf_map_info mapInfo(int fd) {
  bpf_map_info info{};
  std::uint32_t len = sizeof info;
  bpf_obj_get_info_by_fd(fd, &info, &len);
  return info;
}

std::string fdinfoField(int fd, const std::string& field) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

class LoadedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "loading eBPF objects needs root";
    before_ = countBpfDescriptors();
    const Status st = loadTracepointObjects(objs_, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  void TearDown() override {
    if (isRoot()) {
      EXPECT_TRUE(objs_.Close().ok());
    }
  }
  int before_ = 0;
  tracepointObjects objs_;
};

TEST_F(LoadedObjectsTest, KernelListsTheObjectsAsCreated) {
  ASSERT_TRUE(objs_.TraceOpenat.isLive());
  ASSERT_TRUE(objs_.Events.isLive() && objs_.IgnoreUidsMap.isLive() &&
              objs_.TargetHashesMap.isLive() && objs_.ReaderState.isLive() &&
              objs_.ReaderBell.isLive());
  // Six descriptors: the program and five maps; .rodata has none.
  EXPECT_EQ(countBpfDescriptors() - before_, 6);

  const int cpus = libbpf_num_possible_cpus();
  struct {
    const MapHandle& handle;
    const char* name;
    std::uint32_t type, key, value, entries;
  } want[] = {
      {objs_.Events, "events", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, std::uint32_t(cpus)},
      {objs_.IgnoreUidsMap, "ignore_uids_map", BPF_MAP_TYPE_HASH, 4, 4, 16},
      {objs_.TargetHashesMap, "target_hashes_m", BPF_MAP_TYPE_HASH, 4, 4, 32},
      {objs_.ReaderState, "reader_state", BPF_MAP_TYPE_ARRAY, 4, 4, 1},
      {objs_.ReaderBell, "reader_bell", BPF_MAP_TYPE_RINGBUF, 0, 0,
       std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)))},
  };
  for (const auto& w : want) {
    const bpf_map_info info = mapInfo(w.handle.fd());
    EXPECT_STREQ(info.name, w.name);
    EXPECT_EQ(info.type, w.type) << w.name;
    EXPECT_EQ(info.key_size, w.key) << w.name;
    EXPECT_EQ(info.value_size, w.value) << w.name;
    EXPECT_EQ(info.max_entries, w.entries) << w.name;
    EXPECT_EQ(w.handle.info().maxEntries, w.entries) << w.name;
    EXPECT_EQ(w.handle.info().keySize, w.key) << w.name;
  }

  bpf_prog_info prog{};
  std::uint32_t ids[8] = {};
  prog.nr_map_ids = 8;
  prog.map_ids = reinterpret_cast<std::uint64_t>(ids);
  std::uint32_t len = sizeof prog;
  ASSERT_EQ(bpf_obj_get_info_by_fd(objs_.TraceOpenat.fd(), &prog, &len), 0);
  EXPECT_STREQ(prog.name, "trace_openat");
  EXPECT_EQ(prog.type, BPF_PROG_TYPE_TRACEPOINT);
  ASSERT_EQ(prog.nr_map_ids, 6u);

  // Map ids are handed out in creation order: .rodata, then the maps in the
  // order the program first uses them.
  std::map<std::string, std::uint32_t> idOf;
  for (std::uint32_t i = 0; i < prog.nr_map_ids; ++i) {
    const int fd = bpf_map_get_fd_by_id(ids[i]);
    ASSERT_GE(fd, 0);
    const bpf_map_info info = mapInfo(fd);
    idOf[info.name] = info.id;
    if (std::string(info.name) == ".rodata") {
      EXPECT_EQ(info.type, BPF_MAP_TYPE_ARRAY);
      EXPECT_EQ(info.key_size, 4u);
      EXPECT_EQ(info.value_size, 63u);
      EXPECT_EQ(info.max_entries, 1u);
      EXPECT_TRUE(info.map_flags & BPF_F_RDONLY_PROG);
      EXPECT_EQ(fdinfoField(fd, "frozen"), "1");
      EXPECT_NE(info.btf_value_type_id, 0u) << "the section's type describes the value";
      char value[63] = {};
      const std::uint32_t key = 0;
      ASSERT_EQ(bpf_map_lookup_elem(fd, &key, value), 0);
      EXPECT_EQ(std::string(value, 17), "file accessed: %s");
    }
    close(fd);
  }
  ASSERT_EQ(idOf.size(), 6u);
  EXPECT_LT(idOf[".rodata"], idOf["target_hashes_m"]);
  EXPECT_LT(idOf["target_hashes_m"], idOf["ignore_uids_map"]);
  EXPECT_LT(idOf["ignore_uids_map"], idOf["events"]);
  EXPECT_LT(idOf["events"], idOf["reader_state"]);
  EXPECT_LT(idOf["reader_state"], idOf["reader_bell"]);
}

TEST_F(LoadedObjectsTest, CloseReleasesEverythingOnce) {
  ASSERT_TRUE(objs_.Close().ok());
  EXPECT_EQ(countBpfDescriptors(), before_);
  EXPECT_TRUE(objs_.TraceOpenat.isReleased());
  EXPECT_TRUE(objs_.TargetHashesMap.isReleased());
  // A second close succeeds and closes nothing.
  const int fd = dup(0);
  EXPECT_TRUE(objs_.Close().ok());
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open: nobody closed a reused number
  close(fd);
}

TEST_F(LoadedObjectsTest, FailingReleaseStopsTheList) {
  // Close the program's descriptor behind the handle's back so that its
  // release fails for real.
  ASSERT_EQ(close(objs_.TraceOpenat.fd()), 0);
  const Status st = objs_.Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().errnum(), EBADF);
  EXPECT_EQ(st.error().text(), "bad file descriptor");
  EXPECT_TRUE(objs_.TraceOpenat.isReleased());
  EXPECT_TRUE(objs_.Events.isLive());
  EXPECT_TRUE(objs_.TargetHashesMap.isLive());
  EXPECT_EQ(countBpfDescriptors() - before_, 5);
  // The rest can still be released afterwards.
  EXPECT_TRUE(objs_.maps.Close().ok());
  EXPECT_EQ(countBpfDescriptors(), before_);
}

TEST(TracepointCloseTest, NeverLoadedSetClosesNothing) {
  tracepointObjects objs;
  const int fd = dup(0);
  EXPECT_TRUE(objs.Close().ok());
  EXPECT_TRUE(objs.TraceOpenat.isNull());
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);
  close(fd);
}

// Each failure runs in a child, which reports the error text and how many
// eBPF descriptors it still held afterwards.
std::string failedLoad(const std::function<bool()>& prepare, const LoadOptions* opts = nullptr) {
  return runInChild([&]() -> std::string {
    if (!prepare()) return "prepare failed";
    const int before = countBpfDescriptors();
    tracepointObjects objs;
    const Status st = loadTracepointObjects(objs, opts);
    if (st.ok()) return "loaded";
    const bool empty = objs.TraceOpenat.isNull() && objs.Events.isNull() &&
                       objs.IgnoreUidsMap.isNull() && objs.TargetHashesMap.isNull();
    return st.error().text() + "|open=" + std::to_string(countBpfDescriptors() - before) +
           (empty ? "|empty" : "|not empty");
  });
}

TEST(TracepointLoadFailureTest, WithoutPrivileges) {
  if (!isRoot()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const std::string out = failedLoad(test::becomeNobody);
  EXPECT_TRUE(
      out.starts_with("field TraceOpenat: program trace_openat: map .rodata: map create: "
                      "operation not permitted"))
      << out;
  EXPECT_TRUE(out.ends_with("|open=0|empty")) << out;
}

TEST(TracepointLoadFailureTest, WithoutKernelTypeInformation) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  utsname u{};
  uname(&u);
  const std::string out = failedLoad([] {
    // An empty /sys/kernel/btf, in a mount namespace of the child only.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/sys/kernel/btf", "tmpfs", 0, nullptr) == 0;
  });
  EXPECT_EQ(out, std::string("field TraceOpenat: program trace_openat: apply CO-RE relocations: "
                             "load kernel spec: no BTF found for kernel version ") +
                     u.release + ": not supported|open=0|empty");
}

TEST(TracepointLoadFailureTest, KernelWithoutTheLoginUidField) {
  if (!isRoot()) GTEST_SKIP() << "loading eBPF objects needs root";
  // The running kernel's types with task_struct's loginuid renamed.
  std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
  std::string btf((std::istreambuf_iterator<char>(in)), {});
  const std::string from("\0loginuid\0", 10), to("\0loginuix\0", 10);
  const auto at = btf.find(from);
  ASSERT_NE(at, std::string::npos);
  btf.replace(at, from.size(), to);
  char path[] = "/tmp/fam-btf-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, btf.data(), btf.size()), static_cast<ssize_t>(btf.size()));
  close(fd);
  LoadOptions opts;
  opts.btfCustomPath = path;
  const std::string out = failedLoad([] { return true; }, &opts);
  unlink(path);
  EXPECT_TRUE(out.starts_with(
      "field TraceOpenat: program trace_openat: load program: bad CO-RE relocation: "))
      << out;
  EXPECT_NE(out.find("loginuid"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("|open=0|empty")) << out;
}

TEST(VerifierLogTailTest, ShowsTheLastMeaningfulLines) {
  struct {
    const char* name;
    std::string log;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"only the summary", "processed 5 insns (limit 1000000)\n", ""},
      {"one line", "R1 type=ctx expected=fp\n", ": R1 type=ctx expected=fp"},
      {"summary dropped and counted", "0: (b7) r0 = 0\nunreachable insn 1\nprocessed 1 insns\n",
       ": unreachable insn 1 (2 line(s) omitted)"},
      {"register dump gets its line before",
       "0: (85) call 6\ninvalid access to map value\nR1 min value is negative\n",
       ": invalid access to map value: R1 min value is negative (1 line(s) omitted)"},
      {"tab-indented context", "a\nb\n\tcontext\n", ": b: context (1 line(s) omitted)"},
      {"bpf_context access", "x\ny\ninvalid bpf_context access off=72\n",
       ": y: invalid bpf_context access off=72 (1 line(s) omitted)"},
      {"cut at the first zero byte", std::string("last line  \n\0garbage\n", 21), ": last line"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::verifierLogTail(c.log), c.want) << c.name;
}

}  // namespace
}  // namespace fam
