// The Google Drive client as the rest of the program holds it: one client shared by a session,
// its uploads and its sync tasks, behind one mutex that each holds for a whole Drive operation.
// Until the network client exists the record carries no credentials, and the operations on it
// have nothing to cancel or forget.
#pragma once

#include <memory>
#include <mutex>

namespace tarnwick::drive {

class DriveClient {};

// The client with the mutex its holders share. An upload holds `mutex` while it waits for the
// screen state, so a holder of the screen state only ever tries it (see state::shutdown_drive_client).
struct DriveClientCell {
    std::timed_mutex mutex;
    DriveClient client;
};

using SharedDriveClient = std::shared_ptr<DriveClientCell>;

// Abandons a Google sign-in that waits for the browser. Returns at once; harmless when none waits.
void cancel_authorization();

// Makes the client forget its in-memory credentials; the caller holds the client's mutex. True
// when every field was cleared.
bool try_reset_client_state(DriveClient& client);

}  // namespace tarnwick::drive
