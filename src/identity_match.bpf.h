// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* What both sources of the identity probe share: the maps, the match of a
 * file against the watched ones, the walk of its path and the record.
 *
 * A source includes this after defining how it reads the fields of a file
 * every open makes (KERNEL_VIEW, KERNEL_FIELD): the part that runs for
 * every open on the machine is a handful of such reads and the two map
 * lookups; what a watched open reads is read by helper calls.
 */
#ifndef FAM_IDENTITY_MATCH_BPF_H
#define FAM_IDENTITY_MATCH_BPF_H

#include "identity.h"
#include "identity_kernel.h"
/* after the kernel's types, which these use */
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

/* What a watched open checks; the monitor sets it before the load, and the
 * verifier drops the code of a check that is off.
 */
const volatile __u32 identity_checks = FAM_CHECK_GENERATION | FAM_CHECK_NAMES;

/* (device, inode) of each watched file to its watched path's index. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, struct identity_file);
  __uint(max_entries, FAM_IDENTITY_FILE_CAPACITY);
} identity_files SEC(".maps");

/* (device, inode) of each directory that holds a watched name: a file in
 * any other is not looked for by name at all, which costs an open a lookup
 * where reading its name's first bytes would cost a helper call.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, __u32);
  __uint(max_entries, FAM_IDENTITY_PREFIX_CAPACITY);
} identity_dirs SEC(".maps");

/* (directory, length, first bytes) of each watched name: only a name that
 * matches here is looked up whole. A lookup's cost grows with its key, and
 * the whole name's is many times that of all the rest.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_prefix_key);
  __type(value, __u32);
  __uint(max_entries, FAM_IDENTITY_PREFIX_CAPACITY);
} identity_prefixes SEC(".maps");

/* (directory, name) of each watched path to its index. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_name_key);
  __type(value, __u32);
  __uint(max_entries, FAM_IDENTITY_PREFIX_CAPACITY);
} identity_names SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_IGNORED_USER_CAPACITY);
} identity_ignore_uids SEC(".maps");

/* The record and the name key are too large for the stack. */
struct identity_scratch {
  struct identity_name_key key;
  struct identity_event event;
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_scratch);
} identity_scratch SEC(".maps");

/* No capacity: libbpf gives it one slot per possible CPU. */
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, 4);
  __uint(value_size, 4);
} identity_events SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define FAM_PF_IO_WORKER 0x10 /* task_struct.flags: an io_uring worker */

static __always_inline struct identity_scratch* scratch(void) {
  __u32 zero = 0;

  return bpf_map_lookup_elem(&identity_scratch, &zero);
}

/* The state of walkPath's rounds. */
struct walk {
  struct dentry* d;
  struct vfsmount* vm;
  struct mount* m;
  struct dentry* rootDentry;
  struct vfsmount* rootMnt;
  unsigned long mntOffset;
  __u32 off;
  __u32 done;
  __u32 renamed;
};

/* One name of the path, or one mount crossed. bpf_loop runs it, so the
 * verifier checks it once rather than once per name.
 */
static long walkStep(__u32 i, void* arg) {
  struct walk* w = arg;
  struct dentry* d = w->d;
  struct vfsmount* vm = w->vm;
  struct mount* m = w->m;
  struct identity_scratch* s;
  struct dentry* parent;
  __u32 seq = 0;
  __u32 off;
  long n;

  if (d == w->rootDentry && vm == w->rootMnt) {
    w->done = 1;
    return 1;
  }
  if (d == BPF_CORE_READ(vm, mnt_root)) {
    struct mount* up = BPF_CORE_READ(m, mnt_parent);

    if (up == m) {
      w->done = 1;
      return 1;
    }
    w->d = BPF_CORE_READ(m, mnt_mountpoint);
    w->m = up;
    w->vm = (struct vfsmount*)((char*)up + w->mntOffset);
    return 0;
  }
  /* A rename rewrites a dentry's name and parent inside a write section
   * of its sequence: read between two equal, even values they are whole.
   */
  if (identity_checks & FAM_CHECK_NAMES) {
    seq = BPF_CORE_READ(d, d_seq.seqcount.sequence);
    if (seq & 1) {
      w->renamed = 1;
      return 1;
    }
  }
  parent = BPF_CORE_READ(d, d_parent);
  if (parent == d) {
    w->done = 1;
    return 1;
  }
  off = w->off;
  /* A name starts within the path's bytes and may run into the room
   * behind them: a path of PATH_MAX bytes fits whole.
   */
  if (off >= FAM_IDENTITY_PATH_LEN) return 1;
  s = scratch();
  if (!s) return 1;
  n = bpf_probe_read_kernel_str(&s->event.path[off & (FAM_IDENTITY_PATH_LEN - 1)], FAM_NAME_LEN,
                                BPF_CORE_READ(d, d_name.name));
  if (n <= 0) return 1;
  if ((identity_checks & FAM_CHECK_NAMES) && BPF_CORE_READ(d, d_seq.seqcount.sequence) != seq) {
    w->renamed = 1;
    return 1;
  }
  w->off = off + n;
  w->d = parent;
  return 0;
}

/* Walks a path again when a rename met it: a rename is over in well under
 * a microsecond, so a second walk nearly always reads it whole.
 */
#define FAM_IDENTITY_WALKS 4

/* The path of (d, vm) as the caller's /proc/<pid>/fd/<n> link shows it:
 * up the dentries to the caller's root, crossing mounts to where each is
 * mounted, so a bind mount or a hard link shows the name used. Sets the
 * record's path, its length and the truncation mark. A path that renames
 * kept rewriting ends below the name they rewrote, marked cut.
 */
static __always_inline void walkPath(struct task_struct* task, struct dentry* d,
                                     struct vfsmount* vm, struct identity_event* e) {
  struct dentry* rootDentry = BPF_CORE_READ(task, fs, root.dentry);
  struct vfsmount* rootMnt = BPF_CORE_READ(task, fs, root.mnt);
  unsigned long mntOffset = bpf_core_field_offset(struct mount, mnt);
  struct walk w = {};

  for (int i = 0; i < FAM_IDENTITY_WALKS; i++) {
    __builtin_memset(&w, 0, sizeof(w));
    w.mntOffset = mntOffset;
    w.d = d;
    w.vm = vm;
    w.m = (struct mount*)((char*)vm - mntOffset);
    w.rootDentry = rootDentry;
    w.rootMnt = rootMnt;
    bpf_loop(FAM_IDENTITY_DEPTH, walkStep, &w, 0);
    if (!w.renamed) break;
  }
  e->record_flags = (w.done ? 0 : FAM_IDENTITY_TRUNCATED) | (w.renamed ? FAM_IDENTITY_RENAMED : 0);
  e->path_len = w.off > FAM_IDENTITY_PATH_ROOM ? FAM_IDENTITY_PATH_ROOM : w.off;
}

/* The index of the watched file that inode is, or -1. Its generation is
 * read only for a number that is watched, so other opens pay nothing for it.
 */
static __always_inline long matchInode(struct inode* inode) {
  struct identity_inode_key k = {};
  struct identity_file* f;
  struct super_block* sb;

  sb = KERNEL_FIELD(inode, i_sb);
  k.dev = KERNEL_FIELD(sb, s_dev);
  k.ino = KERNEL_FIELD(inode, i_ino);
  f = bpf_map_lookup_elem(&identity_files, &k);
  if (!f) return -1;
  if ((identity_checks & FAM_CHECK_GENERATION) && (f->flags & FAM_FILE_GENERATION) &&
      KERNEL_FIELD(inode, i_generation) != f->generation)
    return -1;
  return f->index;
}

/* The index of the watched path that d's directory and name are, or -1:
 * a file put there by rename since the monitor last looked.
 */
static __always_inline long matchName(struct dentry* d, struct identity_scratch* s) {
  struct identity_prefix_key p = {};
  struct identity_inode_key dk = {};
  const unsigned char* name;
  struct super_block* sb;
  struct dentry* up;
  struct inode* dir;
  __u32* index;

  up = KERNEL_FIELD(d, d_parent);
  dir = KERNEL_FIELD(up, d_inode);
  sb = KERNEL_FIELD(dir, i_sb);
  dk.dev = KERNEL_FIELD(sb, s_dev);
  dk.ino = KERNEL_FIELD(dir, i_ino);
  if (!bpf_map_lookup_elem(&identity_dirs, &dk)) return -1;
  p.dev = dk.dev;
  p.dir = dk.ino;
  p.len = KERNEL_FIELD(d, d_name.len);
  name = KERNEL_FIELD(d, d_name.name);
  if (bpf_probe_read_kernel_str(p.prefix, sizeof(p.prefix), name) <= 0) return -1;
  /* A name as long as the prefix or longer keeps its bytes there without
   * the zero that the string read puts last.
   */
  if (p.len >= FAM_NAME_PREFIX_LEN) bpf_probe_read_kernel(p.prefix, sizeof(p.prefix), name);
  if (!bpf_map_lookup_elem(&identity_prefixes, &p)) return -1;

  __builtin_memset(&s->key, 0, sizeof(s->key));
  s->key.dev = p.dev;
  s->key.dir = p.dir;
  if (bpf_probe_read_kernel_str(s->key.name, sizeof(s->key.name), name) <= 0) return -1;
  index = bpf_map_lookup_elem(&identity_names, &s->key);
  return index ? (long)*index : -1;
}

/* Fills in who opened: the process, the login uid of its parent and the
 * command. uid is the opener's, as the form knows it. An io_uring worker's
 * command is "iou-wrk-<tid>", so for one the process's own is taken.
 * False when the user is ignored: nothing is to be sent.
 */
static __always_inline int fillCaller(struct identity_event* e, __u32 uid) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct task_struct* parent;

  e->uid = uid;
  parent = BPF_CORE_READ(task, real_parent);
  e->loginuid = parent ? BPF_CORE_READ(parent, loginuid.val) : 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &e->uid)) return 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &e->loginuid)) return 0;
  e->pid = bpf_get_current_pid_tgid() >> 32;
  if (BPF_CORE_READ(task, flags) & FAM_PF_IO_WORKER)
    BPF_CORE_READ_STR_INTO(&e->comm, task, group_leader, comm);
  else
    bpf_get_current_comm(e->comm, sizeof(e->comm));
  return 1;
}

/* Sends the record, its path walked from (d, vm). */
static __always_inline void sendRecord(void* ctx, struct identity_event* e, struct dentry* d,
                                       struct vfsmount* vm) {
  __u32 len;

  walkPath((struct task_struct*)bpf_get_current_task(), d, vm, e);
  len = e->path_len;
  if (len > FAM_IDENTITY_PATH_ROOM) len = FAM_IDENTITY_PATH_ROOM;
  bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, e, FAM_IDENTITY_HEADER_LEN + len);
}

#endif
