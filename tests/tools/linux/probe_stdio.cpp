// Linux body of the probe's standard streams: they carry bytes as they are already.
#include "probe_common.h"

namespace tarnwick::probe {

void use_binary_stdio() {}

}  // namespace tarnwick::probe
