/* The identity probe's record and map keys, shared by the probe and the
 * monitor so that the two sides cannot drift apart. Little-endian, every
 * field on its natural boundary, no padding the compiler chooses.
 */
#ifndef FAM_IDENTITY_H
#define FAM_IDENTITY_H

#include <linux/types.h>

#include "tracepoint.h"

#define FAM_NAME_LEN 256 /* a directory entry's name and its zero byte */

/* A path in the record, written leaf first: each name with its zero byte.
 * Names start within FAM_IDENTITY_PATH_LEN bytes of the path's start, and
 * the room behind them takes the whole of the last, which lets the probe
 * copy a name without checking its length first: a path of PATH_MAX bytes
 * fits.
 */
#define FAM_IDENTITY_PATH_LEN 4096
#define FAM_IDENTITY_PATH_ROOM (FAM_IDENTITY_PATH_LEN + FAM_NAME_LEN)

/* The record's paths one after another: the opened file's, the caller's
 * executable's, the caller's cgroup's, and a change's other name. A power
 * of two above their room, so that an offset masked with it stays in
 * bounds; no larger, since the probe's room for the record is a per-CPU
 * value, at most 32 KiB with the rest.
 */
#define FAM_IDENTITY_AREA 16384

/* The names of one path the probe walks at most: as many as a path of
 * PATH_MAX bytes can have, each a byte and its '/'. Only a watched open
 * walks; it stops short where the names fill FAM_IDENTITY_PATH_LEN.
 */
#define FAM_IDENTITY_DEPTH 2048

/* Capacities: each watched path has its file, its directory and its name,
 * twice over, since a change's new entries come in before the old go.
 */
#define FAM_IDENTITY_FILE_CAPACITY (2 * FAM_WATCHED_PATH_CAPACITY)
#define FAM_IDENTITY_PREFIX_CAPACITY (2 * FAM_WATCHED_PATH_CAPACITY)

/* What identity_tree_devs says of a file system: it holds a watched tree's
 * directory, or one of its mounts is mounted beneath one, so that the walk
 * goes on from where it is mounted. The second can be many more: a tree
 * may have every container's mounts beneath it.
 */
#define FAM_TREE_DEV_HOLDS 1u
#define FAM_TREE_DEV_BENEATH 2u
#define FAM_TREE_DEV_CAPACITY 1024

/* The files beneath watched trees that have another hard link, as the
 * monitor found them by reading the trees: twice the number it takes, for
 * the same reason as the other capacities.
 */
#define FAM_TREE_LINKS 4096
#define FAM_TREE_LINK_CAPACITY (2 * FAM_TREE_LINKS)

/* One bit for each inode number a watched tree's directory may have, so
 * that an open on a tree's file system tests a bit for each directory above
 * it and looks up only a directory whose bit is set.
 */
#define FAM_TREE_BITS 65536
struct identity_tree_bits {
  __u64 words[FAM_TREE_BITS / 64];
};

/* The lengths of the watched paths' texts, a bit each: exact for a file's,
 * tree for a tree's with its last '/'; and a bit of each text's hash. A
 * change named by a path from the root hashes its text, and looks a hash
 * up only at a length whose bit is set and where the hash's bit is too:
 * its whole text at a file's length, a leading part ending in '/' at a
 * tree's.
 */
#define FAM_TEXT_LEN_WORDS (FAM_FILENAME_LEN / 64)
#define FAM_TEXT_HASH_BITS 8192
struct identity_text_lens {
  __u64 exact[FAM_TEXT_LEN_WORDS];
  __u64 tree[FAM_TEXT_LEN_WORDS];
  __u64 hashes[FAM_TEXT_HASH_BITS / 64];
};

/* The bit of a text's hash in identity_text_lens.hashes. */
static inline __u32 fam_text_hash_bit(__u32 hash) {
  return (hash ^ (hash >> 13)) & (FAM_TEXT_HASH_BITS - 1);
}

/* The bit of an inode number: the top sixteen bits of a multiplicative
 * hash, so that numbers close together spread.
 */
static inline __u32 fam_tree_bit(__u64 ino) { return (__u32)((ino * 0x9E3779B97F4A7C15ull) >> 48); }

/* Bits that a change's first step in the file layer tests before it looks
 * anything up: one for the inode number of each watched file, of each
 * directory that holds a watched name, for each watched name's directory
 * and length (fam_quick_len) and its prefix key (fam_quick_name), and for
 * each file system that identity_tree_devs holds. Most changes are of files
 * nobody watches, and a bit costs a load where a look-up costs a helper
 * call. A bit set for nothing costs only the look-up it lets through.
 */
#define FAM_QUICK_BITS 65536
struct identity_quick_bits {
  __u64 files[FAM_QUICK_BITS / 64];
  __u64 dirs[FAM_QUICK_BITS / 64];
  __u64 lens[FAM_QUICK_BITS / 64];
  __u64 names[FAM_QUICK_BITS / 64];
  __u64 devs[FAM_QUICK_BITS / 64];
};

/* A file or directory as the kernel names it: the super block's s_dev
 * ((major << 20) | minor, not st_dev's encoding) and the inode number.
 */
struct identity_inode_key {
  __u32 dev;
  __u32 pad; /* zero */
  __u64 ino;
};

/* What identity_files holds for a watched file: its path's index, and the
 * inode's generation where its file system gives one, so that a new file
 * that gets a freed inode number is not taken for the watched one.
 */
#define FAM_FILE_GENERATION 1u /* generation is the inode's */
struct identity_file {
  __u32 index;
  __u32 generation;
  __u32 flags;
  __u32 pad; /* zero */
};

/* What a watched open checks beyond its file's key, all by default; the
 * benchmarks turn them off to measure them.
 */
#define FAM_CHECK_GENERATION 1u /* a file's generation against identity_file's */
#define FAM_CHECK_NAMES 2u      /* each name of the path against a rename */

/* The first bytes of a name and its length in a directory: the cheap key
 * that decides whether the full name is looked up at all.
 */
#define FAM_NAME_PREFIX_LEN 16
struct identity_prefix_key {
  __u32 dev;
  __u32 len; /* the name's length, without its zero byte */
  __u64 dir;
  char prefix[FAM_NAME_PREFIX_LEN]; /* zero-padded */
};

/* A name's directory and length as one number, for its bit in
 * identity_quick_bits.lens: a name of another length is not read.
 */
static inline __u64 fam_quick_len(__u32 dev, __u64 dir, __u32 len) {
  return (((__u64)dev << 32) | len) ^ (dir * 0xff51afd7ed558ccdull);
}

/* A prefix key as one number, for its bit in identity_quick_bits.names. */
static inline __u64 fam_quick_name(const struct identity_prefix_key* k) {
  __u64 head = 0, tail = 0;

  __builtin_memcpy(&head, k->prefix, sizeof(head));
  __builtin_memcpy(&tail, k->prefix + sizeof(head), sizeof(tail));
  return fam_quick_len(k->dev, k->dir, k->len) ^ head ^ (tail * 0xc4ceb9fe1a85ec53ull);
}

/* A name in a directory. The name is zero-padded to its full width. */
struct identity_name_key {
  __u32 dev;
  __u32 pad; /* zero */
  __u64 dir;
  char name[FAM_NAME_LEN];
};

/* Record flags. */
#define FAM_IDENTITY_TRUNCATED 1u /* the path's root was not reached */
/* A rename rewrote a name of the path each time the walk read it: the walk
 * stopped below that name (and the record is truncated).
 */
#define FAM_IDENTITY_RENAMED 2u
#define FAM_IDENTITY_EXE_TRUNCATED 4u     /* the executable's path was cut */
#define FAM_IDENTITY_NO_EXE 8u            /* the caller has no executable (a kernel thread) */
#define FAM_IDENTITY_CGROUP_TRUNCATED 16u /* the cgroup's path was cut */
/* The flags are the opened file's alone, the kernel's copy of the caller's
 * being out of reach: what the kernel drops from a file's flags once it
 * has opened it (O_TRUNC, O_EXCL, O_NOCTTY, and O_CREAT where the file was
 * there already) is unknown, so the open may have emptied the file.
 */
#define FAM_IDENTITY_FLAGS_FROM_FILE 32u

/* The session id of a task that has none (audit's AUDIT_SID_UNSET). */
#define FAM_SESSION_UNSET 4294967295u

/* The bit of a file's flags by which the kernel marks an open for
 * execution (execve, uselib); no open call can pass it.
 */
#define FAM_OPEN_EXEC 040

/* Added by the kernel to every open of a 64-bit program; not shown. */
#define FAM_O_LARGEFILE 0100000

/* The kinds of access that repeats are folded by and losses counted by. */
#define FAM_ACCESS_READ 0u
#define FAM_ACCESS_WRITE 1u
#define FAM_ACCESS_EXECUTE 2u
#define FAM_ACCESS_REFUSED 3u
#define FAM_ACCESS_ATTEMPT 4u /* an openat of a watched name that opened no watched file */
#define FAM_ACCESS_CHANGE 5u  /* a change of the file or its entry: rename, chmod, ... */

/* Each watched path's policy, by its index: the kinds of access it does
 * not report (1 << FAM_ACCESS_*, an attempt going as a refusal), and who
 * is excepted from it, as bits of the exception tables' values: for any
 * other access, and for a refusal or an attempt. All zero, as the array
 * starts, is every access reported. levels: the cgroup levels (1 << level)
 * that an excepted cgroup is at in the monitor's view of the hierarchy: the
 * caller's ancestors from the shallowest of them down are looked up (in a
 * cgroup namespace the kernel's levels lie deeper); has: which other
 * tables are looked at.
 */
#define FAM_POLICY_SUBJECTS 64
#define FAM_POLICY_USERS 1u
#define FAM_POLICY_EXES 2u
#define FAM_POLICY_CGROUP_LEVELS 32
struct identity_policy {
  __u32 skip;
  __u32 has;
  __u32 levels;
  __u32 pad; /* zero */
  __u64 except;
  __u64 except_refused;
};

/* An excepted executable's file: the exceptions (bits) it is, and its
 * inode's generation where the file system gives one.
 */
struct identity_subject {
  __u64 bits;
  __u32 generation;
  __u32 flags; /* FAM_FILE_GENERATION */
};

#define FAM_POLICY_SUBJECT_CAPACITY (2 * FAM_POLICY_SUBJECTS)

/* What makes opens "the same": one process (its pid, start time and exec:
 * an exec starts afresh), one file by one path, one user and one kind of
 * access. The kernel objects are their addresses, compared and never read;
 * a dentry is freed only once nothing holds its file open, and the file's
 * inode is part of the key, so a name made again is another group.
 */
struct identity_fold_key {
  __u64 start; /* the process's start time, its leader's, ns since boot */
  __u64 inode;
  __u64 dentry; /* the path the file was opened by */
  __u64 mnt;
  __u32 tgid;
  __u32 exec; /* the leader's count of execs */
  __u32 uid;
  __u32 kind; /* FAM_ACCESS_* */
};

/* The groups that have had their line: the count of opens since. */
#define FAM_FOLD_CAPACITY 16384

/* A record the probe could not write, counted by who and what. */
struct identity_lost_key {
  __u32 tgid; /* 0 where the table had no room for the process */
  __u32 uid;
  __u32 what; /* the watched path's index; for an attempt, its name's hash */
  __u32 kind; /* FAM_ACCESS_* */
};
struct identity_lost {
  __u64 count;
  char comm[FAM_COMM_LEN]; /* the first lost record's */
};
#define FAM_LOST_CAPACITY 4096
#define FAM_LOST_WHAT_CAPACITY 1024

/* Records of other kinds share the open's first eight fields, and say what
 * they are in record_flags.
 */
#define FAM_IDENTITY_ATTEMPT 64u /* struct identity_attempt */
#define FAM_IDENTITY_EXITED 128u /* struct identity_exited */
/* Repeats were folded when the record was made: its group is made once it
 * is in a ring, and the monitor keeps its line for the counts to come.
 */
#define FAM_IDENTITY_FOLDED 256u
/* A change of a watched file or entry, not an open: the record is an
 * identity_event whose change stands where an open's group would be.
 * Changes are never folded: each has its line.
 */
#define FAM_IDENTITY_CHANGE 512u

/* An openat of a watched name that the probe reported no file for, with
 * its result: the text probe's record, had it been sent, and the error.
 */
struct identity_attempt {
  __u32 pid;
  __u32 uid;
  __u32 loginuid;
  __u32 flags;
  __u32 watched;  /* zero */
  __s32 error;    /* 0, or the errno the call failed with */
  __u32 path_len; /* zero */
  __u32 record_flags;
  char comm[FAM_COMM_LEN];
  char filename[FAM_FILENAME_LEN];
  /* Its group: the kind FAM_ACCESS_ATTEMPT, the name's hash for the file
   * and the error for the path, no inode.
   */
  struct identity_fold_key fold;
};

/* The groups a process may have: its opens in further ways than these are
 * each sent, unfolded, so that the table holds only what a process's end
 * can let go.
 */
#define FAM_PROC_GROUPS 4

/* What identity_fold_procs holds for a process with groups. */
struct identity_fold_proc {
  __u64 start;
  __u32 groups; /* claimed slots of keys; may pass FAM_PROC_GROUPS */
  __u32 pad;
  struct identity_fold_key keys[FAM_PROC_GROUPS]; /* a zero tgid: a slot unused */
};

/* A group and its count, as a process's end tells them. */
struct identity_fold_end {
  struct identity_fold_key key;
  __u64 count;
};

/* A process that had opens folded has ended: its groups are complete, and
 * here with their last counts, each in its slot's place (a zero tgid: no
 * group there), the first groups of them in use; the probe has let them go.
 */
struct identity_exited {
  __u32 pid;
  __u32 groups;
  __u32 unused[5];
  __u32 record_flags;
  __u64 start;
  struct identity_fold_end ends[FAM_PROC_GROUPS];
};
#define FAM_EXITED_HEADER_LEN 40

/* What a change did (identity_change's action). */
#define FAM_CHANGE_RENAME_AWAY 1 /* the watched name renamed: other is the new name */
#define FAM_CHANGE_RENAME_OVER 2 /* a file renamed onto the watched name: other is its old name */
#define FAM_CHANGE_UNLINK 3
#define FAM_CHANGE_LINK 4 /* other is the new name */
#define FAM_CHANGE_CHMOD 5
#define FAM_CHANGE_CHOWN 6
#define FAM_CHANGE_SETXATTR 7 /* other is the attribute's name */
#define FAM_CHANGE_REMOVEXATTR 8
#define FAM_CHANGE_TRUNCATE 9
#define FAM_CHANGE_UTIMES 10

/* The other name a change names, at most: a path, or an attribute's name,
 * after the cgroup's path: three paths' room and this fit the area. A
 * longer path keeps its last names, marked cut.
 */
#define FAM_CHANGE_OTHER_ROOM 2048

/* How a change's paths are given: walked names, leaf first, as an open's
 * are, or the caller's text as it passed it (the system call exits form,
 * which has no file for a name).
 */
#define FAM_CHANGE_PATH_TEXT 1u
#define FAM_CHANGE_OTHER_TEXT 2u
#define FAM_CHANGE_OTHER_CUT 4u /* the other path's root was not reached */

/* A change's arguments, where an open has its group. owner and group are
 * (__u32)-1 where the call leaves them as they are.
 */
struct identity_change {
  __u32 action; /* FAM_CHANGE_* */
  __u32 mode;
  __u32 owner;
  __u32 group;
  __u32 other_len; /* the other name's bytes, after the cgroup's path */
  __u32 text;      /* FAM_CHANGE_*_TEXT */
  __u8 unused[24];
};

/* One reported open. Only the header and its paths' bytes are sent. */
struct identity_event {
  __u32 pid;
  __u32 uid;
  __u32 loginuid;
  __u32 flags;   /* the open flags the caller passed, unless FAM_IDENTITY_FLAGS_FROM_FILE */
  __u32 watched; /* index of the watched path in the configuration */
  __s32 error;   /* 0 for an open; the errno of one that a check refused */
  __u32 path_len;
  __u32 record_flags;
  char comm[FAM_COMM_LEN];
  __u32 ppid;    /* the parent process's pid */
  __u32 session; /* the audit session id, FAM_SESSION_UNSET for none */
  __u64 cgroup;  /* the cgroup v2 id */
  char parent_comm[FAM_COMM_LEN];
  __u32 exe_len;    /* the executable's path, after the opened file's */
  __u32 cgroup_len; /* the cgroup's path, after the executable's */
  union {
    struct identity_fold_key fold; /* the group the open belongs to */
    struct identity_change change; /* FAM_IDENTITY_CHANGE: what the change did */
  };
  char path[FAM_IDENTITY_AREA + FAM_NAME_LEN]; /* a name may start anywhere in the area */
};

#define FAM_IDENTITY_HEADER_LEN 136 /* the bytes before path */

/* The syscalls/sys_exit_* tracepoint record. */
struct sys_exit_args {
  __u64 unused;
  __s64 syscall_nr;
  __s64 ret;
};

/* The io_uring/io_uring_complete tracepoint record. */
/* io_uring_submit_req's record: after the request's prep, in the
 * submitter's context.
 */
struct io_uring_submit_req_args {
  __u64 unused;
  __u64 ctx;
  __u64 req;
  __u64 user_data;
  __u8 opcode;
  __u64 flags; /* the request's REQ_F_* */
};

struct io_uring_complete_args {
  __u64 unused;
  __u64 ctx;
  __u64 req;
  __u64 user_data;
  __s32 res;
  __u32 cflags;
  __u64 extra1;
  __u64 extra2;
};

#endif
