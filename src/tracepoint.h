/* The record that the probe sends for each reported openat, and the
 * tracepoint context it receives, and the capacities of its maps. Shared by
 * the probe, the monitor's layout checks and the checker, so the sides cannot
 * drift apart.
 */
#ifndef FAM_TRACEPOINT_H
#define FAM_TRACEPOINT_H

#include <linux/types.h>

#define FAM_COMM_LEN 16
#define FAM_FILENAME_LEN 256

/* The capacities of the probe's two hash maps. The checker judges a
 * configuration against the same numbers, so they live here once.
 */
#define FAM_WATCHED_PATH_CAPACITY 32 /* target_hashes_map: distinct filename hashes */
#define FAM_IGNORED_USER_CAPACITY 16 /* ignore_uids_map: distinct ignored uids */

/* 296 bytes, little-endian, no padding: every integer on a 4-byte boundary. */
struct event {
  __u32 pid;
  __u32 uid;
  __u32 euid; /* the caller's group id; the monitor never reads it */
  __u32 loginuid;
  __u32 filename_hash;
  char comm[FAM_COMM_LEN];
  char filename[FAM_FILENAME_LEN];
  __u32 flags;
};

/* The syscalls/sys_enter_* tracepoint record. */
struct sys_enter_args {
  __u64 unused;
  __s64 syscall_nr;
  __u64 args[6];
};

#endif
