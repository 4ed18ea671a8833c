#include "drive/client.h"

namespace tarnwick::drive {

bool try_reset_client_state(DriveClient& /*client*/) { return true; }

}  // namespace tarnwick::drive
