// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* What both sources of the identity probe share: the maps, the match of a
 * file against the watched ones, the walk of its path and the record.
 *
 * A source includes this after defining how it reads the fields of a file
 * every open makes (KERNEL_VIEW, KERNEL_FIELD): the part that runs for
 * every open on the machine is a handful of such reads and the two map
 * lookups; a watched open reads the calling task through its own type, and
 * what it reads of the file's path by helper calls.
 */
#ifndef FAM_IDENTITY_MATCH_BPF_H
#define FAM_IDENTITY_MATCH_BPF_H

#include "identity.h"
#include "identity_kernel.h"
/* after the kernel's types, which these use */
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "doorbell.bpf.h"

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

/* (device, inode) of each watched tree's directory to its path's index:
 * a file whose ancestors include one is beneath it.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, struct identity_file);
  __uint(max_entries, FAM_IDENTITY_FILE_CAPACITY);
} identity_trees SEC(".maps");

/* (device, inode) of each file beneath a watched tree with more than one
 * hard link, to the tree's index: an open by a name outside the tree finds
 * it here, whether or not the kernel still caches its name inside.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, struct identity_file);
  __uint(max_entries, FAM_TREE_LINK_CAPACITY);
} identity_tree_links SEC(".maps");

/* The file systems (s_dev) that hold a watched tree or have a mount
 * beneath one, with FAM_TREE_DEV_* flags: an open anywhere else pays this
 * one lookup and walks nothing.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_TREE_DEV_CAPACITY);
} identity_tree_devs SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_tree_bits);
} identity_tree_bits SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_quick_bits);
} identity_quick_bits SEC(".maps");

/* Whether the bit of v is set among words, one of identity_quick_bits'. */
static __always_inline int quickBit(const __u64* words, __u64 v) {
  const __u32 bit = fam_tree_bit(v);

  return (words[(bit >> 6) & (FAM_QUICK_BITS / 64 - 1)] >> (bit & 63)) & 1;
}

/* Opens on a tree's file system too deep below its root for the walk to
 * reach a tree, and that nothing else found: the monitor tells their number
 * at shutdown.
 */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} identity_too_deep SEC(".maps");

/* The record and the name key are too large for the stack, and so are
 * the caller's paths, each walked into a place of its own before they go
 * into the record behind the opened file's.
 */
struct identity_scratch {
  struct identity_name_key key;
  struct identity_attempt attempt;
  struct identity_event event;
  char exe[FAM_IDENTITY_PATH_ROOM];
  char cgroup[FAM_IDENTITY_PATH_ROOM];
  char other[FAM_CHANGE_OTHER_ROOM]; /* a change's other name */
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_scratch);
} identity_scratch SEC(".maps");

/* Each watched path's policy, by its index (identity_policy). */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, FAM_WATCHED_PATH_CAPACITY);
  __type(key, __u32);
  __type(value, struct identity_policy);
} identity_policy SEC(".maps");

/* The exceptions' subjects, each to the exceptions (bits) it is: an
 * executable by its file's (device, inode), a cgroup by its id, a user by
 * uid.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, struct identity_subject);
  __uint(max_entries, FAM_POLICY_SUBJECT_CAPACITY);
} identity_except_exes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u64);
  __type(value, __u64);
  __uint(max_entries, FAM_POLICY_SUBJECT_CAPACITY);
} identity_except_cgroups SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u32);
  __type(value, __u64);
  __uint(max_entries, FAM_POLICY_SUBJECT_CAPACITY);
} identity_except_uids SEC(".maps");

/* A watched name's hash to its path's index, for an attempt's policy. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_WATCHED_PATH_CAPACITY);
} identity_hash_index SEC(".maps");

/* Whether repeats are folded (its one entry non-zero): a map, not a
 * constant, since a reload of the configuration can turn it either way
 * while the programs run. Groups made before it turned off still tell
 * their counts at their process's end.
 */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} identity_fold_on SEC(".maps");

static __always_inline int foldsRepeats(void) {
  const __u32 zero = 0;
  const __u32* on = bpf_map_lookup_elem(&identity_fold_on, &zero);

  return on && *on;
}

/* Each group of opens that had its line (identity_fold_key), to the number
 * of opens since, which the monitor reads to tell them. A group is made
 * only once its line's record is in a ring: an open whose record was lost
 * claims nothing, and the next one like it is sent again.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_fold_key);
  __type(value, __u64);
  __uint(max_entries, FAM_FOLD_CAPACITY);
} identity_folds SEC(".maps");

/* The processes that have groups, by pid, with their start time and their
 * groups: at a process's end the probe tells the monitor their last counts
 * and lets them go.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u32);
  __type(value, struct identity_fold_proc);
  __uint(max_entries, FAM_FOLD_CAPACITY);
} identity_fold_procs SEC(".maps");

/* Room for a process's entry while it is made, and for its end's record:
 * both too large for the stack.
 */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_fold_proc);
} identity_fold_proc_scratch SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_exited);
} identity_exited_scratch SEC(".maps");

/* Records that no ring had room for, by process, user, file and kind;
 * where that table is full, by user, file and kind alone; where that one is
 * full too, counted only.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_lost_key);
  __type(value, struct identity_lost);
  __uint(max_entries, FAM_LOST_CAPACITY);
} identity_lost SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_lost_key);
  __type(value, struct identity_lost);
  __uint(max_entries, FAM_LOST_WHAT_CAPACITY);
} identity_lost_what SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} identity_lost_unknown SEC(".maps");

/* The hashes of the watched names, as the text probe computes them: an
 * openat of one that opened no watched file is told as an attempt.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, FAM_WATCHED_PATH_CAPACITY);
} identity_text_hashes SEC(".maps");

/* The lengths of the watched texts (identity_text_lens), in its one entry. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_text_lens);
} identity_text_lens SEC(".maps");

/* The threads whose openat in progress has had its refusal told, so that
 * its failure at the exit is not told again as an attempt.
 */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(key_size, 4);
  __uint(value_size, 4);
  __uint(max_entries, 4096);
} identity_claims SEC(".maps");

/* No capacity: libbpf gives it one slot per possible CPU. */
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, 4);
  __uint(value_size, 4);
} identity_events SEC(".maps");

FAM_DOORBELL_MAPS(identity_state, identity_bell);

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
  char* buf; /* where the names go: FAM_IDENTITY_PATH_ROOM bytes */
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
  n = bpf_probe_read_kernel_str(&w->buf[off & (FAM_IDENTITY_PATH_LEN - 1)], FAM_NAME_LEN,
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

/* What a walk gives: the length of the bytes it wrote, and its marks. */
#define FAM_WALK_LEN 0xffffu
#define FAM_WALK_CUT 0x10000u
#define FAM_WALK_RENAMED 0x20000u

/* The path of (d, vm) as the caller's /proc/<pid>/fd/<n> link shows it,
 * written in buf: up the dentries to the caller's root, crossing mounts to
 * where each is mounted, so a bind mount or a hard link shows the name
 * used. A path that renames kept rewriting ends below the name they
 * rewrote, marked cut.
 */
static __always_inline int walkPath(struct dentry* d, struct vfsmount* vm, char* buf, int walks) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct dentry* rootDentry = BPF_CORE_READ(task, fs, root.dentry);
  struct vfsmount* rootMnt = BPF_CORE_READ(task, fs, root.mnt);
  unsigned long mntOffset = bpf_core_field_offset(struct mount, mnt);
  struct walk w = {};
  __u32 len;

  for (int i = 0; i < walks; i++) {
    __builtin_memset(&w, 0, sizeof(w));
    w.mntOffset = mntOffset;
    w.d = d;
    w.vm = vm;
    w.m = (struct mount*)((char*)vm - mntOffset);
    w.rootDentry = rootDentry;
    w.rootMnt = rootMnt;
    w.buf = buf;
    bpf_loop(FAM_IDENTITY_DEPTH, walkStep, &w, 0);
    if (!w.renamed) break;
  }
  len = w.off > FAM_IDENTITY_PATH_ROOM ? FAM_IDENTITY_PATH_ROOM : w.off;
  return len | (w.done ? 0 : FAM_WALK_CUT) | (w.renamed ? FAM_WALK_RENAMED : 0);
}

/* The walks are global functions: the verifier checks each once, on its
 * own, whatever its caller holds, which keeps three walks in a program it
 * can follow. The pointers come as numbers for that reason; they are read
 * through helpers only.
 */

/* The opened file's path, into the record. */
__attribute__((noinline)) int walkOpened(__u64 d, __u64 vm) {
  struct identity_scratch* s = scratch();

  if (!s) return FAM_WALK_CUT;
  return walkPath((struct dentry*)d, (struct vfsmount*)vm, s->event.path, FAM_IDENTITY_WALKS);
}

/* The caller's executable's path. Walked once: a program's path is
 * renamed rarely.
 */
__attribute__((noinline)) int walkExe(__u64 d, __u64 vm) {
  struct identity_scratch* s = scratch();

  if (!s) return FAM_WALK_CUT;
  return walkPath((struct dentry*)d, (struct vfsmount*)vm, s->exe, 1);
}

/* Room for a change's other path as it is walked, of which the record
 * takes the first FAM_CHANGE_OTHER_ROOM bytes, its last names.
 */
struct identity_walked {
  char path[FAM_IDENTITY_PATH_ROOM];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_walked);
} identity_other_scratch SEC(".maps");

/* A change's other path, into s->other: cut where it is longer. */
__attribute__((noinline)) int walkOther(__u64 d, __u64 vm) {
  struct identity_scratch* s = scratch();
  __u32 zero = 0;
  struct identity_walked* w = bpf_map_lookup_elem(&identity_other_scratch, &zero);
  int walked;
  __u64 len;

  if (!s || !w) return FAM_WALK_CUT;
  walked = walkPath((struct dentry*)d, (struct vfsmount*)vm, w->path, FAM_IDENTITY_WALKS);
  len = walked & FAM_WALK_LEN;
  if (len > FAM_CHANGE_OTHER_ROOM) {
    len = FAM_CHANGE_OTHER_ROOM;
    walked = (walked & ~FAM_WALK_LEN) | FAM_WALK_CUT | FAM_CHANGE_OTHER_ROOM;
  }
  barrier_var(len);
  if (len > FAM_CHANGE_OTHER_ROOM) len = FAM_CHANGE_OTHER_ROOM;
  if (len) bpf_probe_read_kernel(s->other, len, w->path);
  return walked;
}

/* The state of cgroupStep's rounds. */
struct cgroupWalk {
  struct kernfs_node* kn;
  char* buf; /* FAM_IDENTITY_PATH_ROOM bytes */
  __u32 off;
  __u32 done;
};

/* A cgroup's node's parent, by the field's name in the running kernel. */
static __always_inline struct kernfs_node* kernfsParent(struct kernfs_node* kn) {
  if (bpf_core_field_exists(struct kernfs_node___rcu_parent, __parent))
    return BPF_CORE_READ((struct kernfs_node___rcu_parent*)kn, __parent);
  return BPF_CORE_READ((struct kernfs_node___parent*)kn, parent);
}

/* One name of the cgroup's path. */
static long cgroupStep(__u32 i, void* arg) {
  struct cgroupWalk* w = arg;
  struct kernfs_node* kn = w->kn;
  struct kernfs_node* parent = kernfsParent(kn);
  __u32 off = w->off;
  long n;

  if (!parent) {
    w->done = 1;
    return 1;
  }
  if (off >= FAM_IDENTITY_PATH_LEN) return 1;
  n = bpf_probe_read_kernel_str(&w->buf[off & (FAM_IDENTITY_PATH_LEN - 1)], FAM_NAME_LEN,
                                BPF_CORE_READ(kn, name));
  if (n <= 0) return 1;
  w->off = off + n;
  w->kn = parent;
  return 0;
}

/* The caller's cgroup v2 path, from its hierarchy's root: the names of
 * its cgroup's nodes up to the root's. Global, as the other walks are.
 */
__attribute__((noinline)) int walkCgroup(void) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct identity_scratch* s = scratch();
  struct cgroupWalk w = {};

  if (!s) return FAM_WALK_CUT;
  w.kn = BPF_CORE_READ(task, cgroups, dfl_cgrp, kn);
  w.buf = s->cgroup;
  if (w.kn) bpf_loop(FAM_IDENTITY_DEPTH, cgroupStep, &w, 0);
  return (w.off > FAM_IDENTITY_PATH_ROOM ? FAM_IDENTITY_PATH_ROOM : w.off) |
         (w.done ? 0 : FAM_WALK_CUT);
}

/* The index that f, the entry found for inode's number, holds, or -1
 * where none was found or the inode's generation is not the entry's. The
 * generation is read only for a number that has an entry, so other opens
 * pay nothing for it.
 */
static __always_inline long entryIndex(const struct identity_file* f, struct inode* inode) {
  if (!f) return -1;
  if ((identity_checks & FAM_CHECK_GENERATION) && (f->flags & FAM_FILE_GENERATION) &&
      KERNEL_FIELD(inode, i_generation) != f->generation)
    return -1;
  return f->index;
}

#define FAM_ID_EXTENTS 5 /* the extents a user namespace's map keeps in place */

/* The kernel's id for id as the caller's user namespace has it, by the
 * extents of its map; -1 stays -1 (not to be changed), and an id of a map
 * too long to keep its extents in place is given as the caller gave it.
 */
static __always_inline __u32 kernelId(const struct uid_gid_map* map, __u32 id) {
  const __u32 n = BPF_CORE_READ(map, nr_extents);

  if (id == (__u32)-1 || n > FAM_ID_EXTENTS) return id;
#pragma unroll
  for (int i = 0; i < FAM_ID_EXTENTS; i++) {
    const __u32 first = BPF_CORE_READ(map, extent[i].first);

    if (i >= n) break;
    if (id - first < BPF_CORE_READ(map, extent[i].count))
      return BPF_CORE_READ(map, extent[i].lower_first) + (id - first);
  }
  return id;
}

/* The calling thread's user namespace, whose maps give its ids' kernel
 * ones.
 */
static __always_inline struct user_namespace* callerNamespace(void) {
  return BPF_CORE_READ((struct task_struct*)bpf_get_current_task(), cred, user_ns);
}

/* The index of the watched file that inode is, or -1. */
static __always_inline long matchInode(struct inode* inode) {
  struct identity_inode_key k = {};
  struct super_block* sb;

  sb = KERNEL_FIELD(inode, i_sb);
  k.dev = KERNEL_FIELD(sb, s_dev);
  k.ino = KERNEL_FIELD(inode, i_ino);
  return entryIndex(bpf_map_lookup_elem(&identity_files, &k), inode);
}

/* The index of the watched path that d's directory and name are, or -1:
 * a file put there by rename since the monitor last looked. With q, the
 * directory, the name's length and its prefix key are tested by their bits
 * there: a name is read only where the first two are set, and looked up
 * only where all three are.
 */
static __always_inline long matchName(struct dentry* d, struct identity_scratch* s,
                                      const struct identity_quick_bits* q) {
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
  /* The directory's bit stands for its look-up where there are bits: the
   * name's, which has the directory in it, is tested before any look-up.
   */
  if (q ? !quickBit(q->dirs, dk.ino) : !bpf_map_lookup_elem(&identity_dirs, &dk)) return -1;
  p.dev = dk.dev;
  p.dir = dk.ino;
  p.len = KERNEL_FIELD(d, d_name.len);
  if (q && !quickBit(q->lens, fam_quick_len(p.dev, p.dir, p.len))) return -1;
  name = KERNEL_FIELD(d, d_name.name);
  if (bpf_probe_read_kernel_str(p.prefix, sizeof(p.prefix), name) <= 0) return -1;
  /* A name as long as the prefix or longer keeps its bytes there without
   * the zero that the string read puts last.
   */
  if (p.len >= FAM_NAME_PREFIX_LEN) bpf_probe_read_kernel(p.prefix, sizeof(p.prefix), name);
  if (q && !quickBit(q->names, fam_quick_name(&p))) return -1;
  if (!bpf_map_lookup_elem(&identity_prefixes, &p)) return -1;

  __builtin_memset(&s->key, 0, sizeof(s->key));
  s->key.dev = p.dev;
  s->key.dir = p.dir;
  if (bpf_probe_read_kernel_str(s->key.name, sizeof(s->key.name), name) <= 0) return -1;
  index = bpf_map_lookup_elem(&identity_names, &s->key);
  return index ? (long)*index : -1;
}

/* The walk of a file's ancestors for one that is a watched tree: directory
 * by directory up to its file system's root, so that a file reached through
 * a bind mount of a directory inside the tree, whose mount starts below the
 * tree, is still found beneath it; then, where the file system has a mount
 * beneath a tree, from the directory it is mounted on, and so on up the
 * mounts to the root of the caller's mount namespace.
 */
struct treeWalk {
  struct dentry* d; /* the directory last looked at */
  struct mount* m;  /* the mount d is on; 0 to stay in d's file system */
  struct identity_tree_bits* bits;
  __u32 dev;
  __u32 flags; /* identity_tree_devs' flags for dev */
  long found;  /* the tree's index, or -1 */
  int done;    /* nothing is above */
};

/* The index of the watched tree that dir, on dev, is, or -1: looked up
 * only where the bit of its inode number is set.
 */
static __always_inline long treeDirAt(const struct identity_tree_bits* bits, __u32 dev,
                                      struct inode* dir) {
  struct identity_inode_key k = {};
  struct identity_file* f;
  __u32 bit;

  if (!dir) return -1;
  k.dev = dev;
  k.ino = BPF_CORE_READ(dir, i_ino);
  bit = fam_tree_bit(k.ino);
  if (!(bits->words[(bit >> 6) & (FAM_TREE_BITS / 64 - 1)] & (1ull << (bit & 63)))) return -1;
  f = bpf_map_lookup_elem(&identity_trees, &k);
  if (!f) return -1;
  if ((identity_checks & FAM_CHECK_GENERATION) && (f->flags & FAM_FILE_GENERATION) &&
      BPF_CORE_READ(dir, i_generation) != f->generation)
    return -1;
  return f->index;
}

static long treeStep(__u32 i, void* arg) {
  struct treeWalk* w = arg;
  struct dentry* d = w->d;
  struct mount* m;
  struct mount* up;
  __u32* flags;

  if (w->flags & FAM_TREE_DEV_HOLDS) {
    struct dentry* parent = BPF_CORE_READ(d, d_parent);

    if (parent && parent != d) {
      w->d = parent;
      w->found = treeDirAt(w->bits, w->dev, BPF_CORE_READ(parent, d_inode));
      return w->found >= 0;
    }
  }
  /* The file system's root, or one that holds no tree: on from the
   * directory its mount is on, where that may be beneath a tree.
   */
  if (!(w->flags & FAM_TREE_DEV_BENEATH) || !w->m) {
    w->done = 1;
    return 1;
  }
  m = w->m;
  up = BPF_CORE_READ(m, mnt_parent);
  if (!up || up == m) {
    w->done = 1;
    return 1;
  }
  d = BPF_CORE_READ(m, mnt_mountpoint);
  w->m = up;
  w->d = d;
  w->dev = BPF_CORE_READ(d, d_sb, s_dev);
  flags = bpf_map_lookup_elem(&identity_tree_devs, &w->dev);
  w->flags = flags ? *flags : 0;
  if (!(w->flags & FAM_TREE_DEV_HOLDS)) return 0;
  /* A file system mounted on the tree's own directory is beneath it. */
  w->found = treeDirAt(w->bits, w->dev, BPF_CORE_READ(d, d_inode));
  return w->found >= 0;
}

/* matchTree's flag beside identity_tree_devs': d itself may be a tree. */
#define FAM_TREE_WALK_SELF 0x80000000u

/* What a match gives for a file whose walk went FAM_IDENTITY_DEPTH steps
 * without reaching the top: no tree found, though one may be above where
 * it stopped. A match of an open ends in countTooDeep where nothing else
 * found the file.
 */
#define FAM_TREE_TOO_DEEP (-2)

/* The index of the watched tree above dentry d, -1, or FAM_TREE_TOO_DEEP:
 * d's ancestors, and with vm, the mount d is on, the mounts above. flags
 * are identity_tree_devs' for d's file system. A global function, verified
 * once on its own; the pointers come as numbers, read through helpers only.
 */
__attribute__((noinline)) int matchTree(__u64 d, __u64 vm, __u32 flags) {
  struct treeWalk w = {};
  __u32 zero = 0;

  struct dentry* start = (struct dentry*)d;

  if (!start) return -1;
  w.bits = bpf_map_lookup_elem(&identity_tree_bits, &zero);
  if (!w.bits) return -1;
  w.d = start;
  w.dev = BPF_CORE_READ(start, d_sb, s_dev);
  if (flags & FAM_TREE_WALK_SELF) {
    w.found = treeDirAt(w.bits, w.dev, BPF_CORE_READ(start, d_inode));
    if (w.found >= 0) return (int)w.found;
  }
  w.flags = flags & ~FAM_TREE_WALK_SELF;
  if (vm) w.m = (struct mount*)((char*)vm - bpf_core_field_offset(struct mount, mnt));
  w.found = -1;
  bpf_loop(FAM_IDENTITY_DEPTH, treeStep, &w, 0);
  if (w.found < 0 && !w.done) return FAM_TREE_TOO_DEEP;
  return (int)w.found;
}

/* Counts an open that got no line for want of a walk deep enough. Only
 * such an open pays the lookup.
 */
static __always_inline void countTooDeep(long watched) {
  __u32 zero = 0;
  __u64* deep;

  if (watched != FAM_TREE_TOO_DEEP) return;
  deep = bpf_map_lookup_elem(&identity_too_deep, &zero);
  if (deep) (*deep)++;
}

/* The index of the watched tree that another name of inode is beneath, or
 * -1: a file the monitor found reading the tree, or one the probe saw
 * linked to or from it since.
 */
static __always_inline long matchTreeLinked(struct inode* inode, __u32 dev) {
  struct identity_inode_key k = {};

  k.dev = dev;
  k.ino = KERNEL_FIELD(inode, i_ino);
  return entryIndex(bpf_map_lookup_elem(&identity_tree_links, &k), inode);
}

#define FAM_S_IFMT 0170000
#define FAM_S_IFDIR 0040000

/* found, which no walk matched, or the index of the watched tree that a
 * file with more than one link is beneath by another name, where it is.
 */
static __always_inline long orTreeLinked(long found, struct inode* inode, __u32 dev, __u32 flags) {
  long linked;

  if (!(flags & FAM_TREE_DEV_HOLDS) || KERNEL_FIELD(inode, i_nlink) <= 1 ||
      (KERNEL_FIELD(inode, i_mode) & FAM_S_IFMT) == FAM_S_IFDIR)
    return found;
  linked = matchTreeLinked(inode, dev);
  return linked >= 0 ? linked : found;
}

/* The first directories above an opened file, looked at inline with the
 * form's own reads: a bit test each, and a lookup only where the bit is
 * set. Past them, the walk goes on in matchTree.
 */
#define FAM_TREE_QUICK_DEPTH 24

/* The index of the watched tree that dir, inode number ino on dev, is,
 * or -1.
 */
static __always_inline long treeAt(__u32 dev, __u64 ino, struct inode* dir) {
  struct identity_inode_key k = {};

  k.dev = dev;
  k.ino = ino;
  return entryIndex(bpf_map_lookup_elem(&identity_trees, &k), dir);
}

/* The index of the watched tree that the file at path p is beneath, -1,
 * or FAM_TREE_TOO_DEEP: by its ancestors, by the mounts above it, or by
 * another of its names.
 */
static __always_inline long matchTreeOf(const struct path* p) {
  struct identity_tree_bits* bits;
  struct dentry* d = KERNEL_FIELD(p, dentry);
  struct super_block* sb;
  struct dentry* prev;
  struct inode* inode;
  __u32* devFlags;
  __u32 zero = 0;
  __u32 flags;
  __u32 dev;
  int top = 0;
  long found;

  inode = KERNEL_FIELD(d, d_inode);
  if (!inode) return -1;
  sb = KERNEL_FIELD(inode, i_sb);
  dev = KERNEL_FIELD(sb, s_dev);
  devFlags = bpf_map_lookup_elem(&identity_tree_devs, &dev);
  if (!devFlags) return -1;
  flags = *devFlags;
  prev = d;
  if (flags & FAM_TREE_DEV_HOLDS) {
    bits = bpf_map_lookup_elem(&identity_tree_bits, &zero);
    if (!bits) return -1;
#pragma unroll
    for (int i = 0; i < FAM_TREE_QUICK_DEPTH; i++) {
      struct dentry* up = KERNEL_FIELD(d, d_parent);
      struct inode* dir;
      __u64 ino;
      __u32 bit;

      if (!up || up == d) {
        top = 1;
        break;
      }
      dir = KERNEL_FIELD(up, d_inode);
      if (!dir) return -1;
      ino = KERNEL_FIELD(dir, i_ino);
      bit = fam_tree_bit(ino);
      if (bits->words[(bit >> 6) & (FAM_TREE_BITS / 64 - 1)] & (1ull << (bit & 63))) {
        found = treeAt(dev, ino, dir);
        if (found >= 0) return found;
      }
      prev = d;
      d = up;
    }
  }
  /* Past the quick walk's directories, or above the file system: d as a
   * number, read again through the field that gave it.
   */
  found = -1;
  if (!top || (flags & FAM_TREE_DEV_BENEATH)) {
    const __u64 at =
        d == prev ? (__u64)BPF_CORE_READ(p, dentry) : (__u64)BPF_CORE_READ(prev, d_parent);

    found = matchTree(at, (__u64)BPF_CORE_READ(p, mnt), top ? flags & ~FAM_TREE_DEV_HOLDS : flags);
  }
  return found >= 0 ? found : orTreeLinked(found, inode, dev, flags);
}

/* The index of the watched tree that inode is beneath, -1, or
 * FAM_TREE_TOO_DEEP, by a dentry of its own: for a file opened by a path
 * that is not its own, as the kernel's open of the real file beneath an
 * overlay's is before 6.6. The dentry is the first of the inode's names,
 * which for a file that an overlay holds open is the one the overlay
 * looked up; its directories are walked within its file system, where the
 * mount it was reached through is not known. A file with other names is
 * also looked up among the trees' linked files.
 */
static __always_inline long matchTreeOfInode(struct inode* inode) {
  struct hlist_node* name;
  struct super_block* sb;
  __u32* devFlags;
  __u32 flags;
  __u32 dev;
  long found;

  if (!bpf_core_field_exists(struct dentry___d_u, d_u)) return -1;
  sb = KERNEL_FIELD(inode, i_sb);
  dev = KERNEL_FIELD(sb, s_dev);
  devFlags = bpf_map_lookup_elem(&identity_tree_devs, &dev);
  if (!devFlags || !(*devFlags & FAM_TREE_DEV_HOLDS)) return -1;
  flags = *devFlags;
  name = BPF_CORE_READ(inode, i_dentry.first);
  if (!name) return -1;
  found = matchTree((__u64)name - bpf_core_field_offset(struct dentry___d_u, d_u.d_alias), 0,
                    FAM_TREE_DEV_HOLDS);
  return found >= 0 ? found : orTreeLinked(found, inode, dev, flags);
}

/* A hard link made: where the name it was made from or the new name is
 * beneath a watched tree, the file's other names are to find it by its
 * inode, whether or not the kernel still caches the name inside. Each name
 * comes as its directory's dentry, read as a number.
 */
static __always_inline void noteTreeLink(__u64 fromDir, __u64 madeDir, struct inode* inode) {
  struct identity_inode_key k = {};
  struct identity_file f = {};
  __u32* devFlags;
  long found;

  if (!inode) return;
  k.dev = BPF_CORE_READ(inode, i_sb, s_dev);
  devFlags = bpf_map_lookup_elem(&identity_tree_devs, &k.dev);
  if (!devFlags || !(*devFlags & FAM_TREE_DEV_HOLDS)) return;
  found = matchTree(fromDir, 0, FAM_TREE_DEV_HOLDS | FAM_TREE_WALK_SELF);
  if (found < 0) found = matchTree(madeDir, 0, FAM_TREE_DEV_HOLDS | FAM_TREE_WALK_SELF);
  if (found < 0) return;
  k.ino = BPF_CORE_READ(inode, i_ino);
  f.index = (__u32)found;
  f.generation = BPF_CORE_READ(inode, i_generation);
  f.flags = FAM_FILE_GENERATION;
  bpf_map_update_elem(&identity_tree_links, &k, &f, BPF_ANY);
}

/* Fills in who opened, as far as telling whether that user is ignored
 * takes: uid is the opener's, as the form knows it, and the login uid is
 * its parent's. False when the user is ignored: nothing is to be sent.
 */
static __always_inline int admitCaller(struct identity_event* e, __u32 uid) {
  /* The kernel's own type: plain loads, where helper reads cost a call. */
  struct task_struct* parent = bpf_get_current_task_btf()->real_parent;

  e->uid = uid;
  e->loginuid = parent ? parent->loginuid.val : 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &e->uid)) return 0;
  /* The same user twice is looked up once. */
  if (e->loginuid != e->uid && bpf_map_lookup_elem(&identity_ignore_uids, &e->loginuid)) return 0;
  e->pid = bpf_get_current_pid_tgid() >> 32;
  return 1;
}

/* The rest of who opened, for an open that is sent: the command, the
 * parent, the session and the cgroup. An io_uring worker's command is
 * "iou-wrk-<tid>", so for one the process's own is taken.
 */
static __always_inline void describeCaller(struct identity_event* e) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct task_struct* parent = BPF_CORE_READ(task, real_parent);

  if (BPF_CORE_READ(task, flags) & FAM_PF_IO_WORKER)
    BPF_CORE_READ_STR_INTO(&e->comm, task, group_leader, comm);
  else
    bpf_get_current_comm(e->comm, sizeof(e->comm));
  /* Read now: by the time anyone asks, the caller may be gone. */
  __builtin_memset(e->parent_comm, 0, sizeof(e->parent_comm));
  e->ppid = 0;
  if (parent) {
    e->ppid = BPF_CORE_READ(parent, tgid);
    BPF_CORE_READ_STR_INTO(&e->parent_comm, parent, comm);
  }
  e->session =
      bpf_core_field_exists(task->sessionid) ? BPF_CORE_READ(task, sessionid) : FAM_SESSION_UNSET;
  e->cgroup = bpf_get_current_cgroup_id();
}

/* The length a walk gave, bounded where the verifier sees it: a global
 * function's result is any number to it. 64 bits wide, since a 32-bit
 * value is bounded in a zero-extended copy that the verifier does not tie
 * to the register then used.
 */
static __always_inline __u64 walkedLen(__u32 walked) {
  __u64 len = walked & FAM_WALK_LEN;

  barrier_var(len);
  if (len > FAM_IDENTITY_PATH_ROOM) len = FAM_IDENTITY_PATH_ROOM;
  return len;
}

/* Copies len bytes of a caller's path into the record's paths at to. */
static __always_inline void placePath(struct identity_event* e, __u64 to, const char* from,
                                      __u64 len) {
  barrier_var(to);
  if (to > 2 * FAM_IDENTITY_PATH_ROOM) to = 2 * FAM_IDENTITY_PATH_ROOM;
  if (len) bpf_probe_read_kernel(&e->path[to], len, from);
}

/* Places the caller's executable's path and its cgroup's after the as
 * bytes of the file's, their lengths in e and their marks in flags; gives
 * the two lengths' sum.
 */
static __always_inline __u64 placeCaller(struct identity_scratch* s, __u64 as, __u32* flags) {
  struct identity_event* e = &s->event;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct file* exe = BPF_CORE_READ(task, mm, exe_file);
  __u32 walked;
  __u64 bin = 0, group;

  if (exe) {
    walked =
        walkExe((__u64)BPF_CORE_READ(exe, f_path.dentry), (__u64)BPF_CORE_READ(exe, f_path.mnt));
    bin = walkedLen(walked);
    /* A rename met shows as a cut. */
    if (walked & (FAM_WALK_CUT | FAM_WALK_RENAMED)) *flags |= FAM_IDENTITY_EXE_TRUNCATED;
    placePath(e, as, s->exe, bin);
  } else {
    *flags |= FAM_IDENTITY_NO_EXE;
  }
  walked = walkCgroup();
  group = walkedLen(walked);
  if (walked & FAM_WALK_CUT) *flags |= FAM_IDENTITY_CGROUP_TRUNCATED;
  placePath(e, as + bin, s->cgroup, group);
  e->exe_len = bin;
  e->cgroup_len = group;
  return bin + group;
}

/* Sends the record: the opened file's path walked from (d, vm), then the
 * caller's executable's and its cgroup's, each behind the one before.
 * flags are record flags the form knows of the open itself.
 */
static __always_inline long sendRecord(void* ctx, struct identity_scratch* s, struct dentry* d,
                                       struct vfsmount* vm, __u32 flags) {
  struct identity_event* e = &s->event;
  __u32 walked;
  __u64 as, len;
  long sent;

  walked = walkOpened((__u64)d, (__u64)vm);
  as = walkedLen(walked);
  if (walked & FAM_WALK_CUT) flags |= FAM_IDENTITY_TRUNCATED;
  if (walked & FAM_WALK_RENAMED) flags |= FAM_IDENTITY_RENAMED;
  /* The three paths together never fill the area. */
  len = as + placeCaller(s, as, &flags);
  e->path_len = as;
  e->record_flags = flags;
  if (len > FAM_IDENTITY_AREA - 1) len = FAM_IDENTITY_AREA - 1;
  barrier_var(len);
  len &= FAM_IDENTITY_AREA - 1;
  sent = bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, e,
                               FAM_IDENTITY_HEADER_LEN + len);
  fam_ring_doorbell(&identity_state, &identity_bell);
  return sent;
}

#define FAM_O_ACCMODE 03
#define FAM_O_CREAT 0100
#define FAM_O_TRUNC 01000
#define FAM_O_PATH 010000000

/* The kind of access of an open with these flags: a refusal, an
 * execution, a read (neither access bit, neither O_TRUNC nor O_CREAT, or an
 * O_PATH open, which drops them all), or else a write. Flags that are the
 * file's alone have lost O_TRUNC, so such an open is never a read.
 */
static __always_inline __u32 accessKind(__u32 flags, __s32 error, __u32 recordFlags) {
  if (error) return FAM_ACCESS_REFUSED;
  if (flags & FAM_OPEN_EXEC) return FAM_ACCESS_EXECUTE;
  if (recordFlags & FAM_IDENTITY_FLAGS_FROM_FILE) return FAM_ACCESS_WRITE;
  if ((flags & FAM_O_ACCMODE) != 0) return FAM_ACCESS_WRITE;
  if (flags & FAM_O_PATH) return FAM_ACCESS_READ;
  return (flags & (FAM_O_TRUNC | FAM_O_CREAT)) ? FAM_ACCESS_WRITE : FAM_ACCESS_READ;
}

/* Counts a record that no ring took, by who and what as far as the tables
 * have room. Another CPU may make the same entry meanwhile: a refused
 * insert is looked up again before the next table is tried.
 */
static __always_inline void countLost(void* map, struct identity_lost_key* k, const char* comm) {
  struct identity_lost fresh = {.count = 1};
  struct identity_lost* v;

  v = bpf_map_lookup_elem(map, k);
  if (!v) {
    __builtin_memcpy(fresh.comm, comm, sizeof(fresh.comm));
    if (bpf_map_update_elem(map, k, &fresh, BPF_NOEXIST) == 0) return;
    v = bpf_map_lookup_elem(map, k);
  }
  if (v) {
    __sync_fetch_and_add(&v->count, 1);
    return;
  }
  /* Counted nowhere yet: the caller tries the next table. */
  k->kind |= 0x80000000u;
}

static __always_inline void lost(__u32 tgid, __u32 uid, __u32 what, __u32 kind, const char* comm) {
  struct identity_lost_key k = {.tgid = tgid, .uid = uid, .what = what, .kind = kind};
  __u32 zero = 0;
  __u64* unknown;

  countLost(&identity_lost, &k, comm);
  if (!(k.kind & 0x80000000u)) return;
  k.kind = kind;
  k.tgid = 0;
  countLost(&identity_lost_what, &k, comm);
  if (!(k.kind & 0x80000000u)) return;
  unknown = bpf_map_lookup_elem(&identity_lost_unknown, &zero);
  if (unknown) *unknown += 1;
}

/* Copies other bytes of a change's other name (s->other) into the record
 * at to. Global, so that both are bounded afresh: in a program that has
 * walked three paths, 6.1's verifier can give the sum of their bounded
 * lengths bounds that contradict each other, and then refuses the copy.
 */
__attribute__((noinline)) int placeOther(__u64 to, __u64 other) {
  struct identity_scratch* s = scratch();

  if (!s) return 0;
  barrier_var(to);
  if (to > 3 * FAM_IDENTITY_PATH_ROOM) to = 3 * FAM_IDENTITY_PATH_ROOM;
  barrier_var(other);
  if (other > FAM_CHANGE_OTHER_ROOM) other = FAM_CHANGE_OTHER_ROOM;
  if (other) bpf_probe_read_kernel(&s->event.path[to], other, s->other);
  return 0;
}

/* Sends a change's record: its path, which the form has put at the
 * area's start (as bytes, with record flags for it), then the caller's
 * executable's and cgroup's paths, then other bytes of s->other, the other
 * name the change names. The change's arguments are in e->change already.
 */
static __always_inline long sendChange(void* ctx, struct identity_scratch* s, __u64 as, __u64 other,
                                       __u32 flags) {
  struct identity_event* e = &s->event;
  __u64 len, to;
  long sent;

  barrier_var(as);
  if (as > FAM_IDENTITY_PATH_ROOM) as = FAM_IDENTITY_PATH_ROOM;
  to = as + placeCaller(s, as, &flags);
  barrier_var(to);
  if (to > 3 * FAM_IDENTITY_PATH_ROOM) to = 3 * FAM_IDENTITY_PATH_ROOM;
  if (other) placeOther(to, other);
  e->path_len = as;
  e->change.other_len = other;
  e->record_flags = flags | FAM_IDENTITY_CHANGE;
  len = to + other;
  if (len > FAM_IDENTITY_AREA - 1) len = FAM_IDENTITY_AREA - 1;
  barrier_var(len);
  len &= FAM_IDENTITY_AREA - 1;
  sent = bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, e,
                               FAM_IDENTITY_HEADER_LEN + len);
  if (sent != 0) lost(e->pid, e->uid, e->watched, FAM_ACCESS_CHANGE, e->comm);
  fam_ring_doorbell(&identity_state, &identity_bell);
  return sent;
}

/* The group of the open that e holds so far (its uid, flags, error). */
static __always_inline void foldKey(struct identity_event* e, struct inode* inode, struct dentry* d,
                                    struct vfsmount* vm, __u32 recordFlags) {
  struct task_struct* leader = bpf_get_current_task_btf()->group_leader;
  struct identity_fold_key* k = &e->fold;

  k->start = leader->start_time;
  k->inode = (__u64)inode;
  k->dentry = (__u64)d;
  k->mnt = (__u64)vm;
  k->tgid = e->pid;
  k->exec = (__u32)leader->self_exec_id;
  k->uid = e->uid;
  k->kind = accessKind(e->flags, e->error, recordFlags);
}

/* *at += v, atomically, giving the value before: two threads of a process
 * that make groups at the same moment get slots of their own. Given as its
 * bytes for the reason fam_full_barrier() is (doorbell.bpf.h):
 *   r2 = atomic_fetch_add((u32 *)(r1 + 0), r2)
 * (BPF_STX | BPF_W | BPF_ATOMIC, dst r1, src r2, imm BPF_ADD | BPF_FETCH).
 */
static __always_inline __u64 fetchAdd32(__u32* at, __u32 v) {
  register __u32* p asm("r1") = at;
  register __u64 value asm("r2") = v;

  asm volatile(".byte 0xc3, 0x21, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00"
               : "+r"(value)
               : "r"(p)
               : "memory");
  return value & 0xffffffffu;
}

/* Makes the group of key, which had its line: in the process's own slots,
 * so that its end can let it go; none where the process has no slot left
 * (its further opens that way are then each sent).
 */
static __always_inline void makeGroup(struct identity_fold_key* key) {
  struct identity_fold_proc* p = bpf_map_lookup_elem(&identity_fold_procs, &key->tgid);
  __u64 zero = 0;
  __u64 slot;

  if (p && p->start != key->start) {
    /* A process of the pid before, whose end was not seen. */
    bpf_map_delete_elem(&identity_fold_procs, &key->tgid);
    p = 0;
  }
  if (!p) {
    struct identity_fold_proc* fresh;
    __u32 zeroKey = 0;

    fresh = bpf_map_lookup_elem(&identity_fold_proc_scratch, &zeroKey);
    if (!fresh) return;
    __builtin_memset(fresh, 0, sizeof(*fresh));
    fresh->start = key->start;
    bpf_map_update_elem(&identity_fold_procs, &key->tgid, fresh, BPF_NOEXIST);
    p = bpf_map_lookup_elem(&identity_fold_procs, &key->tgid);
    if (!p) return;
  }
  slot = fetchAdd32(&p->groups, 1);
  if (slot >= FAM_PROC_GROUPS) return;
  if (bpf_map_update_elem(&identity_folds, key, &zero, BPF_NOEXIST) != 0) return;
  /* Bounded again on the register the store uses (see walkedLen()). */
  barrier_var(slot);
  if (slot >= FAM_PROC_GROUPS) return;
  __builtin_memcpy(&p->keys[slot], key, sizeof(*key));
}

/* The exceptions (bits) that the caller is among, of those in want: its
 * user or login user, its executable's file, its cgroup or one above it.
 */
static __always_inline __u64 callerExcepted(const struct identity_policy* p, __u32 uid,
                                            __u32 loginuid, __u64 want) {
  __u64 is = 0;
  __u64* bits;

  if (p->has & FAM_POLICY_USERS) {
    bits = bpf_map_lookup_elem(&identity_except_uids, &uid);
    if (bits) is |= *bits;
    if (loginuid != uid) {
      bits = bpf_map_lookup_elem(&identity_except_uids, &loginuid);
      if (bits) is |= *bits;
    }
    if (is & want) return is & want;
  }
  if (p->has & FAM_POLICY_EXES) {
    struct task_struct* task = bpf_get_current_task_btf();
    struct inode* inode = task->mm->exe_file->f_inode;
    struct identity_inode_key k = {};
    struct identity_subject* x;

    if (inode) {
      k.dev = inode->i_sb->s_dev;
      k.ino = inode->i_ino;
      x = bpf_map_lookup_elem(&identity_except_exes, &k);
      if (x && (!(x->flags & FAM_FILE_GENERATION) || inode->i_generation == x->generation))
        is |= x->bits;
      if (is & want) return is & want;
    }
  }
  if (p->levels) {
    /* The levels are as the monitor's view of the hierarchy counts them.
     * Inside a cgroup namespace (a container, a test's systemd) its root
     * lies deeper in the kernel's own hierarchy, whose levels the helper
     * takes: so every ancestor of the caller from the shallowest excepted
     * level down is looked up. Ids are unique, so a hit at any level is
     * that cgroup; the walk ends at the caller's own cgroup.
     */
    const __u32 levels = p->levels;

#pragma unroll
    for (int level = 0; level < FAM_POLICY_CGROUP_LEVELS; level++) {
      __u64 id;

      /* Above the shallowest excepted level: no excepted cgroup there. */
      if (!(levels & ((2u << level) - 1))) continue;
      id = bpf_get_current_ancestor_cgroup_id(level);
      if (!id) break;
      bits = bpf_map_lookup_elem(&identity_except_cgroups, &id);
      if (bits && (*bits & want)) return *bits & want;
    }
  }
  return is & want;
}

/* Whether the path of index leaves out an access of kind by this caller:
 * a kind it does not report, or a caller it excepts. A refusal or an
 * attempt is left out by an exception only where it says so. One array
 * lookup for a path with no policy.
 */
static __always_inline int leftOut(__u32 index, __u32 kind, __u32 uid, __u32 loginuid) {
  const struct identity_policy* p = bpf_map_lookup_elem(&identity_policy, &index);
  const int refused = kind == FAM_ACCESS_REFUSED || kind == FAM_ACCESS_ATTEMPT;
  __u64 want;

  if (!p) return 0;
  if (p->skip & (1u << (refused ? FAM_ACCESS_REFUSED : kind))) return 1;
  want = refused ? p->except_refused : p->except;
  if (!want) return 0;
  return callerExcepted(p, uid, loginuid, want) != 0;
}

/* Whether the open that e holds (its path, caller, flags and error) is
 * left out by its path's policy. Asked before the open's path and group are
 * read: an open left out pays for nothing it would not use.
 */
static __always_inline int openLeftOut(const struct identity_event* e, __u32 recordFlags) {
  return leftOut(e->watched, accessKind(e->flags, e->error, recordFlags), e->uid, e->loginuid);
}

/* Reports an open of a watched file whose caller admitCaller() admitted,
 * whose flags and error e holds, and that openLeftOut() kept: counted where
 * its group had its line already, else sent, and its group made once the
 * record is in a ring. A record no ring had room for is counted as lost.
 */
static __always_inline void report(void* ctx, struct identity_scratch* s, struct inode* inode,
                                   struct dentry* d, struct vfsmount* vm, __u32 recordFlags) {
  struct identity_event* e = &s->event;
  __u64* count;

  int fold;

  fold = foldsRepeats();
  foldKey(e, inode, d, vm, recordFlags);
  if (fold) {
    count = bpf_map_lookup_elem(&identity_folds, &e->fold);
    if (count) {
      __sync_fetch_and_add(count, 1);
      return;
    }
  }
  describeCaller(e);
  if (sendRecord(ctx, s, d, vm, recordFlags | (fold ? FAM_IDENTITY_FOLDED : 0)) != 0) {
    lost(e->pid, e->uid, e->watched, e->fold.kind, e->comm);
    return;
  }
  if (fold) makeGroup(&e->fold);
}

/* The hash of a watched name, as the text probe computes it: djb2, additive
 * form, up to the first zero byte.
 */
static __always_inline __u32 nameHash(const char* name) {
  __u32 h = 5381;

  for (__u32 i = 0; i != FAM_FILENAME_LEN; i += 16) {
    const unsigned char* p = (const unsigned char*)name + i;

    asm volatile("" : "+r"(p));
#pragma unroll
    for (int j = 0; j < 16; j++) {
      if (p[j] == 0) return h;
      h = h * 33 + p[j];
    }
  }
  return h;
}

#define FAM_NR_OPENAT 257 /* x86-64 */

/* Marks the calling thread's openat, if that is the call in progress, as
 * told: its failure is not an attempt to tell again.
 */
static __always_inline void claimOpenat(void) {
  struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
  __u32 tid = (__u32)bpf_get_current_pid_tgid();
  __u32 one = 1;

  if (BPF_CORE_READ(regs, orig_ax) != FAM_NR_OPENAT) return;
  bpf_map_update_elem(&identity_claims, &tid, &one, BPF_ANY);
}

/* At the exit of an openat that failed with error and that nothing told:
 * where it named a watched path (its text, as the text probe reads it),
 * the attempt is sent, as the text probe's record would have been, with
 * its error, or counted where the same attempt had its line already (a
 * group of the process, user, name and error). The name is read again from
 * the caller's memory, which the call has done with: an attempt is what
 * the caller asked for.
 */
static __always_inline void tellAttempt(void* ctx, long error) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
  __u32 tid = (__u32)bpf_get_current_pid_tgid();
  struct identity_scratch* s;
  struct identity_attempt* a;
  struct task_struct* parent;
  __u32 hash;

  if (bpf_map_lookup_elem(&identity_claims, &tid)) {
    bpf_map_delete_elem(&identity_claims, &tid);
    return;
  }
  s = scratch();
  if (!s) return;
  a = &s->attempt;
  if (bpf_probe_read_user_str(a->filename, sizeof(a->filename),
                              (const void*)BPF_CORE_READ(regs, si)) <= 0)
    return;
  hash = nameHash(a->filename);
  if (!bpf_map_lookup_elem(&identity_text_hashes, &hash)) return;
  a->uid = (__u32)bpf_get_current_uid_gid();
  parent = BPF_CORE_READ(task, real_parent);
  a->loginuid = parent ? BPF_CORE_READ(parent, loginuid.val) : 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &a->uid)) return;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &a->loginuid)) return;
  {
    const __u32* index = bpf_map_lookup_elem(&identity_hash_index, &hash);

    if (index && leftOut(*index, FAM_ACCESS_ATTEMPT, a->uid, a->loginuid)) return;
  }
  a->pid = bpf_get_current_pid_tgid() >> 32;
  a->flags = (__u32)BPF_CORE_READ(regs, dx);
  a->watched = 0;
  a->error = (__s32)-error;
  a->path_len = 0;
  a->record_flags = FAM_IDENTITY_ATTEMPT;
  {
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    struct identity_fold_key* k = &a->fold;
    const int fold = foldsRepeats();
    __u64* count;

    k->start = BPF_CORE_READ(leader, start_time);
    k->inode = 0;
    k->dentry = hash;
    k->mnt = (__u64)(__u32)a->error;
    k->tgid = a->pid;
    k->exec = (__u32)BPF_CORE_READ(leader, self_exec_id);
    k->uid = a->uid;
    k->kind = FAM_ACCESS_ATTEMPT;
    if (fold) {
      a->record_flags |= FAM_IDENTITY_FOLDED;
      count = bpf_map_lookup_elem(&identity_folds, k);
      if (count) {
        __sync_fetch_and_add(count, 1);
        return;
      }
    }
    bpf_get_current_comm(a->comm, sizeof(a->comm));
    if (bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, a, sizeof(*a)) != 0) {
      lost(a->pid, a->uid, hash, FAM_ACCESS_ATTEMPT, a->comm);
    } else if (fold) {
      makeGroup(k);
    }
  }
  fam_ring_doorbell(&identity_state, &identity_bell);
}

/* A process's last thread ends: where it had groups, the monitor is told
 * their last counts, and they go. Nobody waits for that: the record rings
 * no doorbell, and goes with the reader's next wake-up (within a second,
 * when its summaries are due), so that a process that opened once costs
 * the reader one wake-up, not two. Where the record finds no room the
 * groups stay, for the monitor to find the process gone and let them go.
 */
static __always_inline int tellExit(void* ctx) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct identity_fold_proc* p;
  struct identity_exited* x;
  __u32 zero = 0;
  __u32 n = 0;

  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  p = bpf_map_lookup_elem(&identity_fold_procs, &tgid);
  if (!p) return 0;
  x = bpf_map_lookup_elem(&identity_exited_scratch, &zero);
  if (!x) return 0;
  __builtin_memset(x, 0, sizeof(*x));
  x->pid = tgid;
  x->record_flags = FAM_IDENTITY_EXITED;
  x->start = p->start;
  /* Each slot's group in the slot's own place of the record, the unused
   * ones zero: the record's length is then a constant's.
   */
#pragma unroll
  for (int i = 0; i < FAM_PROC_GROUPS; i++) {
    __u64* count;

    if (p->keys[i].tgid == 0) continue;
    count = bpf_map_lookup_elem(&identity_folds, &p->keys[i]);
    if (!count) continue;
    __builtin_memcpy(&x->ends[i].key, &p->keys[i], sizeof(x->ends[i].key));
    x->ends[i].count = *count;
    n = i + 1;
  }
  x->groups = n;
  if (bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, x, sizeof(*x)) == 0) {
#pragma unroll
    for (int i = 0; i < FAM_PROC_GROUPS; i++) {
      if (p->keys[i].tgid != 0) bpf_map_delete_elem(&identity_folds, &p->keys[i]);
    }
  }
  bpf_map_delete_elem(&identity_fold_procs, &tgid);
  return 0;
}

#endif
