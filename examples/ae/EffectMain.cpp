// A per-effect plug-in of the second host: its code forwards every command unchanged to the
// framework; its bundle carries the effect's enciphered configuration and composition.
#include "aehost/DorvixFx.h"

extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data,
                                                                    PF_OutData* out_data, PF_ParamDef* params[],
                                                                    PF_LayerDef* output, void* extra) {
  return entry(cmd, in_data, out_data, params, output, extra);
}
