// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* The identity probe: reports each successful open of a watched file,
 * however the caller named it.
 *
 * It runs where an open has produced a descriptor: at the return of each
 * open system call and at io_uring's completion of an open. The descriptor
 * is looked up in the caller's table and the file matched by what it is,
 * (device, inode), or, for a file put in a watched place by rename since
 * the monitor last looked, by its directory and name. The text a caller
 * passed plays no part, so a page that was not in memory or a buffer that
 * another thread rewrites cannot hide the open.
 *
 * Every open on the machine runs this up to the two lookups, so that part
 * is a handful of reads; the flags, ids and the path are read only for a
 * watched file.
 */
#include "identity.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "identity_kernel.h"

/* (device, inode) of each watched file to its watched path's index. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct identity_inode_key);
  __type(value, __u32);
  __uint(max_entries, FAM_IDENTITY_FILE_CAPACITY);
} identity_files SEC(".maps");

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
  __uint(max_entries, FAM_WATCHED_PATH_CAPACITY);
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

/* The probe is built in two forms, and the monitor loads the first that
 * the running kernel accepts. The typed form makes the opened file's
 * address a typed pointer (bpf_rdonly_cast, Linux 6.2 and later) and reads
 * its fields with plain loads; the other reads each field with a helper
 * call, which every kernel with BTF allows. Only the reads of a file that
 * every open makes differ; what a watched open reads is read by helper
 * calls in both.
 */
#ifdef FAM_TYPED_READS
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym;
#define KERNEL_VIEW(raw, type) \
  ((struct type*)bpf_rdonly_cast(raw, bpf_core_type_id_kernel(struct type)))
#define KERNEL_FIELD(p, field) ((p)->field)
#else
#define KERNEL_VIEW(raw, type) (raw)
#define KERNEL_FIELD(p, field) BPF_CORE_READ(p, field)
#endif

#define FAM_O_CREAT_WRONLY_TRUNC 01101 /* what creat(2) passes to open */
#define FAM_IORING_OP_OPENAT 18
#define FAM_IORING_OP_OPENAT2 28

static __always_inline struct file* fileOf(long fd) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct fdtable* fdt = task->files->fdt;
  struct file** fds;
  struct file* f = 0;

  if (fd < 0 || (unsigned long)fd >= fdt->max_fds) return 0;
  fds = fdt->fd;
  bpf_probe_read_kernel(&f, sizeof(f), &fds[fd]);
  return f;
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
  __u32 zero = 0;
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
  parent = BPF_CORE_READ(d, d_parent);
  if (parent == d) {
    w->done = 1;
    return 1;
  }
  off = w->off;
  if (off > FAM_IDENTITY_PATH_LEN - FAM_NAME_LEN) return 1;
  s = bpf_map_lookup_elem(&identity_scratch, &zero);
  if (!s) return 1;
  n = bpf_probe_read_kernel_str(&s->event.path[off & (FAM_IDENTITY_PATH_LEN - 1)], FAM_NAME_LEN,
                                BPF_CORE_READ(d, d_name.name));
  if (n <= 0) return 1;
  w->off = off + n;
  w->d = parent;
  return 0;
}

/* The opened file's path as the caller's /proc/<pid>/fd/<n> link shows it:
 * up the dentries to the caller's root, crossing mounts to where each is
 * mounted, so a bind mount or a hard link shows the name used. Returns the
 * bytes written.
 */
static __always_inline __u32 walkPath(struct task_struct* task, struct file* f,
                                      struct identity_event* e) {
  struct walk w = {};

  w.mntOffset = bpf_core_field_offset(struct mount, mnt);
  w.d = BPF_CORE_READ(f, f_path.dentry);
  w.vm = BPF_CORE_READ(f, f_path.mnt);
  w.m = (struct mount*)((char*)w.vm - w.mntOffset);
  w.rootDentry = BPF_CORE_READ(task, fs, root.dentry);
  w.rootMnt = BPF_CORE_READ(task, fs, root.mnt);
  bpf_loop(FAM_IDENTITY_DEPTH, walkStep, &w, 0);
  e->record_flags = w.done ? 0 : FAM_IDENTITY_TRUNCATED;
  return w.off > FAM_IDENTITY_PATH_LEN ? FAM_IDENTITY_PATH_LEN : w.off;
}

/* The index of the watched path that f is, or -1. */
static __always_inline long matchFile(struct file* raw, struct identity_scratch* s) {
  struct file* f = KERNEL_VIEW(raw, file);
  struct identity_inode_key k = {};
  struct identity_prefix_key p = {};
  const unsigned char* name;
  struct super_block* sb;
  struct inode* inode;
  struct dentry* d;
  struct dentry* up;
  struct inode* dir;
  __u32* index;

  inode = KERNEL_FIELD(f, f_inode);
  sb = KERNEL_FIELD(inode, i_sb);
  k.dev = KERNEL_FIELD(sb, s_dev);
  k.ino = KERNEL_FIELD(inode, i_ino);
  index = bpf_map_lookup_elem(&identity_files, &k);
  if (index) return *index;

  d = KERNEL_FIELD(f, f_path.dentry);
  up = KERNEL_FIELD(d, d_parent);
  dir = KERNEL_FIELD(up, d_inode);
  sb = KERNEL_FIELD(dir, i_sb);
  p.dev = KERNEL_FIELD(sb, s_dev);
  p.dir = KERNEL_FIELD(dir, i_ino);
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
  return index ? *index : -1;
}

/* Reports the open that gave fd, if it opened a watched file. The flags are
 * read only then: for a syscall, from the registers the call was made with,
 * which the kernel keeps until it returns.
 */
static __always_inline int reportOpen(void* ctx, long fd, int how, __u32 given) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct task_struct* parent;
  struct identity_scratch* s;
  struct identity_event* e;
  struct file* f;
  struct pt_regs* regs;
  __u64 uid_gid;
  __u32 zero = 0;
  __u32 len;
  long watched;

  f = fileOf(fd);
  if (!f) return 0;
  s = bpf_map_lookup_elem(&identity_scratch, &zero);
  if (!s) return 0;
  watched = matchFile(f, s);
  if (watched < 0) return 0;

  e = &s->event;
  uid_gid = bpf_get_current_uid_gid();
  e->uid = (__u32)uid_gid;
  parent = BPF_CORE_READ(task, real_parent);
  e->loginuid = parent ? BPF_CORE_READ(parent, loginuid.val) : 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &e->uid)) return 0;
  if (bpf_map_lookup_elem(&identity_ignore_uids, &e->loginuid)) return 0;

  e->pid = bpf_get_current_pid_tgid() >> 32;
  e->watched = (__u32)watched;
  e->fd = (__s32)fd;
  /* The caller's thread's command, as in an Event line; an io_uring open
   * may complete on one of the process's io_uring workers, so there it is
   * the process's own.
   */
  if (how == 4)
    BPF_CORE_READ_STR_INTO(&e->comm, task, group_leader, comm);
  else
    bpf_get_current_comm(e->comm, sizeof(e->comm));

  regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
  switch (how) {
    case 0: /* openat, open_by_handle_at: the third argument */
      e->flags = (__u32)BPF_CORE_READ(regs, dx);
      break;
    case 1: /* open: the second */
      e->flags = (__u32)BPF_CORE_READ(regs, si);
      break;
    case 2:
      e->flags = FAM_O_CREAT_WRONLY_TRUNC;
      break;
    case 3: { /* openat2: struct open_how, which the kernel has just read */
      const struct open_how* h = (const struct open_how*)BPF_CORE_READ(regs, dx);
      __u64 flags = 0;

      bpf_probe_read_user(&flags, sizeof(flags), &h->flags);
      e->flags = (__u32)flags;
      break;
    }
    default: /* io_uring: the request's own */
      e->flags = given;
  }

  len = walkPath(task, f, e);
  e->path_len = len;
  bpf_perf_event_output(ctx, &identity_events, BPF_F_CURRENT_CPU, e, FAM_IDENTITY_HEADER_LEN + len);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_openat")
int identity_openat(struct sys_exit_args* ctx) { return reportOpen(ctx, ctx->ret, 0, 0); }

SEC("tracepoint/syscalls/sys_exit_open")
int identity_open(struct sys_exit_args* ctx) { return reportOpen(ctx, ctx->ret, 1, 0); }

SEC("tracepoint/syscalls/sys_exit_creat")
int identity_creat(struct sys_exit_args* ctx) { return reportOpen(ctx, ctx->ret, 2, 0); }

SEC("tracepoint/syscalls/sys_exit_openat2")
int identity_openat2(struct sys_exit_args* ctx) { return reportOpen(ctx, ctx->ret, 3, 0); }

SEC("tracepoint/syscalls/sys_exit_open_by_handle_at")
int identity_open_by_handle_at(struct sys_exit_args* ctx) {
  return reportOpen(ctx, ctx->ret, 0, 0);
}

/* An io_uring open's result is the descriptor, unless it went into the
 * ring's own file table (file_slot set), which no descriptor names.
 */
SEC("tracepoint/io_uring/io_uring_complete")
int identity_io_uring(struct io_uring_complete_args* ctx) {
  const struct io_kiocb* req = (const struct io_kiocb*)ctx->req;
  const struct io_open* open = (const struct io_open*)ctx->req;
  __u8 op = BPF_CORE_READ(req, opcode);
  __u64 flags;

  if (op != FAM_IORING_OP_OPENAT && op != FAM_IORING_OP_OPENAT2) return 0;
  if (ctx->res < 0 || BPF_CORE_READ(open, file_slot) != 0) return 0;
  flags = BPF_CORE_READ(open, how.flags);
  return reportOpen(ctx, ctx->res, 4, (__u32)flags);
}
