#include "tracepoint_bpfel.h"
