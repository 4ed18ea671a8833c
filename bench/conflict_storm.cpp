// Drive requests per second during a conflict storm (tests/tools/sync_sim --storm): for 30 s the
// fake Google answers every upload 412 while a device's user adds an entry each second and its
// frame loop saves as the shell does. Each refused upload is followed by a merging pass, and the
// next upload waits 1 s, then 2, 4, ... up to 60 s. The target is at most 2 requests per second
// averaged over the storm: far below the per-user rate at which Google starts answering 403
// "User rate limit exceeded" or 429, so that a copy that keeps refusing costs the user's quota
// next to nothing. Without the wait every edit and every merge would send an upload and a pass
// at once. Prints the requests by route and the rate; fails above the target or when an edit is
// missing afterwards.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string command = std::string("'") + TARNWICK_SYNC_SIM + "' --storm 30 --storm-target 2 --seed ";
    command += argc > 1 ? argv[1] : "7";
    std::fflush(stdout);
    const int rc = std::system(command.c_str());
    return rc == 0 ? 0 : 1;
}
