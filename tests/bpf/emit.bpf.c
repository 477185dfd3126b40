// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
/* emit: writes one record of the chosen size and bytes into events, into the
 * ring of the CPU it runs on, and then rings the reader's doorbell as the
 * probes do. The reader tests run it with BPF_PROG_TEST_RUN on the CPU they
 * choose.
 */
#include "emit.h"

#include <bpf/bpf_helpers.h>
#include <linux/bpf.h>

#include "doorbell.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, 4);
  __uint(value_size, 4);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct emit_record);
} emit_record SEC(".maps");

FAM_DOORBELL_MAPS(emit_state, emit_bell);

char LICENSE[] SEC("license") = "Dual BSD/GPL";

SEC("raw_tp")
int emit(void* ctx) {
  __u32 key = 0;
  struct emit_record* r = bpf_map_lookup_elem(&emit_record, &key);
  if (!r) return -1;
  __u32 size = r->size;
  /* the verifier needs the size bounded by the buffer it reads */
  if (size == 0 || size > EMIT_MAX_SIZE) return -2;
  /* the helper's result is the run's return value: 0, or -ENOENT for an
   * empty slot, -ENOSPC for a full ring */
  long rc = bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, r->data, size);
  fam_ring_doorbell(&emit_state, &emit_bell);
  return rc;
}
