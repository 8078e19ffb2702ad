// Built without the branch placement that the rest of the tree gets.
#define BENCH_LOOPS_NAME kLoopsAsPlaced
#define BENCH_LOOPS_LAYOUT "as placed"
#include "delivery_loops.inc"
