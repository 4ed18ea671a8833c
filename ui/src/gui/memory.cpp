#include "gui/memory.h"

// imgui_internal.h, because what has to be wiped is not public: the text state a field leaves
// behind (ImGuiContext::InputTextState) stays in the context after focus moves on, and ImGui
// offers no call that clears it; resetting in place needs ImGui::Initialize and ImGui::Shutdown.
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cassert>
#include <cstdlib>

#include "gui/charmap.h"
#include "gui/text.h"
#include "hardening.h"
#include "secret.h"

namespace tarnwick::gui {
namespace {

// Far deeper than a frame goes (ImGui, FreeType and the GL driver's calls on this thread), and
// still well inside the main thread's 8 MiB.
constexpr std::size_t kGuiStackWipeBytes = std::size_t{1} << 20;

testing::BlockRelease g_release = nullptr;
std::atomic<bool> g_reset_requested{false};

void* allocate(std::size_t size, void* /*user_data*/) { return std::malloc(size); }

void wipe_and_free(void* block, void* /*user_data*/) {
    if (block == nullptr) return;
    const std::size_t size = heap_block_size(block);
    secure_wipe(block, size);
    if (g_release != nullptr) {
        g_release(block, size);
    } else {
        std::free(block);
    }
}

template <class T>
void wipe_keeping_capacity(ImVector<T>& v) {
    secure_wipe(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
    v.resize(0);
}

}  // namespace

void install_wiping_allocator() { ImGui::SetAllocatorFunctions(allocate, wipe_and_free); }

void forget_secret_fields() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (ctx == nullptr) return;
    ImGuiInputTextState& state = ctx->InputTextState;
    wipe_keeping_capacity(state.TextW);
    wipe_keeping_capacity(state.TextA);
    wipe_keeping_capacity(state.InitialTextA);
    // The stb state holds the undo records, which keep every deleted character.
    secure_wipe(&state.Stb, sizeof(state.Stb));
    state.ID = 0;
    state.CurLenW = state.CurLenA = 0;
    state.TextAIsValid = false;
    state.BufCapacityA = 0;
    state.Edited = false;
    // ImGui empties the queue each frame but keeps its storage, with the typed characters in it.
    wipe_keeping_capacity(ctx->IO.InputQueueCharacters);
    ImGui::ClearActiveID();
}

void reset_gui_memory() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (ctx == nullptr) return;
    assert(!ctx->WithinFrameScope);
    // What was typed since the last frame is input the next frame has not seen yet, not a trace
    // of earlier text: it survives the reset (the slots of its characters are given anew).
    SecretString typed;
    hold_unread_typing(typed);
    forget_secret_fields();
    // Between frames the GUI thread's stack is shallow; what the frames left below it (typed and
    // revealed text on its way through ImGui, the font code and the clipboard) goes with the rest.
    hardening::wipe_stack_below(kGuiStackWipeBytes);

    ImFontAtlas* atlas = ctx->IO.Fonts;
    const bool owns_atlas = ctx->FontAtlasOwnedByContext;
    // Copying an empty ImVector passes memcpy a null pointer (undefined, and UBSan stops on it), so
    // the already wiped queue carries one zero while the io is copied out and back.
    ctx->IO.InputQueueCharacters.resize(0);
    ctx->IO.InputQueueCharacters.push_back(0);
    const ImGuiIO io = ctx->IO;  // the configuration, the backends' hooks and data, the atlas
    const ImGuiStyle style = ctx->Style;

    // What DestroyContext and CreateContext do, minus freeing and allocating the context itself,
    // so that every pointer to it stays good. The atlas survives because the context is told it
    // does not own it.
    ctx->FontAtlasOwnedByContext = false;
    ImGui::Shutdown(ctx);
    ctx->~ImGuiContext();
    secure_wipe(ctx, sizeof(ImGuiContext));  // its inline buffers (TempBuffer) held text too
    IM_PLACEMENT_NEW(ctx) ImGuiContext(atlas);
    ImGui::Initialize(ctx);
    ctx->FontAtlasOwnedByContext = owns_atlas;
    ctx->IO = io;
    ctx->IO.InputQueueCharacters.resize(0);
    ctx->Style = style;

    forget_slots();
    requeue_held_typing(typed);
}

void request_gui_memory_reset() { g_reset_requested.store(true); }

bool apply_requested_gui_memory_reset() {
    if (!g_reset_requested.exchange(false)) return false;
    reset_gui_memory();
    return true;
}

namespace testing {
void set_block_release(BlockRelease release) { g_release = release; }
}  // namespace testing

}  // namespace tarnwick::gui
