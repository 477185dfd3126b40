/* SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0) */
/* The reader's doorbell, probe side.
 *
 * A ring that wakes its reader at every record costs the writing CPU an
 * interrupt of its own for every record (the kernel raises it to run the
 * wake-up), whether or not anyone waits; on a virtual machine each one
 * traps to the hypervisor, several microseconds an open. So the reader's
 * rings wake it only every half ring, and a reader that is about to sleep
 * says so in its state map instead: a probe that finds it asleep after
 * writing a record rings the bell, a ring buffer whose every record wakes
 * the reader. An awake reader (one that looks at the rings again soon, by
 * itself) costs a record nothing but a look at the state.
 *
 * The two sides meet as in Dekker's algorithm: the reader marks itself
 * asleep and then looks at the rings' heads; the probe publishes its record's
 * head and then looks at the mark. A full barrier on each side, between the
 * store and the load, means at least one sees the other's store: the reader
 * finds the record and does not sleep, or the probe finds it asleep and
 * rings.
 */
#ifndef FAM_DOORBELL_BPF_H
#define FAM_DOORBELL_BPF_H

/* The reader's state, one slot that it maps and writes: nonzero while it
 * sleeps. The bell: a ring buffer that the reader only empties. */
#define FAM_DOORBELL_MAPS(state, bell)  \
  struct {                              \
    __uint(type, BPF_MAP_TYPE_ARRAY);   \
    __uint(key_size, 4);                \
    __uint(value_size, 4);              \
    __uint(max_entries, 1);             \
    __uint(map_flags, BPF_F_MMAPABLE);  \
  } state SEC(".maps");                 \
  struct {                              \
    __uint(type, BPF_MAP_TYPE_RINGBUF); \
    __uint(max_entries, 4096);          \
  } bell SEC(".maps")

/* A full memory barrier: an atomic fetch-and-add of 0 on a stack slot of
 * our own (lock xadd on x86, a fully ordered ldaddal on arm64), which no
 * other CPU shares. The clang that builds the probes assembles no atomic
 * fetch without -mcpu=v3, which would change the code of every probe, so
 * the instruction is given as its bytes:
 *   r2 = atomic_fetch_add((u64 *)(r1 + 0), r2)
 * (BPF_STX | BPF_DW | BPF_ATOMIC, dst r1, src r2, imm BPF_ADD | BPF_FETCH).
 */
static __always_inline void fam_full_barrier(void) {
  __u64 slot = 0;
  register __u64* at asm("r1") = &slot;
  register __u64 value asm("r2") = 0;

  asm volatile(".byte 0xdb, 0x21, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00"
               : "+r"(value)
               : "r"(at)
               : "memory");
}

/* After a record went into the reader's ring (or failed to): rings the bell
 * when the reader sleeps. */
static __always_inline void fam_ring_doorbell(void* state, void* bell) {
  __u32 zero = 0;
  __u32* asleep;

  fam_full_barrier();
  asleep = bpf_map_lookup_elem(state, &zero);
  if (asleep && *(volatile __u32*)asleep)
    bpf_ringbuf_output(bell, &zero, sizeof(zero), BPF_RB_FORCE_WAKEUP);
}

#endif
