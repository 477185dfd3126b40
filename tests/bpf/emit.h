/* The record that the reader tests hand to the emit program. */
#pragma once

#include <linux/types.h>

#define EMIT_MAX_SIZE 2048

struct emit_record {
  __u32 size;
  __u8 data[EMIT_MAX_SIZE];
};
