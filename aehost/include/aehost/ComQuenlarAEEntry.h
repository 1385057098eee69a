// Command dispatch: one class operation per host command, each given the command's call record.
#pragma once

#include "aehost/ComQuenlarAEAEInfo.h"

// Routes host commands to static handlers that report back with a PF_Err. The entryWithCmd method
// takes the raw host arguments, in the same parameter list as the exported entry function, while
// the handlers see them only through a ComQuenlarAEAEInfo passed by reference. The class has no
// data members, so whatever must survive from one command to the next has to be reached through
// that record, whose destructor gives back the suites it acquired.
class ComQuenlarAEEntry {
 public:
  static PF_Err entryWithCmd(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* extra);

  static PF_Err aboutWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err globalSetupWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err globalSetdownWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err paramsSetupWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err sequenceSetupWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err sequenceResetupWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err sequenceFlattenWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err sequenceSetdownWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err getFlattenedSequenceDataWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err doDialogWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err frameSetupWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err frameSetdownWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err renderWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err doHandleChangedParamWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err doUpdateParamsUIWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err doHandleEventWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err doHandleArbitraryWithInfo(ComQuenlarAEAEInfo& info);
};
