// The first records of a run, before any step: which version ran, as whom, with which rights
// and with which settings, so that a trace sent in by a customer answers these without asking.
#pragma once

#include "entry/command_line.h"

namespace carryover {

void TraceHeader(const Switches& switches);

} // namespace carryover
