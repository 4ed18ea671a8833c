// The count of running jobs that the test build's widget dump reports, and on which the end-to-end
// tests' idle frame rests: a job counts from before it starts until nothing of it is left, its end
// asks for a frame, and the idle-lock watchdog, which runs as long as the program, never counts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "gui/repaint.h"
#include "hardening.h"
#include "jobs/channel.h"
#include "state/state.h"

namespace tarnwick::state {
namespace {

using namespace std::chrono_literals;

// Held by the job's closure: says the count at the moment the closure is destroyed.
class Witness {
  public:
    explicit Witness(std::shared_ptr<std::promise<std::size_t>> count_when_gone)
        : count_when_gone_(std::move(count_when_gone)) {}
    Witness(Witness&& other) noexcept : count_when_gone_(std::move(other.count_when_gone_)) {}
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    Witness& operator=(Witness&&) = delete;
    ~Witness() {
        if (count_when_gone_) count_when_gone_->set_value(state::running_jobs());
    }

  private:
    std::shared_ptr<std::promise<std::size_t>> count_when_gone_;
};

TEST(Jobs, CountFromTheStartUntilTheClosureIsGoneAndTheEndAsksForAFrame) {
    ASSERT_EQ(state::running_jobs(), 0U);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::size_t> inside;
    auto gone = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> count_when_gone = gone->get_future();

    gui::testing::reset();
    spawn_detached([&inside, released, witness = Witness{gone}] {
        inside.set_value(state::running_jobs());
        released.wait();
    });
    // Counted before the worker runs: a frame that starts it shows it.
    EXPECT_EQ(state::running_jobs(), 1U);
    EXPECT_EQ(inside.get_future().get(), 1U);
    const unsigned long long repaints = gui::testing::repaint_requests();
    release.set_value();
    EXPECT_EQ(count_when_gone.get(), 1U) << "the job stopped counting before its closure was gone";
    ASSERT_TRUE(hardening::testing::wait_for_spawned_bodies(60s));
    EXPECT_EQ(state::running_jobs(), 0U);
    EXPECT_GT(gui::testing::repaint_requests(), repaints);

    // A resident worker runs uncounted.
    std::promise<void> stop;
    std::shared_future<void> stopped = stop.get_future().share();
    std::promise<std::size_t> resident_sees;
    spawn_detached(
        [&resident_sees, stopped] {
            resident_sees.set_value(state::running_jobs());
            stopped.wait();
        },
        Lifetime::Resident);
    EXPECT_EQ(resident_sees.get_future().get(), 0U);
    stop.set_value();
    ASSERT_TRUE(hardening::testing::wait_for_spawned_bodies(60s));
}

}  // namespace
}  // namespace tarnwick::state
