// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* The two places the identity probe could run where the kernel opens files,
 * with the same work in each: the opened file's (device, inode) looked up in
 * a hash map, as the probe does for every open. One at the return of
 * security_file_open through a BPF trampoline, one as a BPF LSM program on
 * file_open.
 */
#include "identity_kernel.h"
/* after the kernel's types, which these use */
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

struct key {
  __u32 dev;
  __u32 pad;
  __u64 ino;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct key);
  __type(value, __u32);
  __uint(max_entries, 64);
} files SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

static __always_inline void lookUp(struct file* f) {
  struct key k = {};

  k.dev = f->f_inode->i_sb->s_dev;
  k.ino = f->f_inode->i_ino;
  bpf_map_lookup_elem(&files, &k);
}

SEC("fexit/security_file_open")
int BPF_PROG(hook_fexit, struct file* f, int ret) {
  lookUp(f);
  return 0;
}

SEC("lsm/file_open")
int BPF_PROG(hook_lsm, struct file* f, int ret) {
  lookUp(f);
  return ret;
}

/* Programs that do nothing, where a chmod passes: what the kernel's own
 * dispatch to a program costs the call at each place the identity probe's
 * change programs could run. The text probe's tracepoint is attached beside
 * them, as the monitor's is, so that every call takes the traced path.
 */
SEC("tracepoint/syscalls/sys_enter_openat")
int idle_openat(void* ctx) { return 0; }

SEC("tracepoint/syscalls/sys_exit_chmod")
int idle_chmod_exit(void* ctx) { return 0; }

SEC("fexit/chmod_common")
int BPF_PROG(idle_chmod_common, const struct path* path, unsigned short mode, int ret) { return 0; }

SEC("fexit/notify_change")
int BPF_PROG(idle_notify_change, void* idmap, struct dentry* d, void* attr, void* delegated,
             int ret) {
  return 0;
}
