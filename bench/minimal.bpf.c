// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* minimal_openat: the comparison probe of the openat benchmark. It does only
 * what the monitor's probe must do for every openat on the machine: copy the
 * path, write the trace line, hash the path and look the hash up. The
 * difference to the monitor's probe on an unwatched path is then the cost of
 * everything else (zeroing the record, the program's own shape).
 */
#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, 32);
} target_hashes_map SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

struct sys_enter_args {
  __u64 unused;
  __s64 syscall_nr;
  __u64 args[6];
};

SEC("tracepoint/syscalls/sys_enter_openat")
int minimal_openat(struct sys_enter_args* ctx) {
  char filename[256];
  __u32 h = 5381;

  if (bpf_probe_read_user_str(filename, sizeof(filename), (const void*)ctx->args[1]) <= 0) return 0;
  bpf_printk("file accessed: %s", filename);
  for (int i = 0; i < (int)sizeof(filename); i++) {
    unsigned char c = filename[i];

    if (c == 0) break;
    h = h * 33 + c;
  }
  bpf_map_lookup_elem(&target_hashes_map, &h);
  return 0;
}
