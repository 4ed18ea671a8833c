// The record of what the program's widget wrappers drew in a frame: each labelled item with its
// kind and screen rectangle. Headless tests find widgets through it by label, the way a user finds
// them by their text, instead of by coordinates. It holds labels only, never a field's content.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui {

enum class ItemKind : unsigned char { Button, TextField, Checkbox, Text, ProgressBar, Other };

struct ItemRecord {
    std::string label;  // the label as given to the wrapper, "##" suffix and all
    ItemKind kind = ItemKind::Other;
    ImVec2 min;
    ImVec2 max;
    bool enabled = true;
    bool active = false;   // being pressed or edited
    bool focused = false;  // holds the keyboard navigation's focus
    bool checked = false;  // a check box that is ticked

    // The label as the user reads it: the text before any "##".
    std::string_view visible() const;
    ImVec2 centre() const { return {(min.x + max.x) * 0.5F, (min.y + max.y) * 0.5F}; }
};

// Called by the frame loop right after ImGui::NewFrame: the records of the previous frame move to
// the "last frame" list and a new list starts.
void begin_frame_records();

// Records the item ImGui drew last under the given label.
void record_last_item(std::string_view label, ItemKind kind);
// The same for a check box, with whether it is ticked.
void record_last_checkbox(std::string_view label, bool checked);

// The items of the last completed frame (the current frame's until begin_frame_records runs again).
std::span<const ItemRecord> frame_items();

// The mouse presses recorded items took: how many so far (an item pressed by one button in one
// frame counts once), and the labels of the items the latest such frame pressed. The test build's
// widget dump reports both, so that a driver that clicked a widget can tell the frame that took
// its click from one in which the click went elsewhere or nowhere.
struct Presses {
    std::uint64_t count = 0;
    std::vector<std::string> latest;
};
const Presses& presses();
// Counts a press of this frame on the item under `label` for a wrapper whose item is no longer the
// last one (a menu that opened: the last item is then its window). record_last_item calls it for
// a hovered item.
void record_press(std::string_view label);

}  // namespace tarnwick::gui
