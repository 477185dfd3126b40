// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* The identity probe at the system calls' exits: reports each successful
 * open of a watched file, however the caller named it, on kernels that
 * refuse BPF trampolines.
 *
 * It runs where an open has produced a descriptor: at the return of each
 * open system call and at io_uring's completion of an open. The descriptor
 * is looked up in the caller's table and the file matched by what it is,
 * (device, inode), or, for a file put in a watched place by rename since
 * the monitor last looked, by its directory and name. The text a caller
 * passed plays no part, so a page that was not in memory or a buffer that
 * another thread rewrites cannot hide the open.
 */
#include "identity.h"
#include "identity_kernel.h"
/* after the kernel's types, which it uses */
#include <bpf/bpf_helpers.h>

#ifdef FAM_TYPED_READS
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym;
#define KERNEL_VIEW(raw, type) \
  ((struct type*)bpf_rdonly_cast(raw, bpf_core_type_id_kernel(struct type)))
#define KERNEL_FIELD(p, field) ((p)->field)
#else
#define KERNEL_VIEW(raw, type) (raw)
#define KERNEL_FIELD(p, field) BPF_CORE_READ(p, field)
#endif

#include "identity_match.bpf.h"

#define FAM_O_CREAT_WRONLY_TRUNC 01101 /* what creat(2) passes to open */
/* The flags an open call passes on (the kernel's VALID_OPEN_FLAGS); the
 * calls drop every other bit of their argument unseen, so a line shows none
 * of them, the exec bit among them.
 */
#define FAM_VALID_OPEN_FLAGS 037777703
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

/* The index of the watched path that f is, -1, or FAM_TREE_TOO_DEEP. */
static __always_inline long matchFile(struct file* raw, struct identity_scratch* s) {
  struct file* f = KERNEL_VIEW(raw, file);
  long watched = matchInode(KERNEL_FIELD(f, f_inode));

  if (watched < 0) watched = matchName(KERNEL_FIELD(f, f_path.dentry), s, 0);
  if (watched < 0) watched = matchTreeOf(&f->f_path);
  return watched;
}

#define FAM_FMODE_CREATED 0x100000 /* f_mode: this open made the file */

/* openat2's flags: the file's alone. The kernel's copy of struct open_how
 * is on its stack, out of reach here, and the caller's may have been
 * rewritten by another thread since the kernel read it (or is gone: a
 * discarded page reads as nothing), so nothing in user memory can say what
 * the open did. The file keeps its access mode and O_APPEND and the like;
 * the kernel drops O_TRUNC, O_EXCL, O_NOCTTY and O_CREAT from it once the
 * open is made, and FMODE_CREATED gives O_CREAT back where the open made
 * the file. The record is marked so: such an open may have emptied the file.
 */
static __always_inline __u32 openat2Flags(struct file* f) {
  __u32 flags = BPF_CORE_READ(f, f_flags) & ~FAM_O_LARGEFILE;

  if (BPF_CORE_READ(f, f_mode) & FAM_FMODE_CREATED) flags |= FAM_O_CREAT;
  return flags;
}

/* Reports the open that gave fd, if it opened a watched file. The flags are
 * read only then: for a syscall, from the registers the call was made with,
 * which the kernel keeps until it returns; for openat2, from the file.
 */
static __always_inline int reportOpen(void* ctx, long fd, int how, __u32 given) {
  struct identity_scratch* s;
  struct identity_event* e;
  struct file* f;
  struct pt_regs* regs;
  struct path at = {};
  __u32 recordFlags;
  long watched;

  f = fileOf(fd);
  if (!f) return 0;
  s = scratch();
  if (!s) return 0;
  watched = matchFile(f, s);
  if (watched < 0) {
    countTooDeep(watched);
    return 0;
  }

  e = &s->event;
  if (!admitCaller(e, (__u32)bpf_get_current_uid_gid())) return 0;
  e->watched = (__u32)watched;
  e->error = 0;

  /* The helper gives the registers as the kernel's type: plain loads. */
  regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
  recordFlags = 0;
  switch (how) {
    case 0: /* openat, open_by_handle_at: the third argument */
      e->flags = (__u32)regs->dx & FAM_VALID_OPEN_FLAGS;
      break;
    case 1: /* open: the second */
      e->flags = (__u32)regs->si & FAM_VALID_OPEN_FLAGS;
      break;
    case 2:
      e->flags = FAM_O_CREAT_WRONLY_TRUNC;
      break;
    case 3:
      e->flags = openat2Flags(f);
      recordFlags = FAM_IDENTITY_FLAGS_FROM_FILE;
      break;
    default: /* io_uring: the request's own */
      e->flags = given;
  }
  if (openLeftOut(e, recordFlags)) return 0;
  /* The path in one read, as the numbers the walk takes. */
  bpf_core_read(&at, sizeof(at), &f->f_path);
  report(ctx, s, KERNEL_FIELD(KERNEL_VIEW(f, file), f_inode), at.dentry, at.mnt, recordFlags);
  return 0;
}

/* openat's exit: the open it made, or the attempt it was. */
SEC("tracepoint/syscalls/sys_exit_openat")
int identity_openat(struct sys_exit_args* ctx) {
  if (ctx->ret < 0) {
    tellAttempt(ctx, ctx->ret);
    return 0;
  }
  return reportOpen(ctx, ctx->ret, 0, 0);
}

SEC("tracepoint/sched/sched_process_exit")
int identity_exit(void* ctx) { return tellExit(ctx); }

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

/* Changes: each system call that changes a file or its entry without
 * opening it, at its exit. These calls alone pay for it: an open pays
 * nothing more. The file is matched by its descriptor where the call names
 * it by one (fchmod, ftruncate, an empty name with AT_EMPTY_PATH, ...), as
 * an open's is; a name is matched as the caller gave it: a name alone, in
 * the directory of its descriptor or the current one, by the watched
 * entries' directories and names, and a path from the root by its text.
 * Only a change made, or one a permission check refused, is told.
 */
#define FAM_AT_FDCWD (-100)
#define FAM_EPERM 1
#define FAM_EACCES 13

/* The index of the watched tree that dir, on dev, is or is beneath, or -1:
 * a name in it is beneath the tree. Within dir's file system, as the walk
 * of a hard link's names is.
 */
static __always_inline long treeOfDir(struct dentry* dir, __u32 dev) {
  __u32* devFlags = bpf_map_lookup_elem(&identity_tree_devs, &dev);
  __u64 at = 0;
  int found;

  if (!devFlags || !(*devFlags & FAM_TREE_DEV_HOLDS)) return -1;
  bpf_probe_read_kernel(&at, sizeof(at), &dir);
  found = matchTree(at, 0, FAM_TREE_DEV_HOLDS | FAM_TREE_WALK_SELF);
  return found >= 0 ? found : -1;
}

/* Whether bit len of words is set. */
static __always_inline int lenBit(const __u64* words, __u32 len) {
  return (words[(len >> 6) & (FAM_TEXT_LEN_WORDS - 1)] >> (len & 63)) & 1;
}

/* Whether a watched text may have hash h. */
static __always_inline int hashBit(const struct identity_text_lens* lens, __u32 h) {
  const __u32 bit = fam_text_hash_bit(h);

  return (lens->hashes[(bit >> 6) & (FAM_TEXT_HASH_BITS / 64 - 1)] >> (bit & 63)) & 1;
}

/* The index of the watched path that the text from the root in
 * s->event.path (len bytes) is, or of the deepest watched tree whose text
 * (as configured, with its last '/') it starts with, or -1. The text is
 * hashed as the watched ones are, and a hash is looked up only at a length
 * some watched text has and where a watched text's hash has its bit: most
 * names pay the hashing of their bytes and no lookup. The monitor checks
 * the text itself against the watched one. A global function, verified
 * once on its own: each byte where the text may end would otherwise take
 * the rest of its caller's program with it.
 */
__attribute__((noinline)) int matchRootText(__u32 len) {
  const __u32 zero = 0;
  const struct identity_text_lens* lens = bpf_map_lookup_elem(&identity_text_lens, &zero);
  struct identity_scratch* s = scratch();
  int found = -1;
  __u32 h = 5381;
  __u32* index;

  if (!lens || !s) return -1;
  for (__u32 i = 0; i != FAM_FILENAME_LEN; i += 16) {
    const unsigned char* p = (const unsigned char*)s->event.path + i;

    asm volatile("" : "+r"(p));
#pragma unroll
    for (int j = 0; j < 16; j++) {
      if (p[j] == 0) goto whole;
      h = h * 33 + p[j];
      if (p[j] == '/' && lenBit(lens->tree, i + j + 1) && hashBit(lens, h)) {
        index = bpf_map_lookup_elem(&identity_hash_index, &h);
        if (index) found = (int)*index;
      }
    }
  }
whole:
  if (!lenBit(lens->exact, len) || !hashBit(lens, h)) return found;
  index = bpf_map_lookup_elem(&identity_hash_index, &h);
  return index ? (int)*index : found;
}

/* Whether the relative name in s->event.path goes up a directory: one
 * that does is not beneath its start's tree by its text. Global, as
 * matchRootText is.
 */
__attribute__((noinline)) int climbsOut(void) {
  struct identity_scratch* s = scratch();
  const char* name;

  if (!s) return 1;
  name = s->event.path;
  for (__u32 i = 0; i + 1 < FAM_FILENAME_LEN; i++) {
    const char c = name[i & (FAM_FILENAME_LEN - 1)];

    if (c == 0) return 0;
    if (c == '.' && (i == 0 || name[(i - 1) & (FAM_FILENAME_LEN - 1)] == '/') &&
        name[(i + 1) & (FAM_FILENAME_LEN - 1)] == '.') {
      const char after = i + 2 < FAM_FILENAME_LEN ? name[(i + 2) & (FAM_FILENAME_LEN - 1)] : 0;

      if (after == 0 || after == '/') return 1;
    }
  }
  return 0;
}

/* The tree a relative name is beneath by the directory it starts in, but
 * for a name that climbs out of it.
 */
static __always_inline long treeOfName(struct dentry* dir, __u32 dev) {
  long found = treeOfDir(dir, dev);

  return found >= 0 && climbsOut() ? -1 : found;
}

/* The index of the watched entry name (its len bytes, s->event.path) in
 * the directory of dfd, or of the watched tree it is beneath, or -1. A
 * path from the root is matched by its text; a relative one by the
 * directory it starts in: a name alone there by the watched entries'
 * directories and names, and any name by the tree that directory is in.
 */
static __always_inline long matchEntryText(long dfd, __u32 len, struct identity_scratch* s) {
  struct identity_prefix_key p = {};
  const char* name = s->event.path;
  struct dentry* dir;
  struct inode* inode;
  __u32* index;

  if (name[0] == '/') return matchRootText(len);
  if (dfd == FAM_AT_FDCWD) {
    struct task_struct* task = bpf_get_current_task_btf();

    dir = task->fs->pwd.dentry;
  } else {
    struct file* f = fileOf(dfd);

    if (!f) return -1;
    dir = KERNEL_FIELD(KERNEL_VIEW(f, file), f_path.dentry);
  }
  inode = BPF_CORE_READ(dir, d_inode);
  if (!inode) return -1;
  p.dev = BPF_CORE_READ(inode, i_sb, s_dev);
  p.dir = BPF_CORE_READ(inode, i_ino);
  {
    struct identity_inode_key dk = {.dev = p.dev, .ino = p.dir};

    if (!bpf_map_lookup_elem(&identity_dirs, &dk)) return treeOfName(dir, p.dev);
  }
  p.len = len;
  if (bpf_probe_read_kernel_str(p.prefix, sizeof(p.prefix), name) <= 0) return -1;
  if (p.len >= FAM_NAME_PREFIX_LEN) bpf_probe_read_kernel(p.prefix, sizeof(p.prefix), name);
  if (!bpf_map_lookup_elem(&identity_prefixes, &p)) return treeOfName(dir, p.dev);
  __builtin_memset(&s->key, 0, sizeof(s->key));
  s->key.dev = p.dev;
  s->key.dir = p.dir;
  if (bpf_probe_read_kernel_str(s->key.name, sizeof(s->key.name), name) <= 0) return -1;
  index = bpf_map_lookup_elem(&identity_names, &s->key);
  return index ? (long)*index : treeOfName(dir, p.dev);
}

/* What a change's exit gives reportChange: the call's result, the file by
 * a descriptor and a name in its directory (name 0: the descriptor's own
 * file), and what the change did.
 */
struct change {
  long ret;
  long dfd;
  const char* name;
  const char* other; /* the other name, the caller's; 0 for none */
  __u32 kernel;      /* the names are the kernel's copies, not the caller's */
  __u32 action;
  __u32 mode;
  __u32 owner;
  __u32 group;
};

/* A name of a change into dst: the caller's, or the kernel's copy. */
static __always_inline long readName(char* dst, __u32 size, const char* name, __u32 kernel) {
  return kernel ? bpf_probe_read_kernel_str(dst, size, name)
                : bpf_probe_read_user_str(dst, size, name);
}

static __always_inline int reportChange(void* ctx, const struct change* c) {
  struct identity_scratch* s;
  struct identity_event* e;
  struct file* f = 0;
  __u32 flags = 0, text = 0;
  __u64 as = 0, other = 0;
  long watched, n = 0;

  if (c->ret != 0 && c->ret != -FAM_EPERM && c->ret != -FAM_EACCES) return 0;
  s = scratch();
  if (!s) return 0;
  e = &s->event;
  if (c->name) {
    n = readName(e->path, FAM_FILENAME_LEN, c->name, c->kernel);
    if (n <= 0) return 0;
  }
  if (n > 1) {
    watched = matchEntryText(c->dfd, (__u32)(n - 1), s);
    text = FAM_CHANGE_PATH_TEXT;
    as = (__u64)n;
  } else {
    /* No name, or an empty one (AT_EMPTY_PATH): the descriptor's file. */
    f = fileOf(c->dfd);
    if (!f) return 0;
    watched = matchFile(f, s);
  }
  if (watched < 0) {
    countTooDeep(watched);
    return 0;
  }
  if (!admitCaller(e, (__u32)bpf_get_current_uid_gid())) return 0;
  if (leftOut((__u32)watched, c->ret ? FAM_ACCESS_REFUSED : FAM_ACCESS_CHANGE, e->uid, e->loginuid))
    return 0;
  e->watched = (__u32)watched;
  e->error = (__s32)-c->ret;
  e->flags = 0;
  describeCaller(e);
  if (f) {
    __u32 walked =
        walkOpened((__u64)BPF_CORE_READ(f, f_path.dentry), (__u64)BPF_CORE_READ(f, f_path.mnt));

    as = walkedLen(walked);
    if (walked & FAM_WALK_CUT) flags |= FAM_IDENTITY_TRUNCATED;
    if (walked & FAM_WALK_RENAMED) flags |= FAM_IDENTITY_RENAMED;
  }
  if (c->other) {
    n = readName(s->other, sizeof(s->other), c->other, c->kernel);
    if (n > 0) {
      other = (__u64)n;
      text |= FAM_CHANGE_OTHER_TEXT;
    }
  }
  __builtin_memset(&e->change, 0, sizeof(e->change));
  e->change.action = c->action;
  e->change.mode = c->mode;
  /* A chown's ids as the kernel's, looked up for a watched file alone. */
  e->change.owner =
      c->action == FAM_CHANGE_CHOWN ? kernelId(&callerNamespace()->uid_map, c->owner) : c->owner;
  e->change.group =
      c->action == FAM_CHANGE_CHOWN ? kernelId(&callerNamespace()->gid_map, c->group) : c->group;
  e->change.text = text;
  sendChange(ctx, s, as, other, flags);
  return 0;
}

/* The calling thread's system call's arguments, which the kernel keeps
 * until it returns.
 */
static __always_inline struct pt_regs* callRegs(void) {
  return (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
}

/* Read in place: the helper gives the registers as the kernel's type, so
 * each is a load, where a read through a helper would cost a call.
 */
#define ARG(regs, r) ((__u64)(regs)->r)

/* A rename: onto a watched name, telling the file's old name, or of a
 * watched name, telling the new one.
 */
static __always_inline int reportRename(void* ctx, long ret, long oldDfd, __u64 oldName,
                                        long newDfd, __u64 newName, __u32 kernel) {
  struct change c = {.ret = ret, .kernel = kernel, .owner = (__u32)-1, .group = (__u32)-1};
  struct identity_scratch* s;
  long n;

  if (ret != 0 && ret != -FAM_EPERM && ret != -FAM_EACCES) return 0;
  /* Onto a watched name: matched by the new one. */
  c.dfd = newDfd;
  c.name = (const char*)newName;
  c.other = (const char*)oldName;
  c.action = FAM_CHANGE_RENAME_OVER;
  s = scratch();
  if (!s) return 0;
  n = readName(s->event.path, FAM_FILENAME_LEN, c.name, kernel);
  if (n > 1 && matchEntryText(newDfd, (__u32)(n - 1), s) >= 0) return reportChange(ctx, &c);
  c.dfd = oldDfd;
  c.name = (const char*)oldName;
  c.other = (const char*)newName;
  c.action = FAM_CHANGE_RENAME_AWAY;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_rename")
int identity_rename(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return reportRename(ctx, ctx->ret, FAM_AT_FDCWD, ARG(r, di), FAM_AT_FDCWD, ARG(r, si), 0);
}

SEC("tracepoint/syscalls/sys_exit_renameat")
int identity_renameat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return reportRename(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), (int)ARG(r, dx), ARG(r, r10), 0);
}

SEC("tracepoint/syscalls/sys_exit_renameat2")
int identity_renameat2(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return reportRename(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), (int)ARG(r, dx), ARG(r, r10), 0);
}

/* A name given as the call's argument; the rest as c says. */
static __always_inline int named(void* ctx, long ret, __u32 action, long dfd, __u64 name) {
  struct change c = {.ret = ret, .dfd = dfd, .name = (const char*)name, .action = action};

  c.owner = (__u32)-1;
  c.group = (__u32)-1;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_unlink")
int identity_unlink(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_UNLINK, FAM_AT_FDCWD, ARG(callRegs(), di));
}

SEC("tracepoint/syscalls/sys_exit_rmdir")
int identity_rmdir(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_UNLINK, FAM_AT_FDCWD, ARG(callRegs(), di));
}

SEC("tracepoint/syscalls/sys_exit_unlinkat")
int identity_unlinkat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return named(ctx, ctx->ret, FAM_CHANGE_UNLINK, (int)ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_truncate")
int identity_truncate(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_TRUNCATE, FAM_AT_FDCWD, ARG(callRegs(), di));
}

SEC("tracepoint/syscalls/sys_exit_ftruncate")
int identity_ftruncate(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_TRUNCATE, (int)ARG(callRegs(), di), 0);
}

/* A chmod's mode: the file type bits are the file's, not the call's. */
#define FAM_MODE_BITS 07777

static __always_inline int chmodOf(void* ctx, long ret, long dfd, __u64 name, __u64 mode) {
  struct change c = {.ret = ret, .dfd = dfd, .name = (const char*)name};

  c.action = FAM_CHANGE_CHMOD;
  c.mode = (__u32)mode & FAM_MODE_BITS;
  c.owner = (__u32)-1;
  c.group = (__u32)-1;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_chmod")
int identity_chmod(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chmodOf(ctx, ctx->ret, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_fchmod")
int identity_fchmod(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chmodOf(ctx, ctx->ret, (int)ARG(r, di), 0, ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_fchmodat")
int identity_fchmodat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chmodOf(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), ARG(r, dx));
}

SEC("tracepoint/syscalls/sys_exit_fchmodat2")
int identity_fchmodat2(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chmodOf(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), ARG(r, dx));
}

static __always_inline int chownOf(void* ctx, long ret, long dfd, __u64 name, __u64 owner,
                                   __u64 group) {
  struct change c = {.ret = ret, .dfd = dfd, .name = (const char*)name};

  c.action = FAM_CHANGE_CHOWN;
  c.owner = (__u32)owner;
  c.group = (__u32)group;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_chown")
int identity_chown(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chownOf(ctx, ctx->ret, FAM_AT_FDCWD, ARG(r, di), ARG(r, si), ARG(r, dx));
}

SEC("tracepoint/syscalls/sys_exit_lchown")
int identity_lchown(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chownOf(ctx, ctx->ret, FAM_AT_FDCWD, ARG(r, di), ARG(r, si), ARG(r, dx));
}

SEC("tracepoint/syscalls/sys_exit_fchown")
int identity_fchown(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chownOf(ctx, ctx->ret, (int)ARG(r, di), 0, ARG(r, si), ARG(r, dx));
}

SEC("tracepoint/syscalls/sys_exit_fchownat")
int identity_fchownat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return chownOf(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), ARG(r, dx), ARG(r, r10));
}

/* A link made from a watched name: the new name is told. */
static __always_inline int linkOf(void* ctx, long ret, long dfd, __u64 name, __u64 made) {
  struct change c = {.ret = ret, .dfd = dfd, .name = (const char*)name};

  c.other = (const char*)made;
  c.action = FAM_CHANGE_LINK;
  c.owner = (__u32)-1;
  c.group = (__u32)-1;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_link")
int identity_link_call(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return linkOf(ctx, ctx->ret, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_linkat")
int identity_linkat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return linkOf(ctx, ctx->ret, (int)ARG(r, di), ARG(r, si), ARG(r, r10));
}

/* An extended attribute set or removed: its name is told. */
static __always_inline int xattrOf(void* ctx, long ret, __u32 action, long dfd, __u64 name,
                                   __u64 attr) {
  struct change c = {.ret = ret, .dfd = dfd, .name = (const char*)name, .action = action};

  c.other = (const char*)attr;
  c.owner = (__u32)-1;
  c.group = (__u32)-1;
  return reportChange(ctx, &c);
}

SEC("tracepoint/syscalls/sys_exit_setxattr")
int identity_setxattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_SETXATTR, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_lsetxattr")
int identity_lsetxattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_SETXATTR, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_fsetxattr")
int identity_fsetxattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_SETXATTR, (int)ARG(r, di), 0, ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_removexattr")
int identity_removexattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_REMOVEXATTR, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_lremovexattr")
int identity_lremovexattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_REMOVEXATTR, FAM_AT_FDCWD, ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_fremovexattr")
int identity_fremovexattr(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return xattrOf(ctx, ctx->ret, FAM_CHANGE_REMOVEXATTR, (int)ARG(r, di), 0, ARG(r, si));
}

/* utimensat with no name sets the times of its descriptor's file. */
SEC("tracepoint/syscalls/sys_exit_utimensat")
int identity_utimensat(struct sys_exit_args* ctx) {
  struct pt_regs* r = callRegs();

  return named(ctx, ctx->ret, FAM_CHANGE_UTIMES, (int)ARG(r, di), ARG(r, si));
}

SEC("tracepoint/syscalls/sys_exit_utimes")
int identity_utimes(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_UTIMES, FAM_AT_FDCWD, ARG(callRegs(), di));
}

SEC("tracepoint/syscalls/sys_exit_utime")
int identity_utime(struct sys_exit_args* ctx) {
  return named(ctx, ctx->ret, FAM_CHANGE_UTIMES, FAM_AT_FDCWD, ARG(callRegs(), di));
}

/* io_uring's renames, unlinks and links pass no system call that changes
 * anything: their prep has copied the caller's names into the kernel by
 * the time the request is submitted, where they are matched as a system
 * call's names would be, in the submitter's context (its descriptors and
 * directory). A request that names a watched one keeps a copy of its names
 * by the request until its completion, which gives the result; there the
 * change is told as at a system call's exit, by the thread that completes
 * it, one of the submitter's process (an io-wq worker or the submitter).
 */
#define FAM_IORING_OP_RENAMEAT 35
#define FAM_IORING_OP_UNLINKAT 36
#define FAM_IORING_OP_LINKAT 39
/* REQ_F_CQE_SKIP, as IOSQE_CQE_SKIP_SUCCESS sets it: a success posts no
 * completion to see.
 */
#define FAM_REQ_F_CQE_SKIP (1ull << 6)

/* A request's names, kept from its submission to its completion. */
struct identity_ring_change {
  __s32 dfd;                         /* of name */
  __s32 odfd;                        /* of other */
  __u32 op;                          /* FAM_IORING_OP_* */
  __u32 over;                        /* a rename onto the watched name, other */
  char name[FAM_FILENAME_LEN];       /* rename and link: the old name */
  char other[FAM_CHANGE_OTHER_ROOM]; /* the new name; empty for an unlink */
};

/* By the request's address. LRU: an entry whose completion was never seen
 * makes room for a new one in time.
 */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __type(key, __u64);
  __type(value, struct identity_ring_change);
  __uint(max_entries, 256);
} identity_ring_changes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct identity_ring_change);
} identity_ring_scratch SEC(".maps");

/* The kernel's copy of the request's name at a field: through the
 * delayed_filename of 7.0 on, or the filename itself before.
 */
#define RING_NAME(req, type, field)                                                               \
  (bpf_core_field_exists(struct type##___delayed, field)                                          \
       ? (const char*)BPF_CORE_READ((struct type##___delayed*)(req), field.__incomplete_filename, \
                                    name)                                                         \
   : bpf_core_field_exists(struct type, field)                                                    \
       ? (const char*)BPF_CORE_READ((struct type*)(req), field, name)                             \
       : (const char*)0)

/* Reads the request's names and descriptors into rc; false for a request
 * whose names this kernel does not keep where the probe looks.
 */
static __always_inline int ringNames(const void* req, __u32 op, struct identity_ring_change* rc) {
  const char* name;
  const char* other = 0;

  if (op == FAM_IORING_OP_RENAMEAT) {
    name = RING_NAME(req, io_rename, oldpath);
    other = RING_NAME(req, io_rename, newpath);
    rc->dfd = BPF_CORE_READ((struct io_rename*)req, old_dfd);
    rc->odfd = BPF_CORE_READ((struct io_rename*)req, new_dfd);
  } else if (op == FAM_IORING_OP_LINKAT) {
    name = RING_NAME(req, io_link, oldpath);
    other = RING_NAME(req, io_link, newpath);
    rc->dfd = BPF_CORE_READ((struct io_link*)req, old_dfd);
    rc->odfd = BPF_CORE_READ((struct io_link*)req, new_dfd);
  } else {
    name = RING_NAME(req, io_unlink, filename);
    rc->dfd = BPF_CORE_READ((struct io_unlink*)req, dfd);
    rc->odfd = FAM_AT_FDCWD;
  }
  if (!name) return 0;
  rc->op = op;
  if (bpf_probe_read_kernel_str(rc->name, sizeof(rc->name), name) <= 0) return 0;
  rc->other[0] = 0;
  if (other && bpf_probe_read_kernel_str(rc->other, sizeof(rc->other), other) <= 0) return 0;
  return 1;
}

/* Reports the change rc names, with the request's result: one change,
 * its direction chosen at submission, so that a program holds one report.
 */
static __always_inline int reportRing(void* ctx, long res, const struct identity_ring_change* rc) {
  struct change c = {.ret = res, .kernel = 1, .owner = (__u32)-1, .group = (__u32)-1};

  c.dfd = rc->over ? rc->odfd : rc->dfd;
  c.name = rc->over ? rc->other : rc->name;
  if (rc->op != FAM_IORING_OP_UNLINKAT) c.other = rc->over ? rc->name : rc->other;
  if (rc->op == FAM_IORING_OP_RENAMEAT)
    c.action = rc->over ? FAM_CHANGE_RENAME_OVER : FAM_CHANGE_RENAME_AWAY;
  else if (rc->op == FAM_IORING_OP_LINKAT)
    c.action = FAM_CHANGE_LINK;
  else
    c.action = FAM_CHANGE_UNLINK;
  return reportChange(ctx, &c);
}

/* Whether the names rc holds name a watched entry or one beneath a tree,
 * a rename's new name first, as at a system call's exit; rc->over says
 * which.
 */
static __always_inline int ringWatched(struct identity_ring_change* rc) {
  struct identity_scratch* s = scratch();
  long n;

  if (!s) return 0;
  rc->over = 0;
  if (rc->op == FAM_IORING_OP_RENAMEAT) {
    n = bpf_probe_read_kernel_str(s->event.path, FAM_FILENAME_LEN, rc->other);
    if (n > 1 && matchEntryText(rc->odfd, (__u32)(n - 1), s) >= 0) {
      rc->over = 1;
      return 1;
    }
  }
  n = bpf_probe_read_kernel_str(s->event.path, FAM_FILENAME_LEN, rc->name);
  return n > 1 && matchEntryText(rc->dfd, (__u32)(n - 1), s) >= 0;
}

SEC("tracepoint/io_uring/io_uring_submit_req")
int identity_io_uring_submit(struct io_uring_submit_req_args* ctx) {
  const __u32 op = ctx->opcode;
  const __u32 zero = 0;
  struct identity_ring_change* rc;
  __u64 req = ctx->req;

  if (op != FAM_IORING_OP_RENAMEAT && op != FAM_IORING_OP_UNLINKAT && op != FAM_IORING_OP_LINKAT)
    return 0;
  rc = bpf_map_lookup_elem(&identity_ring_scratch, &zero);
  if (!rc || !ringNames((const void*)req, op, rc) || !ringWatched(rc)) return 0;
  /* A success that posts nothing is told now, as made: the failure of
   * such a request is not seen.
   */
  if (ctx->flags & FAM_REQ_F_CQE_SKIP) return reportRing(ctx, 0, rc);
  bpf_map_update_elem(&identity_ring_changes, &req, rc, BPF_ANY);
  return 0;
}

SEC("tracepoint/io_uring/io_uring_complete")
int identity_io_uring_change(struct io_uring_complete_args* ctx) {
  const struct io_kiocb* req = (const struct io_kiocb*)ctx->req;
  const __u32 zero = 0;
  struct identity_ring_change* kept;
  struct identity_ring_change* rc;
  __u64 key = ctx->req;
  __u8 op = BPF_CORE_READ(req, opcode);

  if (op != FAM_IORING_OP_RENAMEAT && op != FAM_IORING_OP_UNLINKAT && op != FAM_IORING_OP_LINKAT)
    return 0;
  kept = bpf_map_lookup_elem(&identity_ring_changes, &key);
  if (!kept) return 0;
  rc = bpf_map_lookup_elem(&identity_ring_scratch, &zero);
  if (!rc) return 0;
  bpf_probe_read_kernel(rc, sizeof(*rc), kept);
  bpf_map_delete_elem(&identity_ring_changes, &key);
  return reportRing(ctx, ctx->res, rc);
}
