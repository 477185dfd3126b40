/* Kernel types for the identity probe.
 *
 * Only the fields the probe reads, with preserve_access_index: clang emits
 * CO-RE relocations for them and the loader fills in the running kernel's
 * offsets, so the probe builds without any one kernel's headers. The
 * register names are x86-64's.
 */
#ifndef FAM_IDENTITY_KERNEL_H
#define FAM_IDENTITY_KERNEL_H

#include <linux/bpf.h>
#include <linux/types.h>

#define __pai __attribute__((preserve_access_index))

typedef struct {
  __u32 val;
} kuid_t;

struct qstr {
  union {
    struct {
      __u32 hash;
      __u32 len;
    };
    __u64 hash_len;
  };
  const unsigned char* name;
} __pai;

struct list_head {
  struct list_head* next;
} __pai;

struct dentry;

struct super_block {
  __u32 s_dev;
  struct dentry* s_root;
  struct list_head s_mounts; /* its mounts, in every namespace */
} __pai;

struct hlist_node {
  struct hlist_node* next;
} __pai;

struct hlist_head {
  struct hlist_node* first;
} __pai;

struct inode {
  struct super_block* i_sb;
  unsigned long i_ino;
  __u32 i_generation;
  unsigned int i_nlink;
  unsigned short i_mode;
  struct hlist_head i_dentry; /* the dentries that name it */
} __pai;

/* A dentry's sequence: odd while a rename rewrites its name and parent. */
struct seqcount {
  unsigned int sequence;
} __pai;

struct seqcount_spinlock {
  struct seqcount seqcount;
} __pai;

struct dentry {
  struct seqcount_spinlock d_seq;
  struct dentry* d_parent;
  struct qstr d_name;
  struct inode* d_inode;
  struct super_block* d_sb;
} __pai;

/* A dentry's place in its inode's list of names, in the union d_u. Read
 * only on kernels before 6.6, which all have d_u; a newer one may have the
 * field in an unnamed union instead.
 */
struct dentry___d_u {
  union {
    struct hlist_node d_alias;
  } d_u;
} __pai;

struct vfsmount {
  struct dentry* mnt_root;
  struct super_block* mnt_sb;
} __pai;

struct mnt_namespace;

struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
  struct list_head mnt_instance; /* its place in its super block's s_mounts */
  struct mnt_namespace* mnt_ns;
} __pai;

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
} __pai;

/* What a rename is given, of which the moved entry is read. */
struct renamedata {
  struct dentry* old_dentry;
  struct dentry* new_dentry;
} __pai;

struct file {
  struct path f_path;
  struct inode* f_inode;
  unsigned int f_flags;
  unsigned int f_mode;
} __pai;

/* Linux 6.6 and later: the kernel's own open of the file beneath a stacked
 * file system's, with the path its user opened.
 */
struct backing_file {
  struct file file;
  struct path user_path;
} __pai;

/* A user namespace's map of its ids to the kernel's: up to five extents
 * in place, more (sorted, elsewhere) are not read.
 */
struct uid_gid_extent {
  __u32 first;
  __u32 lower_first;
  __u32 count;
} __pai;

struct uid_gid_map {
  __u32 nr_extents;
  struct uid_gid_extent extent[5];
} __pai;

struct user_namespace {
  struct uid_gid_map uid_map;
  struct uid_gid_map gid_map;
} __pai;

struct cred {
  kuid_t uid;
  struct user_namespace* user_ns;
} __pai;

struct fdtable {
  unsigned int max_fds;
  struct file** fd;
} __pai;

struct files_struct {
  struct fdtable* fdt;
} __pai;

struct fs_struct {
  struct path root;
  struct path pwd;
} __pai;

struct mm_struct {
  struct file* exe_file;
} __pai;

/* A cgroup's node in the cgroup file system: its name and its parent's,
 * up to the hierarchy's root, whose parent is NULL. The parent field is
 * "parent" up to Linux 6.14 and "__parent" from 6.15.
 */
struct kernfs_node {
  const char* name;
} __pai;

struct kernfs_node___parent {
  struct kernfs_node* parent;
} __pai;

struct kernfs_node___rcu_parent {
  struct kernfs_node* __parent;
} __pai;

struct cgroup {
  struct kernfs_node* kn;
} __pai;

struct css_set {
  struct cgroup* dfl_cgrp;
} __pai;

typedef struct {
  int counter;
} atomic_t;

struct signal_struct {
  atomic_t live; /* the process's threads that have not exited */
} __pai;

struct task_struct {
  unsigned int flags;
  __u64 start_time;
  __u64 self_exec_id;
  struct signal_struct* signal;
  int tgid;
  const struct cred* real_cred;
  const struct cred* cred;
  struct task_struct* real_parent;
  struct task_struct* group_leader;
  kuid_t loginuid;
  unsigned int sessionid;
  struct mm_struct* mm;
  struct css_set* cgroups;
  struct files_struct* files;
  struct fs_struct* fs;
  char comm[16];
} __pai;

struct pt_regs {
  unsigned long orig_ax; /* the system call's number */
  unsigned long r10;
  unsigned long r8;
  unsigned long dx;
  unsigned long si;
  unsigned long di;
} __pai;

struct open_how {
  __u64 flags;
  __u64 mode;
  __u64 resolve;
} __pai;

struct io_open {
  struct file* file;
  int dfd;
  __u32 file_slot;
  struct filename* filename;
  struct open_how how;
} __pai;

struct io_kiocb {
  __u8 opcode;
} __pai;

/* io_uring's name requests, whose prep has copied the caller's names into
 * the kernel: each held as a struct filename, through a delayed_filename
 * from 7.0 on (the ___delayed flavours), directly before. Only one flavour
 * of each matches a kernel, and a kernel with neither has no such
 * requests to see.
 */
struct filename {
  const char* name;
} __pai;

struct delayed_filename {
  struct filename* __incomplete_filename;
} __pai;

struct io_rename {
  int old_dfd;
  int new_dfd;
  struct filename* oldpath;
  struct filename* newpath;
} __pai;

struct io_rename___delayed {
  int old_dfd;
  int new_dfd;
  struct delayed_filename oldpath;
  struct delayed_filename newpath;
} __pai;

struct io_unlink {
  int dfd;
  struct filename* filename;
} __pai;

struct io_unlink___delayed {
  int dfd;
  struct delayed_filename filename;
} __pai;

struct io_link {
  int old_dfd;
  int new_dfd;
  struct filename* oldpath;
  struct filename* newpath;
} __pai;

struct io_link___delayed {
  int old_dfd;
  int new_dfd;
  struct delayed_filename oldpath;
  struct delayed_filename newpath;
} __pai;

#endif
