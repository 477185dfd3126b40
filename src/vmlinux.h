/* Kernel types for the probe.
 *
 * Only the two task_struct fields that the probe reads are declared, with
 * preserve_access_index, so clang emits CO-RE field-offset relocations for
 * them and the loader fills in the running kernel's offsets. A header dumped
 * from one kernel's BTF would tie the build to that kernel and to bpftool;
 * this one builds on any machine with the UAPI headers.
 */
#ifndef FAM_VMLINUX_H
#define FAM_VMLINUX_H

#include <linux/bpf.h>
#include <linux/types.h>

typedef struct {
  __u32 val;
} kuid_t;

struct task_struct {
  struct task_struct* real_parent;
  kuid_t loginuid;
} __attribute__((preserve_access_index));

#endif
