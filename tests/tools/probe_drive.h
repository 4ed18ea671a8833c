// `probe drive OP ...`: one Drive file operation or a sign-out against the endpoints of
// TARNWICK_GOOGLE_OVERRIDE (loopback only), printing the result or the DriveError rendering.
#pragma once

int probe_drive(int argc, char** argv);
