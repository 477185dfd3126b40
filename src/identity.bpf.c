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

  if (watched < 0) watched = matchName(KERNEL_FIELD(f, f_path.dentry), s);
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

  regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
  recordFlags = 0;
  switch (how) {
    case 0: /* openat, open_by_handle_at: the third argument */
      e->flags = (__u32)BPF_CORE_READ(regs, dx) & FAM_VALID_OPEN_FLAGS;
      break;
    case 1: /* open: the second */
      e->flags = (__u32)BPF_CORE_READ(regs, si) & FAM_VALID_OPEN_FLAGS;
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
  report(ctx, s, BPF_CORE_READ(f, f_inode), BPF_CORE_READ(f, f_path.dentry),
         BPF_CORE_READ(f, f_path.mnt), recordFlags);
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
