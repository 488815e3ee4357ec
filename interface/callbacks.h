// The application's callback tables and the Fire operations that call them,
// from the event thread or, for StateException and MachineDead, from an
// application thread whose method was refused.
#pragma once

#include "zq/zq.h"

namespace prandek {

void FireConnected();
void FireDisconnected();
void FireDocComplete();
void FireDocImageComplete();
void FireDocImageSnippetComplete();
void FireDocReadComplete();
void FireExceptionComplete();
void FireExceptionInProgress();
void FireFlowStopped();
void FireHopperEmpty();
void FireIdle();
void FireMachineDead();
void FireMakeReadyToFlowComplete();
void FireNVMReadComplete();
void FirePoweredDown();
void FirePoweredUp();
void FirePoweringUp();
void FireReadying();
void FireReadyToProcess();
void FireStateException(const char* state, const char* method, const char* message);
void FireWarning();
void FireMTREntered();
void FireMTRExited();
void FireMTRResponse();
void FireMTRResponseBinary();

}  // namespace prandek
