#include "runner/seam.hpp"

namespace runner {

void interrupt_taken_seam() {}

}  // namespace runner
