/* The public header compiles as strict C89 (with stdint.h). */
#include "BrevanixDLL.h"

static void BRX_CALL on_data(int32_t frameCount, int32_t channelCount, float *values) {
  (void)frameCount;
  (void)channelCount;
  (void)values;
}

DataCallback brx_c89_callback(void) { return on_data; }
PFN_GetChannelInfo brx_c89_pfn(void) { return 0; }
