// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* trace_openat: reports openat calls of watched paths.
 *
 * Every openat on the machine runs this, so the path up to the hash lookup is
 * kept short: zero the record, copy the path, one trace line, the hash, one
 * lookup. Everything after the lookup runs only for watched hashes.
 */
#include "tracepoint.h"

#include <bpf/bpf_helpers.h>

#include "vmlinux.h"
/* after the kernel types it uses */
#include "doorbell.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_WATCHED_PATH_CAPACITY);
} target_hashes_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_IGNORED_USER_CAPACITY);
} ignore_uids_map SEC(".maps");

/* No capacity: the loader gives it one slot per possible CPU. */
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, 4);
  __uint(value_size, 4);
} events SEC(".maps");

FAM_DOORBELL_MAPS(reader_state, reader_bell);

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* djb2, additive form, over the captured path up to its first zero byte. The
 * fixed bound is what lets the verifier accept the loop.
 *
 * The verifier walks a bounded loop round by round, so the loop's shape sets
 * its cost at load: sixteen bytes a round, read off one pointer, cost it four
 * instructions and one pruned exit a byte, where a byte a round also paid for
 * the index, the address sum and the back edge (some 40% fewer processed
 * instructions in all). The empty asm keeps the round's pointer in one
 * register; clang would otherwise rebuild it from the frame pointer every few
 * bytes.
 */
#define FAM_HASH_STRIDE 16

static __always_inline __u32 simple_hash(const char* filename) {
  __u32 h = 5381;

  for (__u32 i = 0; i != FAM_FILENAME_LEN; i += FAM_HASH_STRIDE) {
    const unsigned char* p = (const unsigned char*)filename + i;

    asm volatile("" : "+r"(p));
#pragma unroll
    for (int j = 0; j < FAM_HASH_STRIDE; j++) {
      if (p[j] == 0) return h;
      h = h * 33 + p[j];
    }
  }
  return h;
}

SEC("tracepoint/syscalls/sys_enter_openat")
int trace_openat(struct sys_enter_args* ctx) {
  struct event e;
  struct task_struct* task;
  struct task_struct* parent;
  __u64 uid_gid;
  __u32 tgid;

  __builtin_memset(&e, 0, sizeof(e));

  if (bpf_probe_read_user_str(e.filename, sizeof(e.filename), (const void*)ctx->args[1]) <= 0)
    return 0;

  bpf_printk("file accessed: %s", e.filename);

  e.filename_hash = simple_hash(e.filename);
  if (!bpf_map_lookup_elem(&target_hashes_map, &e.filename_hash)) return 0;

  uid_gid = bpf_get_current_uid_gid();
  e.uid = (__u32)uid_gid;
  e.euid = (__u32)(uid_gid >> 32);

  task = (struct task_struct*)bpf_get_current_task();
  /* The readable parent laid out first: the verifier then walks the rest
   * with loginuid unknown, and the zero of the other way is pruned against
   * it instead of walked again.
   */
  if (__builtin_expect(bpf_probe_read(&parent, sizeof(parent), &task->real_parent) == 0 && parent,
                       1))
    bpf_probe_read(&e.loginuid, sizeof(e.loginuid), &parent->loginuid);
  else
    e.loginuid = 0;

  tgid = bpf_get_current_pid_tgid() >> 32;
  bpf_printk("BPF DEBUG: pid=%d uid=%d euid=%d loginuid=%d", tgid, e.uid, e.euid, e.loginuid);

  if (bpf_map_lookup_elem(&ignore_uids_map, &e.uid)) return 0;
  if (bpf_map_lookup_elem(&ignore_uids_map, &e.loginuid)) return 0;

  e.pid = tgid;
  bpf_get_current_comm(e.comm, sizeof(e.comm));
  e.flags = (__u32)ctx->args[2];

  bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &e, sizeof(e));
  fam_ring_doorbell(&reader_state, &reader_bell);
  return 0;
}
