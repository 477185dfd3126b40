/* The record that the probe sends for each reported openat, and the
 * tracepoint context it receives. Shared by the probe and by the monitor's
 * layout checks, so the two sides cannot drift apart.
 */
#ifndef FAM_TRACEPOINT_H
#define FAM_TRACEPOINT_H

#include <linux/types.h>

#define FAM_COMM_LEN 16
#define FAM_FILENAME_LEN 256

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
