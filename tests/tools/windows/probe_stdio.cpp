// Windows body of the probe's standard streams: the C runtime opens them in text mode, which turns
// "\n" into "\r\n" on the way out, drops a "\r" before "\n" and stops at a Ctrl-Z on the way in.
// Passphrases and JSON lines must cross byte for byte, as on Linux.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "probe_common.h"

namespace tarnwick::probe {

void use_binary_stdio() {
    (void)::_setmode(::_fileno(stdin), _O_BINARY);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tarnwick::probe
