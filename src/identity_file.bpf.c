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
  /* The kernel's own type: plain loads, where helper reads cost a call. */
  return bpf_get_current_task_btf()->real_cred->uid.val;
}

SEC("fexit/security_file_open")
int BPF_PROG(identity_file_open, struct file* file, int ret) {
  const unsigned int mode = file->f_mode;
  struct identity_scratch* s;
  struct identity_event* e;
  struct path at = {};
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
  if (watched < 0 && (!backing || userPathBeside)) watched = matchName(file->f_path.dentry, s, 0);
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
  if (openLeftOut(e, 0)) return 0;
  /* The path in one helper read: the walk takes its pointers as numbers. */
  if (userPathBeside)
    bpf_core_read(&at, sizeof(at), &((struct backing_file*)file)->user_path);
  else
    bpf_core_read(&at, sizeof(at), &file->f_path);
  report(ctx, s, file->f_inode, at.dentry, at.mnt, 0);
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
  if (watched < 0) watched = matchName(d, s, 0);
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
  if (openLeftOut(e, 0)) return 0;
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

/* Changes: a file or its entry changed without an open. A change of its
 * entry is seen in two steps, since no one function has both what a line
 * tells and how the change ended: the security hook of the path the change
 * names, which has the mount its path is walked through and the names as
 * they were (security_path_rename, _unlink and _link, at their return,
 * where the hook allowed it), and then the function that makes the change,
 * whose result says whether it was made or a permission check refused it
 * (vfs_rename, vfs_unlink, vfs_link). The first step matches the file as
 * an open's is and keeps the record's paths for the thread; the second
 * sends it. A change of the file's mode, owner, size or times is seen in
 * one step, at the return of the function each such call passes with the
 * path (chmod_common, chown_common, vfs_truncate, do_ftruncate,
 * vfs_utimes). Every system call and io_uring request that changes a file
 * passes them; nothing else pays.
 */
struct change_pending {
  __u64 dentry; /* what the second step is called with: else not this change */
  __u32 watched;
  __u32 uid;
  __u32 flags; /* record flags of the path */
  __u32 path_len;
  __u32 other_len;
  __u32 other_flags; /* FAM_CHANGE_OTHER_CUT */
  struct identity_change change;
  char path[FAM_IDENTITY_PATH_ROOM];
  char other[FAM_CHANGE_OTHER_ROOM];
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u32);
  __type(value, struct change_pending);
  __uint(max_entries, 1024);
} identity_changes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct change_pending);
} identity_change_scratch SEC(".maps");

/* How many threads have a change kept in identity_changes: while none has,
 * as for every change of a file nobody watches, the second step looks no
 * further. A first step that is never followed by its second (none is
 * known) leaves the count above zero, which costs that look-up again.
 */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __s64);
} identity_changes_kept SEC(".maps");

#define FAM_EPERM 1
#define FAM_EACCES 13

/* A hook's pointer argument as a number: the walks, global functions, take
 * numbers alone, and a number is what the pending change keeps.
 */
static __always_inline __u64 asNumber(const void* p) {
  __u64 v = 0;

  bpf_probe_read_kernel(&v, sizeof(v), &p);
  return v;
}

/* The bits a change tests first; none where the map cannot be read, which
 * never happens to a one-entry array.
 */
static __always_inline const struct identity_quick_bits* quickBits(void) {
  const __u32 zero = 0;

  return bpf_map_lookup_elem(&identity_quick_bits, &zero);
}

/* The index of the watched file, entry or tree that d on vm is, or -1.
 * Each look-up is made only where its bits are set: the file's inode
 * number, its directory's and its name's, its file system's.
 */
static __always_inline long matchChanged(struct dentry* d, struct vfsmount* vm,
                                         struct identity_scratch* s) {
  const struct identity_quick_bits* q = quickBits();
  struct inode* inode = d->d_inode;
  struct path p = {};
  long watched = -1;

  if (!q) return -1;
  if (inode && quickBit(q->files, inode->i_ino)) watched = matchInode(inode);
  if (watched < 0) watched = matchName(d, s, q);
  if (watched < 0 && inode && quickBit(q->devs, inode->i_sb->s_dev)) {
    p.dentry = d;
    p.mnt = vm;
    watched = matchTreeOf(&p);
  }
  return watched;
}

/* The first step: where (d, vm) is watched, its path walked and kept for
 * the thread, with other's where it names another, until the change's
 * second step with second. A hook that refused it sends it at once. The
 * pointers are read as numbers only for a watched file: a change of any
 * other pays its matching alone.
 */
static __always_inline void beginChange(void* ctx, struct dentry* d, struct vfsmount* vm,
                                        struct dentry* otherD, struct vfsmount* otherVm,
                                        const void* second, const struct identity_change* c,
                                        int ret) {
  struct change_pending* pend;
  struct identity_scratch* s;
  __u32 zero = 0, tid, walked;
  __s64* kept;
  __u64 len;
  long watched;

  s = scratch();
  if (!s) return;
  watched = matchChanged(d, vm, s);
  if (watched < 0) return;
  if (ret != 0 && ret != -FAM_EPERM && ret != -FAM_EACCES) return;
  pend = bpf_map_lookup_elem(&identity_change_scratch, &zero);
  if (!pend) return;
  pend->dentry = asNumber(second);
  pend->watched = (__u32)watched;
  pend->uid = openerUid();
  pend->change = *c;
  walked = walkOpened(asNumber(d), asNumber(vm));
  len = walkedLen(walked);
  pend->flags = 0;
  if (walked & FAM_WALK_CUT) pend->flags |= FAM_IDENTITY_TRUNCATED;
  if (walked & FAM_WALK_RENAMED) pend->flags |= FAM_IDENTITY_RENAMED;
  pend->path_len = len;
  if (len) bpf_probe_read_kernel(pend->path, len, s->event.path);
  pend->other_len = 0;
  pend->other_flags = 0;
  if (otherD) {
    walked = walkOther(asNumber(otherD), asNumber(otherVm));
    len = walkedLen(walked);
    barrier_var(len);
    if (len > FAM_CHANGE_OTHER_ROOM) len = FAM_CHANGE_OTHER_ROOM;
    if (walked & (FAM_WALK_CUT | FAM_WALK_RENAMED)) pend->other_flags = FAM_CHANGE_OTHER_CUT;
    pend->other_len = len;
    if (len) bpf_probe_read_kernel(pend->other, len, s->other);
  }
  tid = (__u32)bpf_get_current_pid_tgid();
  if (bpf_map_update_elem(&identity_changes, &tid, pend, BPF_NOEXIST) == 0) {
    kept = bpf_map_lookup_elem(&identity_changes_kept, &zero);
    if (kept) __sync_fetch_and_add(kept, 1);
  } else {
    bpf_map_update_elem(&identity_changes, &tid, pend, BPF_EXIST);
  }
}

/* The change the thread's first step kept, or none; while no thread has
 * one, found without a look-up.
 */
static __always_inline struct change_pending* keptChange(void) {
  __u32 zero = 0, tid = (__u32)bpf_get_current_pid_tgid();
  __s64* kept = bpf_map_lookup_elem(&identity_changes_kept, &zero);

  if (kept && *kept <= 0) return 0;
  return bpf_map_lookup_elem(&identity_changes, &tid);
}

/* The second step: pend, the change the thread's first step kept, if it is
 * the one made with second, sent with its result (a permission check's
 * refusal, or made); forgotten for any other end. Its callers read second
 * only where a change is kept.
 */
static __always_inline void endChange(void* ctx, struct change_pending* pend, __u64 second,
                                      int ret) {
  __u32 zero = 0, tid = (__u32)bpf_get_current_pid_tgid();
  __s64* kept;
  struct identity_scratch* s;
  struct identity_event* e;
  __u64 len, other;

  if (pend->dentry != second) return;
  if (ret != 0 && ret != -FAM_EPERM && ret != -FAM_EACCES) goto done;
  s = scratch();
  if (!s) goto done;
  e = &s->event;
  if (!admitCaller(e, pend->uid)) goto done;
  if (leftOut(pend->watched, ret ? FAM_ACCESS_REFUSED : FAM_ACCESS_CHANGE, e->uid, e->loginuid))
    goto done;
  e->watched = pend->watched;
  e->error = -ret;
  e->flags = 0;
  describeCaller(e);
  len = pend->path_len;
  barrier_var(len);
  if (len > FAM_IDENTITY_PATH_ROOM) len = FAM_IDENTITY_PATH_ROOM;
  if (len) bpf_probe_read_kernel(e->path, len, pend->path);
  other = pend->other_len;
  barrier_var(other);
  if (other > FAM_CHANGE_OTHER_ROOM) other = FAM_CHANGE_OTHER_ROOM;
  if (other) bpf_probe_read_kernel(s->other, other, pend->other);
  e->change = pend->change;
  e->change.text = pend->other_flags;
  sendChange(ctx, s, len, other, pend->flags);
done:
  kept = bpf_map_lookup_elem(&identity_changes_kept, &zero);
  if (bpf_map_delete_elem(&identity_changes, &tid) == 0 && kept) __sync_fetch_and_add(kept, -1);
}

/* The second step of a change made with second, if one is kept. */
static __always_inline void endKept(void* ctx, const void* second, int ret) {
  struct change_pending* pend = keptChange();

  if (pend) endChange(ctx, pend, asNumber(second), ret);
}

static __always_inline struct identity_change changeOf(__u32 action) {
  struct identity_change c = {.action = action, .owner = (__u32)-1, .group = (__u32)-1};

  return c;
}

SEC("fexit/security_path_rename")
int BPF_PROG(identity_path_rename, const struct path* oldDir, struct dentry* oldD,
             const struct path* newDir, struct dentry* newD, unsigned int flags, int ret) {
  struct identity_scratch* s = scratch();
  struct vfsmount* vm = oldDir->mnt;
  struct identity_change c;

  if (!s) return 0;
  /* Onto a watched name, or over a watched file: the old name is told. */
  if (matchChanged(newD, newDir->mnt, s) >= 0) {
    c = changeOf(FAM_CHANGE_RENAME_OVER);
    beginChange(ctx, newD, newDir->mnt, oldD, vm, oldD, &c, ret);
    if (ret) endKept(ctx, oldD, ret);
    return 0;
  }
  c = changeOf(FAM_CHANGE_RENAME_AWAY);
  beginChange(ctx, oldD, vm, newD, newDir->mnt, oldD, &c, ret);
  if (ret) endKept(ctx, oldD, ret);
  return 0;
}

SEC("fexit/vfs_rename")
int BPF_PROG(identity_rename, struct renamedata* rd, int ret) {
  struct change_pending* pend = keptChange();

  if (pend) endChange(ctx, pend, (__u64)BPF_CORE_READ(rd, old_dentry), ret);
  return 0;
}

SEC("fexit/security_path_unlink")
int BPF_PROG(identity_path_unlink, const struct path* dir, struct dentry* d, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_UNLINK);

  beginChange(ctx, d, dir->mnt, 0, 0, d, &c, ret);
  if (ret) endKept(ctx, d, ret);
  return 0;
}

SEC("fexit/vfs_unlink")
int BPF_PROG(identity_unlink, void* idmap, struct inode* dir, struct dentry* d, void* delegated,
             int ret) {
  endKept(ctx, d, ret);
  return 0;
}

SEC("fexit/security_path_link")
int BPF_PROG(identity_path_link, struct dentry* oldD, const struct path* newDir,
             struct dentry* newD, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_LINK);

  beginChange(ctx, oldD, newDir->mnt, newD, newDir->mnt, oldD, &c, ret);
  if (ret) endKept(ctx, oldD, ret);
  return 0;
}

/* A change seen in one step, at the return of a function that both names
 * the file by its path and says how the change ended.
 */
static __always_inline void oneStep(void* ctx, struct dentry* d, struct vfsmount* vm,
                                    const struct identity_change* c, int ret) {
  beginChange(ctx, d, vm, 0, 0, d, c, ret);
  endKept(ctx, d, ret);
}

/* chmod, fchmod, fchmodat and fchmodat2 pass chmod_common, whose result is
 * the security modules' verdict and the file system's alike.
 */
SEC("fexit/chmod_common")
int BPF_PROG(identity_chmod_common, const struct path* path, unsigned short mode, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_CHMOD);

  c.mode = mode & 07777;
  oneStep(ctx, path->dentry, path->mnt, &c, ret);
  return 0;
}

/* chown, fchown, lchown and fchownat pass chown_common, with the ids as
 * the caller gave them: told as the kernel's, as its other ids are.
 */
SEC("fexit/chown_common")
int BPF_PROG(identity_chown_common, const struct path* path, unsigned int user, unsigned int group,
             int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_CHOWN);
  struct identity_scratch* s = scratch();

  if (!s || matchChanged(path->dentry, path->mnt, s) < 0) return 0;
  c.owner = kernelId(&callerNamespace()->uid_map, user);
  c.group = kernelId(&callerNamespace()->gid_map, group);
  oneStep(ctx, path->dentry, path->mnt, &c, ret);
  return 0;
}

/* truncate passes vfs_truncate. */
SEC("fexit/vfs_truncate")
int BPF_PROG(identity_truncate, const struct path* path, long long length, long ret) {
  struct identity_change c = changeOf(FAM_CHANGE_TRUNCATE);

  oneStep(ctx, path->dentry, path->mnt, &c, (int)ret);
  return 0;
}

/* ftruncate and io_uring's pass do_ftruncate, where the kernel has it. */
SEC("fexit/do_ftruncate")
int BPF_PROG(identity_ftruncate, struct file* file, long long length, int small, long ret) {
  struct identity_change c = changeOf(FAM_CHANGE_TRUNCATE);

  oneStep(ctx, file->f_path.dentry, file->f_path.mnt, &c, (int)ret);
  return 0;
}

/* A kernel without do_ftruncate (6.1): an ftruncate made passes
 * do_truncate with its file, as an open's O_TRUNC does, marked as the
 * open's, which its Opened line tells; one that a security module refused
 * ends at the hook's return, seen there. An ftruncate of an append-only
 * file is refused before either.
 */
#define FAM_ATTR_OPEN 0x8000 /* do_truncate's attributes: the truncation of an open's O_TRUNC */
#define FAM_NR_FTRUNCATE 77  /* x86-64's ftruncate */

SEC("fexit/do_truncate")
int BPF_PROG(identity_do_truncate, void* idmap, struct dentry* d, long long length,
             unsigned int attrs, struct file* filp, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_TRUNCATE);

  if (!filp || (attrs & FAM_ATTR_OPEN)) return 0;
  oneStep(ctx, d, filp->f_path.mnt, &c, ret);
  return 0;
}

/* Whether the thread is in ftruncate, whose refusal the hooks below tell:
 * truncate's vfs_truncate tells its own, and an open's is its open's.
 */
static __always_inline int inFtruncate(void) {
  struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());

  return BPF_CORE_READ(regs, orig_ax) == FAM_NR_FTRUNCATE;
}

SEC("fexit/security_path_truncate")
int BPF_PROG(identity_path_truncate, const struct path* path, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_TRUNCATE);

  if ((ret != -FAM_EPERM && ret != -FAM_EACCES) || !inFtruncate()) return 0;
  oneStep(ctx, path->dentry, path->mnt, &c, ret);
  return 0;
}

/* 6.2 on, until do_ftruncate: ftruncate asks this hook instead. */
SEC("fexit/security_file_truncate")
int BPF_PROG(identity_file_truncate, struct file* file, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_TRUNCATE);

  if ((ret != -FAM_EPERM && ret != -FAM_EACCES) || !inFtruncate()) return 0;
  oneStep(ctx, file->f_path.dentry, file->f_path.mnt, &c, ret);
  return 0;
}

SEC("fexit/vfs_utimes")
int BPF_PROG(identity_utimes, const struct path* path, void* times, int ret) {
  struct identity_change c = changeOf(FAM_CHANGE_UTIMES);

  oneStep(ctx, path->dentry, path->mnt, &c, ret);
  return 0;
}

/* A hard link that was made. The second argument is the mount's user
 * namespace (6.1) or id map (6.12), the fifth where a delegation is
 * given back; neither is read.
 */
SEC("fexit/vfs_link")
int BPF_PROG(identity_link, struct dentry* from, void* idmap, struct inode* dir,
             struct dentry* made, void* delegated, int ret) {
  const struct identity_quick_bits* q;

  endKept(ctx, from, ret);
  if (ret != 0 || !from->d_inode) return 0;
  q = quickBits();
  if (!q || !quickBit(q->devs, from->d_inode->i_sb->s_dev)) return 0;
  noteTreeLink((__u64)BPF_CORE_READ(from, d_parent), (__u64)BPF_CORE_READ(made, d_parent),
               from->d_inode);
  return 0;
}

#define FAM_SB_MOUNTS 16 /* the mounts of a file system looked at for a whole one */

/* A mount that shows all of sb (its root is the file system's) in the
 * mount namespace of the mount root, as a number, or 0 where none of the
 * file system's first mounts is one. The first found is taken: a path
 * through it is one the caller can see.
 */
static __always_inline __u64 wholeMountOf(struct super_block* sb, __u64 root) {
  const __u64 mntAt = bpf_core_field_offset(struct mount, mnt);
  const __u64 instanceAt = bpf_core_field_offset(struct mount, mnt_instance);
  const __u64 head = asNumber(sb) + bpf_core_field_offset(struct super_block, s_mounts);
  struct mnt_namespace* ns;
  struct dentry* top;
  __u64 at;

  if (!bpf_core_field_exists(struct super_block, s_mounts) ||
      !bpf_core_field_exists(struct mount, mnt_instance))
    return 0;
  ns = BPF_CORE_READ((struct mount*)(root - mntAt), mnt_ns);
  top = BPF_CORE_READ(sb, s_root);
  at = (__u64)BPF_CORE_READ(sb, s_mounts.next);
#pragma unroll
  for (int i = 0; i < FAM_SB_MOUNTS; i++) {
    struct mount* m;

    if (!at || at == head) return 0;
    m = (struct mount*)(at - instanceAt);
    if (BPF_CORE_READ(m, mnt_ns) == ns && BPF_CORE_READ(m, mnt.mnt_root) == top)
      return at - instanceAt + mntAt;
    at = (__u64)BPF_CORE_READ(m, mnt_instance.next);
  }
  return 0;
}

/* An extended attribute set or removed, in one step: no security hook of
 * a path comes before it, so the file is matched within its own file
 * system, and its path walked from the caller's root through the caller's
 * root mount where the file is on that file system, else through a mount
 * of all of its file system in the caller's mount namespace; where there
 * is none it is walked within the file system and marked cut. The
 * attribute's name is told. From 6.2 on an ACL is set through vfs_set_acl
 * and vfs_remove_acl instead, told the same way.
 */
static __always_inline void xattrChange(void* ctx, struct dentry* d, const char* name, __u32 action,
                                        int ret) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct vfsmount* root = BPF_CORE_READ(task, fs, root.mnt);
  struct identity_scratch* s;
  struct identity_event* e;
  struct vfsmount* vm = 0;
  __u32 flags = 0, walked;
  __u64 as, through;
  long watched, n;

  if (ret != 0 && ret != -FAM_EPERM && ret != -FAM_EACCES) return;
  s = scratch();
  if (!s) return;
  if (BPF_CORE_READ(root, mnt_sb) == d->d_sb) vm = root;
  watched = matchChanged(d, vm, s);
  if (watched < 0) return;
  e = &s->event;
  if (!admitCaller(e, openerUid())) return;
  if (leftOut((__u32)watched, ret ? FAM_ACCESS_REFUSED : FAM_ACCESS_CHANGE, e->uid, e->loginuid))
    return;
  e->watched = (__u32)watched;
  e->error = -ret;
  e->flags = 0;
  describeCaller(e);
  through = vm ? asNumber(vm) : wholeMountOf(d->d_sb, asNumber(root));
  walked = walkOpened(asNumber(d), through);
  as = walkedLen(walked);
  if (!through || (walked & FAM_WALK_CUT)) flags |= FAM_IDENTITY_TRUNCATED;
  if (walked & FAM_WALK_RENAMED) flags |= FAM_IDENTITY_RENAMED;
  n = bpf_probe_read_kernel_str(s->other, sizeof(s->other), name);
  __builtin_memset(&e->change, 0, sizeof(e->change));
  e->change.action = action;
  e->change.owner = (__u32)-1;
  e->change.group = (__u32)-1;
  e->change.text = FAM_CHANGE_OTHER_TEXT;
  sendChange(ctx, s, as, n > 0 ? (__u64)n : 0, flags);
}

SEC("fexit/vfs_setxattr")
int BPF_PROG(identity_setxattr, void* idmap, struct dentry* d, const char* name, const void* value,
             unsigned long size, int flags, int ret) {
  xattrChange(ctx, d, name, FAM_CHANGE_SETXATTR, ret);
  return 0;
}

SEC("fexit/vfs_removexattr")
int BPF_PROG(identity_removexattr, void* idmap, struct dentry* d, const char* name, int ret) {
  xattrChange(ctx, d, name, FAM_CHANGE_REMOVEXATTR, ret);
  return 0;
}

SEC("fexit/vfs_set_acl")
int BPF_PROG(identity_set_acl, void* idmap, struct dentry* d, const char* name, void* acl,
             int ret) {
  xattrChange(ctx, d, name, FAM_CHANGE_SETXATTR, ret);
  return 0;
}

SEC("fexit/vfs_remove_acl")
int BPF_PROG(identity_remove_acl, void* idmap, struct dentry* d, const char* name, int ret) {
  xattrChange(ctx, d, name, FAM_CHANGE_REMOVEXATTR, ret);
  return 0;
}
