// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* The identity probe where the kernel opens files: reports each open of a
 * watched file, however it was named and whatever started it, and each
 * open of one that a permission check refused.
 *
 * security_file_open is called with the file of every open that passed the
 * permission checks: every open system call, 32-bit ones too, io_uring in
 * every form, execve, opens inside the kernel, and a stacked file system's
 * own open of the real file beneath its file. may_open is called with the
 * path of the file an open names before the check that may refuse it. Both
 * are hooked at their return, with BPF trampolines, so an open costs two
 * calls of a few loads and no system call pays anything else. vfs_link is
 * hooked too, for the hard links made to and from files in watched trees.
 *
 * The file is matched by (device, inode), or by directory and name as the
 * other form does. The flags are the file's own, which the kernel made
 * from the caller's before it opened anything, never the caller's memory.
 */
/* Hook arguments are typed pointers: the fields of the opened file are
 * plain loads.
 */
#define KERNEL_VIEW(raw, type) (raw)
#define KERNEL_FIELD(p, field) ((p)->field)

#include "identity_match.bpf.h"
/* after the kernel's types, which it uses */
#include <bpf/bpf_tracing.h>

/* f_mode: the file does not count towards the open files, the same bit in
 * 6.1 and 6.12 (include/linux/fs.h). The kernel's own open beneath a
 * stacked file system's file is the one such open a process can cause.
 */
#define FAM_FMODE_NOACCOUNT (1u << 29)

/* What the kernel adds to the flags of its own open beneath a stacked file
 * system's file: O_NOATIME, and before 6.6 the no-notify bit.
 */
#define FAM_BACKING_FLAGS (01000000 | 0x4000000)

/* The uid the opener runs as. The current credentials are the ones the
 * check used, which a stacked file system swaps for its mounter's while it
 * opens the real file: the task's own say who asked.
 */
static __always_inline __u32 openerUid(void) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();

  return BPF_CORE_READ(task, real_cred, uid.val);
}

SEC("fexit/security_file_open")
int BPF_PROG(identity_file_open, struct file* file, int ret) {
  const unsigned int mode = file->f_mode;
  struct identity_scratch* s;
  struct identity_event* e;
  struct dentry* d;
  struct vfsmount* vm;
  __u32 flags;
  long watched;

  /* Before 6.6 the kernel's own open beneath an overlay has the overlay
   * file's path, and only its inode is the real file's: matched by that
   * name, the overlay's file would be told twice, so the inode's own name
   * is walked for a tree instead. Since, it has the real file's path, and
   * the path its user opened beside it, in a backing_file.
   */
  const int backing = (mode & FAM_FMODE_NOACCOUNT) != 0;
  const int userPathBeside = backing && bpf_core_type_exists(struct backing_file);

  s = scratch();
  if (!s) return 0;
  watched = matchInode(file->f_inode);
  if (watched < 0 && (!backing || userPathBeside)) watched = matchName(file->f_path.dentry, s);
  if (watched < 0 && (!backing || userPathBeside)) watched = matchTreeOf(&file->f_path);
  if (watched < 0 && backing && !userPathBeside) watched = matchTreeOfInode(file->f_inode);
  if (watched < 0) {
    countTooDeep(watched);
    return 0;
  }

  e = &s->event;
  if (!admitCaller(e, openerUid())) return 0;
  e->watched = (__u32)watched;
  e->error = ret < 0 ? -ret : 0;
  if (ret < 0) claimOpenat();
  flags = file->f_flags & ~FAM_O_LARGEFILE;
  if (backing) flags &= ~FAM_BACKING_FLAGS;
  e->flags = flags;
  /* Read through helpers: the walk takes the pointers as numbers. */
  d = BPF_CORE_READ(file, f_path.dentry);
  vm = BPF_CORE_READ(file, f_path.mnt);
  if (userPathBeside) {
    d = BPF_CORE_READ((struct backing_file*)file, user_path.dentry);
    vm = BPF_CORE_READ((struct backing_file*)file, user_path.mnt);
  }
  report(ctx, s, file->f_inode, d, vm, 0);
  return 0;
}

/* A hard link that was made. The second argument is the mount's user
 * namespace (6.1) or id map (6.12), the fifth where a delegation is
 * given back; neither is read.
 */
SEC("fexit/vfs_link")
int BPF_PROG(identity_link, struct dentry* from, void* idmap, struct inode* dir,
             struct dentry* made, void* delegated, int ret) {
  if (ret != 0) return 0;
  noteTreeLink((__u64)BPF_CORE_READ(from, d_parent), (__u64)BPF_CORE_READ(made, d_parent),
               from->d_inode);
  return 0;
}

/* The first argument is the mount's user namespace (6.1) or id map (6.12);
 * neither is read.
 */
SEC("fexit/may_open")
int BPF_PROG(identity_may_open, void* idmap, const struct path* path, int acc_mode, int flag,
             int ret) {
  struct identity_scratch* s;
  struct identity_event* e;
  struct dentry* d;
  long watched;

  if (ret == 0) return 0;
  d = path->dentry;
  s = scratch();
  if (!s) return 0;
  watched = matchInode(d->d_inode);
  if (watched < 0) watched = matchName(d, s);
  if (watched < 0) watched = matchTreeOf(path);
  if (watched < 0) {
    countTooDeep(watched);
    return 0;
  }

  e = &s->event;
  if (!admitCaller(e, openerUid())) return 0;
  e->watched = (__u32)watched;
  e->error = ret < 0 ? -ret : 0;
  e->flags = (__u32)flag & ~FAM_O_LARGEFILE;
  claimOpenat();
  report(ctx, s, BPF_CORE_READ(path, dentry, d_inode), BPF_CORE_READ(path, dentry),
         BPF_CORE_READ(path, mnt), 0);
  return 0;
}

/* openat's exit: a failure that no refusal above told is an attempt. */
SEC("tracepoint/syscalls/sys_exit_openat")
int identity_attempt(struct sys_exit_args* ctx) {
  if (ctx->ret < 0) tellAttempt(ctx, ctx->ret);
  return 0;
}

SEC("tracepoint/sched/sched_process_exit")
int identity_exit(void* ctx) { return tellExit(ctx); }
