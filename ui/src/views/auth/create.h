// The create-vault screen: a new Master Passphrase typed twice, its strength, and the vault
// created by a job (jobs/create_vault.h) that the frames after the submission poll, then opened.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "state/state.h"
#include "views/auth/caution.h"
#include "views/auth/pre_unlock.h"

namespace tarnwick::views::auth {

struct Strength {
    std::string_view label;
    float fill;
    ImVec4 colour;
};
Strength strength_display(std::uint8_t score);

struct CreateView {
    ScreenFacts facts;
    const std::string* error = nullptr;  // the last refusal, shown at the top
    bool caution = true;                 // the portable-mode caution may show (not for a Drive vault)
    bool creating = false;               // the creation's job runs: the fields and the button wait
};

struct CreateAction {
    bool submitted = false;  // the button, or Enter in either field
    bool edited = false;     // either passphrase changed: the refusal shown was about the old one
    CautionAction caution;
};

[[nodiscard]] CreateAction draw_create_vault(const CreateView& view, PreUnlockState& st);

}  // namespace tarnwick::views::auth
