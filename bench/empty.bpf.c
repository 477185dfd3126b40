// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* empty_openat: does nothing. Attached to the same tracepoint, it shows what
 * the tracepoint and the eBPF entry alone cost each openat.
 */
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

SEC("tracepoint/syscalls/sys_enter_openat")
int empty_openat(void* ctx) { return 0; }
