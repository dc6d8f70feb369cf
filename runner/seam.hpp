#pragma once

// Where a test can act on the runner's thread at a moment no press or
// signal could be timed to: the definition in seam.cpp does nothing, and a
// test program that defines the function itself links its own instead.

namespace runner {

// Just after the runner took the interrupt, before it reads what asked for it.
void interrupt_taken_seam();

}  // namespace runner
