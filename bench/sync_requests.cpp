// Drive requests per operation, counted from the fake Google server's request log during a
// fault-free multi-device simulation (tests/tools/sync_sim --bench): an upload takes at most 3
// (metadata, PATCH, metadata), a pass 2 when the cloud copy is unchanged (listing, metadata) and
// 5 with a download, each plus one token request when the access token had expired. Prints the
// distribution; fails when an operation goes over its count.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string command = std::string("'") + TARNWICK_SYNC_SIM + "' --bench --devices 3 --events 120 --seed ";
    command += argc > 1 ? argv[1] : "7";
    std::fflush(stdout);
    const int rc = std::system(command.c_str());
    return rc == 0 ? 0 : 1;
}
