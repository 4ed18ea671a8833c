// The facts about the world outside the window that the screens show (files present, the mode the
// program runs in, what the platform offers), read once per frame before anything is drawn, so
// that no draw function touches the file system. It decides nothing and keeps nothing between frames.
#pragma once

namespace tarnwick::state::facts {

// What the Drive screens and the status panel know of the disk.
struct DriveFacts {
    bool token_cache_present = false;
};

struct FrameFacts {
    bool portable = false;
    bool local_vault_present = false;
    bool pending_remote_present = false;  // a staged remote copy waits for the user's decision
    bool biometric_available = false;
    bool biometric_enabled = false;
    DriveFacts drive;
};

// A few stat() calls and flag reads; no probe file is written (whether the location takes writes
// is asked when the user acts, not on every frame).
FrameFacts gather();

}  // namespace tarnwick::state::facts
