// Per-thread objects, which the Windows build keeps off MinGW's emulated thread-local storage: each
// thread has its own, and a thread's objects are destroyed as it ends (there, by the system's
// thread-end callback rather than by the compiler's).
#include "per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "random.h"
#include "secret.h"

namespace tarnwick::per_thread {
namespace {

std::atomic<int> g_destroyed{0};

struct Counted {
    std::string text = std::string(64, 'x');  // on the heap, like the scratch texts
    ~Counted() { g_destroyed.fetch_add(1); }
};
struct OtherUse {
    int value = 0;
};
struct KeptSecret {
    SecretString text;
};

TEST(PerThread, EachThreadHasItsOwnAndItsObjectsGoWithIt) {
    g_destroyed = 0;
    Counted* main_object = &object<Counted>();
    EXPECT_EQ(main_object, &object<Counted>());
    object<OtherUse>().value = 7;

    std::vector<const void*> seen;
    std::thread worker([&seen] {
        seen.push_back(&object<Counted>());
        seen.push_back(&object<Counted>());
        object<Counted>().text.append("y");
        EXPECT_EQ(object<OtherUse>().value, 0);
    });
    worker.join();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0], main_object);
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(object<OtherUse>().value, 7);
    EXPECT_EQ(main_object->text, std::string(64, 'x'));
}

// Many short workers, each with a random batch and a per-thread secret, as the program's jobs are:
// on the Windows build the batch's store was once freed before it was destroyed, and a worker's
// end crashed the process now and then.
TEST(PerThread, ShortWorkersEndCleanly) {
    g_destroyed = 0;
    constexpr int kAtOnce = 16;
    constexpr int kWorkers = 16 * kAtOnce;
    for (int round = 0; round < kWorkers / kAtOnce; ++round) {
        std::vector<std::thread> workers;
        for (int i = 0; i < kAtOnce; ++i) {
            workers.emplace_back([] {
                const random::BatchScope batch;
                (void)random::u64();
                object<Counted>().text.append(random::uuid_v4().data(), 36);
                object<KeptSecret>().text.append("a per-thread secret");
            });
        }
        for (std::thread& w : workers) w.join();
    }
    EXPECT_EQ(g_destroyed.load(), kWorkers);
}

}  // namespace
}  // namespace tarnwick::per_thread
