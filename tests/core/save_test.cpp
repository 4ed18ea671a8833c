/*
 * Tests saving a vault as an encrypted envelope file, mostly end to end. A typical test puts an
 * earlier file in the data directory, saves over it and reads the result back; open_saved then
 * decrypts it step by step from the primitives. The data directory holds the shared state: the
 * envelope, the local state file and, for a syncing portable copy, a token cache, while session
 * parameters and the directory override belong to the process. Sizes near the limit are reached by
 * measuring a small save and computing how many notes fill the rest.
 */
#include "storage/save.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base64.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "fsutil.h"
#include "random.h"
#include "storage/base_snapshot.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/seal.h"
#include "storage/sync_decision.h"
#include "storage/vault_payload.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

using test::random_key;

// A folder chain `levels` deep below the root.
vault::Vault vault_nested(std::size_t levels) {
    vault::Vault v = test::sample_vault();
    // The pointer moves to each new folder as soon as it is added. Vectors further up do not grow
    // again after that, so it stays valid while the chain gets longer.
    vault::Folder* at = &v.root;
    for (std::size_t i = 0; i < levels; ++i) {
        at->subfolders.push_back(vault::Folder::create("Level " + std::to_string(i + 1)));
        at = &at->subfolders.back();
    }
    return v;
}

// Opens a saved file with the primitives alone, as its layout says it must open: the vault-outer
// subkey and the envelope associated data for format 4, the bare master key otherwise.
std::optional<vault::Vault> open_saved(const std::string& text, const hardening::LockedKey& master) {
    // Any step that fails gives nullopt, so a caller learns that the file does not open but not
    // which step refused it. A file without a kdf stops here, since the associated data could not
    // be built from it.
    auto env = parse_envelope(test::as_bytes(text));
    if (!env.has_value() || !env->kdf) return std::nullopt;
    auto blob = decode_payload_b64(env->payload_b64);
    if (!blob) return std::nullopt;
    std::vector<unsigned char> aad;
    // The bare master key with empty associated data is the starting choice; format 4 replaces
    // both. The salt and the parameters are taken from the file itself, so a save that wrote
    // others than it sealed with fails to open here.
    hardening::SharedKey key = hardening::locked_key_from_bytes(master.bytes());
    if (env->format_version == 4u) {
        key = derive_subkey(master.bytes(), label::kVaultOuter);
        aad = build_envelope_aad(label::kVaultEnvelopeAad, env->salt, *env->kdf);
    }
    auto plain = open_blob(*blob, key->bytes(), aad);
    if (!plain.has_value()) return std::nullopt;
    auto v = parse_vault(plain->span());
    if (!v.has_value()) return std::nullopt;
    return std::move(v).value();
}

std::vector<std::string> top_level_keys(const std::string& text) {
    std::vector<std::string> keys;
    // ordered_json keeps the members in file order. The plain json type would sort them, and a
    // check for sorted keys would pass whatever the save wrote.
    const auto j = nlohmann::ordered_json::parse(text);
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    return keys;
}

class Save : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        key_ = random_key();
    }
    void TearDown() override {
        // A fault or an override left by a failed test would otherwise reach the next one, as
        // ASSERT returns before the test's own last lines.
        fsutil::testing::clear_faults();
        core::clear_data_dir_override();
        LocalEnvTest::TearDown();
    }

    fs::path vault_path() const { return user_data_path() / core::kLocalVaultFile; }
    // Saves the vault over what the data directory holds and returns the file written.
    std::string save_and_read(const vault::Vault& v) {
        EXPECT_TRUE(save_vault_envelope(v, *key_).has_value());
        return read_file(vault_path());
    }
    fs::path state_path() const { return user_data_path() / core::kLocalStateFile; }

    hardening::SharedKey key_;
};

TEST_F(Save, NewFileIsPrivateFormat4WithSortedKeysAndOpensUnderTheKey) {
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());

    const std::string text = read_file(vault_path());
    EXPECT_EQ(top_level_keys(text),
              (std::vector<std::string>{"format_version", "kdf", "payload_b64", "salt", "unsynced_changes"}));
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["format_version"], 4);
    EXPECT_EQ(j["salt"], std::string(v.salt.view()));
    EXPECT_EQ(j["unsynced_changes"], true);
    // No session parameters and no earlier file: the recommended set, keys in byte order.
    EXPECT_NE(text.find(R"("kdf":{"algorithm":"argon2id","m_cost":65536,"p_cost":1,"t_cost":3})"), std::string::npos);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

    const auto opened = open_saved(text, *key_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(vault::Vault::is_identical(*opened, v));
    EXPECT_TRUE(test::has_mode(vault_path(), 0600));
    EXPECT_TRUE(test::has_mode(user_data_path(), 0700));

    const auto state = read_local_state(*key_);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->vault_id, v.effective_vault_id());
    EXPECT_EQ(state->max_serial, v.serial_number);
    EXPECT_EQ(state->format_version, 4u);
}

// The save replaces the members it owns, that is format_version, kdf, payload_b64, salt and
// unsynced_changes, and carries the others over, unknown ones included. The old payload is just
// three bytes once decoded and could not be opened, so carrying members over must work without
// decrypting the old file.
TEST_F(Save, KeysOwnedByOthersSurviveASave) {
    fs::create_directories(user_data_path());
    put_file(vault_path(), R"({"zz_future":{"b":[1,2]},"hide_portable_warning":true,"etag":"\"v7\"",)"
                           R"("format_version":4,"salt":"old","payload_b64":"AAAA","unsynced_changes":false})");
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());

    const std::string text = read_file(vault_path());
    EXPECT_EQ(top_level_keys(text), (std::vector<std::string>{"etag", "format_version", "hide_portable_warning", "kdf",
                                                              "payload_b64", "salt", "unsynced_changes", "zz_future"}));
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["etag"], "\"v7\"");
    EXPECT_EQ(j["hide_portable_warning"], true);
    EXPECT_EQ(j["zz_future"], nlohmann::json::parse(R"({"b":[1,2]})"));
    EXPECT_EQ(j["unsynced_changes"], true);
    EXPECT_EQ(j["salt"], std::string(v.salt.view()));
    EXPECT_TRUE(open_saved(text, *key_).has_value());
}

TEST_F(Save, VaultVersionDecidesKeyAssociatedDataAndFormatMark) {
    // 4 is the border: versions 0 and 3 drop the format mark even though the old file had one, and
    // version 5 still writes 4, because the mark names the sealing layout and not the vault
    // version.
    for (std::uint32_t version : {0u, 3u, 4u, 5u}) {
        SCOPED_TRACE(version);
        fs::create_directories(user_data_path());
        put_file(vault_path(), R"({"format_version":4,"salt":"x","payload_b64":"AAAA"})");
        vault::Vault v = test::sample_vault();
        v.version = version;
        ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());

        const std::string text = read_file(vault_path());
        const auto j = nlohmann::json::parse(text);
        EXPECT_EQ(j.contains("format_version"), version >= 4);
        if (version >= 4) {
            EXPECT_EQ(j["format_version"], 4);
        }
        const auto opened = open_saved(text, *key_);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->version, version);

        // The other sealing must not open it: below 4 the bare key without associated data, from 4
        // on the subkey bound to the header.
        auto env = parse_envelope(test::as_bytes(text));
        auto blob = decode_payload_b64(env->payload_b64);
        const bool bare_opens = open_blob(*blob, key_->bytes()).has_value();
        EXPECT_EQ(bare_opens, version < 4);
    }
}

// A usable kdf in the old file is kept. If the file parses and has a payload but its kdf is
// missing or unusable, the legacy set applies; without a payload, or when the file does not parse
// as a JSON object, the recommended set does. For example m_cost 300000 is out of bounds and gives
// legacy beside a payload and recommended without one.
TEST_F(Save, ParametersComeFromTheFileOnlyWhenUsable) {
    const KdfParams custom{"argon2id", 19456, 2, 4};
    struct Case {
        const char* name;
        std::optional<std::string> file;
        KdfParams expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, KdfParams::recommended()},
        {"in-bounds kdf",
         R"({"payload_b64":"AAAA","salt":"s","kdf":{"algorithm":"argon2id","m_cost":19456,)"
         R"("t_cost":2,"p_cost":4}})",
         custom},
        {"m_cost out of bounds with payload",
         R"({"payload_b64":"AAAA","salt":"s","kdf":{"algorithm":"argon2id","m_cost":300000,"t_cost":3,"p_cost":1}})",
         KdfParams::legacy()},
        {"m_cost out of bounds without payload",
         R"({"salt":"s","kdf":{"algorithm":"argon2id","m_cost":300000,"t_cost":3,"p_cost":1}})",
         KdfParams::recommended()},
        {"kdf with a wrongly typed cost",
         R"({"payload_b64":"AAAA","kdf":{"algorithm":"argon2id","m_cost":"65536","t_cost":3,"p_cost":1}})",
         KdfParams::legacy()},
        {"kdf missing a key", R"({"payload_b64":"AAAA","kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3}})",
         KdfParams::legacy()},
        {"payload but no kdf", R"({"payload_b64":"AAAA","salt":"s"})", KdfParams::legacy()},
        {"not JSON", "{\"payload_b64\":", KdfParams::recommended()},
        {"JSON but not an object", R"(["payload_b64"])", KdfParams::recommended()},
        {"duplicate key", R"({"payload_b64":"A","payload_b64":"B"})", KdfParams::recommended()},
        // A file damaged anywhere, inside the payload too, keeps nothing; a payload key only nested
        // in another member is no payload.
        {"damaged after the payload",
         R"({"kdf":{"algorithm":"argon2id","m_cost":19456,"t_cost":2,"p_cost":4},"payload_b64":"AAAA","salt":"s")",
         KdfParams::recommended()},
        {"damaged before the payload",
         R"({"kdf":{"algorithm":"argon2id","m_cost":19456,"t_cost":2,"p_cost":4},,"payload_b64":"AAAA"})",
         KdfParams::recommended()},
        {"file ends inside the payload",
         R"({"kdf":{"algorithm":"argon2id","m_cost":19456,"t_cost":2,"p_cost":4},"payload_b64":"AAAA)",
         KdfParams::recommended()},
        {"control character in the payload",
         "{\"kdf\":{\"algorithm\":\"argon2id\",\"m_cost\":19456,\"t_cost\":2,\"p_cost\":4},"
         "\"payload_b64\":\"AA\nAA\"}",
         KdfParams::recommended()},
        {"escaped payload",
         R"({"payload_b64":"AA\u0041A","kdf":{"algorithm":"argon2id","m_cost":19456,"t_cost":2,"p_cost":4}})", custom},
        {"payload key only inside another member",
         R"({"old":{"payload_b64":"AAAA"},"kdf":{"algorithm":"argon2id","m_cost":300000,"t_cost":3,"p_cost":1}})",
         KdfParams::recommended()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(vault_path(), ec);
        if (c.file) {
            fs::create_directories(user_data_path());
            put_file(vault_path(), *c.file);
        }
        const vault::Vault v = test::sample_vault();
        const std::string text = save_and_read(v);
        auto env = parse_envelope(test::as_bytes(text));
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->kdf, c.expected);
        // The associated data binds the parameters written, so the file opens only if both agree.
        EXPECT_TRUE(open_saved(text, *key_).has_value());
    }
}

// A file of megabytes is read at its ends only: the members around the payload are found there,
// and the payload's middle, which the save replaces, is not read. Whatever the ends do not show
// plainly sends the save back to reading the whole file.
TEST_F(Save, ALargeFileKeepsItsMembersFromItsEnds) {
    const KdfParams custom{"argon2id", 19456, 2, 4};
    const std::string kdf = R"("kdf":{"algorithm":"argon2id","m_cost":19456,"t_cost":2,"p_cost":4})";
    const std::string payload(300'000, 'A');
    // Both texts break the payload with a raw line break, which JSON forbids inside a string:
    // middle after 150,000 of its 300,000 characters, out of reach of a read at the ends, and late
    // only ten characters before the end, where such a read meets it.
    const std::string middle = payload.substr(0, 150'000) + "\n" + payload.substr(150'000);
    const std::string late = payload.substr(0, 299'990) + "\n" + payload.substr(299'990);
    const std::string words(100'000, ' ');
    struct Case {
        const char* name;
        std::string file;
        KdfParams expected;
        bool kept;  // the etag and the member after the payload survive
    };
    // Builds a file with etag and kdf ahead of the payload and salt and zz behind it, so that
    // keeping both etag and zz shows that both sides were read. zz holds a brace inside a string,
    // which a scan that ignored quotes would take for the end of an object.
    const auto file = [&](std::string_view before, std::string_view value, std::string_view after) {
        return "{" + std::string(before) + "\"etag\":\"v9\"," + kdf + ",\"payload_b64\":" + std::string(value) +
               ",\"salt\":\"s\",\"zz\":[1,{\"a\":\"}\"}]" + std::string(after) + "}";
    };
    const std::vector<Case> cases = {
        {"members on both sides", file("", "\"" + payload + "\"", ""), custom, true},
        {"spaces between the tokens",
         "{ \"etag\" : \"v9\" , " + kdf + " , \"payload_b64\" : \"" + payload + "\" , \"zz\" : 1 }", custom, true},
        // The one damage the ends cannot show: the middle is not read.
        {"damaged in the middle", file("", "\"" + middle + "\"", ""), custom, true},
        {"damaged near its end", file("", "\"" + late + "\"", ""), KdfParams::recommended(), false},
        {"damaged after the payload", file("", "\"" + payload + "\"", ",,"), KdfParams::recommended(), false},
        {"escaped payload", file("", "\"AA\\u0041A" + payload + "\"", ""), custom, true},
        {"a long member after the payload", file("", "\"" + payload + "\"", ",\"zzz\":\"" + words + "\""), custom,
         true},
        {"a long member before the payload", file("\"aaa\":\"" + words + "\",", "\"" + payload + "\"", ""), custom,
         true},
        {"a short payload before long members", file("", "\"AAAA\"", ",\"zzz\":\"" + payload + "\",\"zzzz\":1"), custom,
         true},
        {"a payload that is no string", file("", "[\"" + payload + "\"]", ""), custom, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(user_data_path());
        put_file(vault_path(), c.file);
        const vault::Vault v = test::sample_vault();
        const std::string text = save_and_read(v);
        auto env = parse_envelope(test::as_bytes(text));
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->kdf, c.expected);
        const auto j = nlohmann::json::parse(text);
        // etag stands before the payload and zz after it, so losing either side would show; in a
        // file found to be damaged both are dropped together with its kdf.
        EXPECT_EQ(j.contains("etag"), c.kept);
        EXPECT_EQ(j.contains("zz"), c.kept);
        EXPECT_EQ(j["salt"], std::string(v.salt.view()));
        EXPECT_TRUE(open_saved(text, *key_).has_value());
    }
}

// The set differs from the recommended one and from the one in the test's file, so the result
// shows its source. It comes from a function, since the commas of a braced list would split the
// EXPECT_EXIT argument below.
KdfParams session_params() { return {"argon2id", 19456, 3, 2}; }

TEST_F(Save, SessionParametersWinOverTheFile) {
    // remember_session_kdf() keeps its value for the whole process, and other tests here rely on
    // there being none, so the work runs in a child that exits at the end. The threadsafe style
    // starts the test binary again for that child instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const KdfParams session = session_params();
            remember_session_kdf(session);
            fs::create_directories(user_data_path());
            put_file(vault_path(), R"({"payload_b64":"AAAA","salt":"s","kdf":{"algorithm":"argon2id",)"
                                   R"("m_cost":65536,"t_cost":3,"p_cost":1}})");
            CHILD_CHECK(save_vault_envelope(test::sample_vault(), *key_).has_value());
            const std::string text = read_file(vault_path());
            const auto env = parse_envelope(test::as_bytes(text));
            CHILD_CHECK(env.has_value());
            CHILD_CHECK_EQ(env->kdf, std::optional<KdfParams>(session));
            CHILD_CHECK(open_saved(text, *key_).has_value());
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Save, NestingDepthIsCheckedBeforeAnythingIsTouched) {
    // The sixteenth level below the root is still allowed and the next is refused. Since the first
    // save has left both files, comparing them afterwards shows that the refused save wrote
    // neither the vault nor the state.
    ASSERT_TRUE(save_vault_envelope(vault_nested(16), *key_).has_value());
    const std::string before = read_file(vault_path());
    const std::string state_before = read_file(state_path());

    auto r = save_vault_envelope(vault_nested(17), *key_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::format("Maximum folder nesting depth (16) exceeded"));
    EXPECT_EQ(read_file(vault_path()), before);
    EXPECT_EQ(read_file(state_path()), state_before);
}

TEST_F(Save, PortableSaveLeavesNoUnsyncedMarkAndNoLocalState) {
    const fs::path stick = root_ / "stick";
    fs::create_directories(stick);
    // The old file carries the mark, so its absence afterwards shows that a portable save removes
    // it rather than merely not adding it.
    put_file(stick / core::kLocalVaultFile, R"({"payload_b64":"AAAA","salt":"s","unsynced_changes":true})");
    core::set_data_dir_override(stick);
    ASSERT_TRUE(core::is_portable_mode());

    ASSERT_TRUE(save_vault_envelope(test::sample_vault(), *key_).has_value());
    const auto j = nlohmann::json::parse(read_file(stick / core::kLocalVaultFile));
    EXPECT_FALSE(j.contains("unsynced_changes"));
    EXPECT_FALSE(fs::exists(stick / core::kLocalStateFile));
    EXPECT_FALSE(fs::exists(user_data_path()));
}

// A portable copy signed in to Drive syncs like an installed one, so it needs the same records
// beside its vault: without the base and the high-water mark a second device's edits at the same
// serial would be taken as newer and this copy's own dropped.
TEST_F(Save, PortableCopyThatSyncsKeepsItsSyncRecords) {
    const fs::path stick = root_ / "stick";
    fs::create_directories(stick);
    put_file(stick / core::kLocalVaultFile, R"({"payload_b64":"AAAA","salt":"s"})");
    // Beside a portable vault this file is what tells a copy that syncs: with it the save sets the
    // mark and writes the state, and once it is removed below the same save leaves no mark and the
    // state is no longer read.
    put_file(stick / core::kTokenCacheFile, "sealed tokens");
    core::set_data_dir_override(stick);
    ASSERT_TRUE(core::is_portable_mode());
    const vault::Vault v = test::sample_vault();
    vault::Vault other = v;
    ASSERT_TRUE(other.rename_folder(std::string(other.root.subfolders.front().id.view()), "Post").has_value());

    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    EXPECT_EQ(nlohmann::json::parse(read_file(stick / core::kLocalVaultFile))["unsynced_changes"], true);
    const std::optional<LocalVaultState> state = read_local_state(*key_);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->max_serial, v.serial_number);
    auto base = write_base_snapshot(v, *key_);
    ASSERT_TRUE(base.has_value());
    EXPECT_TRUE(base->has_value());
    EXPECT_TRUE(read_base_snapshot(*key_, state).has_value());
    EXPECT_EQ(merge_plan_name(plan_merge(nullptr, v, other, state, false, *key_)),
              merge_plan_name(MergePlan::WithoutAncestor));

    // Signed out again, it is a travelling copy: the mark goes and the records are not read.
    fs::remove(stick / core::kTokenCacheFile);
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    EXPECT_FALSE(nlohmann::json::parse(read_file(stick / core::kLocalVaultFile)).contains("unsynced_changes"));
    EXPECT_FALSE(read_local_state(*key_).has_value());
    // state is still the copy read while signed in, so the refusal does not come from a missing
    // argument.
    EXPECT_FALSE(read_base_snapshot(*key_, state).has_value());
    EXPECT_EQ(merge_plan_name(plan_merge(nullptr, v, other, state, false, *key_)), merge_plan_name(MergePlan::None));
    EXPECT_FALSE(fs::exists(user_data_path()));
}

TEST_F(Save, FailedWriteKeepsTheOldFileAndTheLocalState) {
    using fsutil::testing::Step;
    vault::Vault v = test::sample_vault();
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    const std::string before = read_file(vault_path());
    const std::string state_before = read_file(state_path());

    // Each step fails in turn. The new text goes to another name first and a rename puts it in
    // place, so a fault at any of the three leaves the old file whole, and the state is not
    // advanced for a vault that never took its place.
    for (Step step : {Step::Write, Step::Fsync, Step::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        v.touch();
        fsutil::testing::set_fault(step, EIO, 10);
        auto r = save_vault_envelope(v, *key_);
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(r.error().kind(), StorageError::Kind::Io);
        EXPECT_EQ(r.error().io()->errnum, EIO);
        EXPECT_EQ(read_file(vault_path()), before);
        EXPECT_EQ(read_file(state_path()), state_before);
        // Just the two regular files may remain, so a failed save must also remove the temporary
        // file it was writing.
        EXPECT_EQ(test::names_in(user_data_path()),
                  (std::vector<std::string>{std::string(core::kLocalStateFile), std::string(core::kLocalVaultFile)}));
    }
}

TEST_F(Save, FailedStateUpdateOnlyLeavesAWarning) {
    fs::create_directories(state_path());  // a directory where the state file belongs: its write fails
    const vault::Vault v = test::sample_vault();
    // The vault is already on disk when the state update fails, so the save still reports success
    // and the problem goes to the audit log. Together with the failed-write test this fixes the
    // order: vault first, state second.
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    EXPECT_TRUE(open_saved(read_file(vault_path()), *key_).has_value());
    EXPECT_EQ(test::audit_lines_in(user_data_path()),
              (std::vector<test::AuditLine>{{"WARN", "Could not update local anti-rollback state", false}}));
}

TEST_F(Save, ReadOnlyDataDirectoryGivesIoAndKeepsTheFile) {
    const fs::path dir = user_data_path();
    fs::create_directories(dir);
    const std::string old_text = R"({"payload_b64":"AAAA","salt":"s"})";
    // The first callback places the old file while writing is still possible; the second runs with
    // the folder read-only and answers with a number, 0 for success, that the final message
    // explains. A read-only mount gives EROFS, missing permission gives EACCES.
    const int rc = test::run_with_read_only_dir(
        root_, dir, [&] { put_file(dir / core::kLocalVaultFile, old_text); },
        [&](test::ReadOnlyBy how) {
            auto r = save_vault_envelope(test::sample_vault(), *key_);
            if (r.has_value()) return 1;
            if (r.error().kind() != StorageError::Kind::Io) return 2;
            const int errnum = how == test::ReadOnlyBy::Mount ? EROFS : EACCES;
            if (r.error().io()->errnum != errnum) return 3;
            if (read_file(dir / core::kLocalVaultFile) != old_text) return 4;
            return 0;
        });
    if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: saved, 2: not Io, 3: wrong errno, 4: old file changed";
}

// The sample vault with `bytes` characters of notes on its entry: the notes are the bulk of the
// vault's text, so the envelope grows by four characters for every three bytes of notes.
vault::Vault vault_with_notes(std::size_t bytes) {
    vault::Vault v = test::sample_vault();
    v.root.subfolders.front().entries.front().notes = vault::WipedText(std::string(bytes, 'n'));
    return v;
}

std::size_t vault_json_size(const vault::Vault& v) {
    auto text = serialize_vault_json(v);
    EXPECT_TRUE(text.has_value());
    return text.has_value() ? text->size() : 0;
}

// A save stops short of the reader's limit by kEnvelopeEditRoom, which leaves space for later
// edits of header members in a file already saved at its largest, so that it can still be read.
constexpr std::size_t kLargestSavedEnvelope = kMaxEnvelopeBytes - kEnvelopeEditRoom;

// The notes length whose save gives the largest envelope within `limit` characters, measured from
// a small save: everything but the payload stays the same size as the notes grow.
std::size_t notes_for_envelope(std::size_t limit, std::size_t small_envelope, std::size_t small_json,
                               std::size_t small_notes) {
    const std::size_t other = small_envelope - base64::encoded_size(sealed_size(small_json));
    // Four base64 characters carry three bytes, and dividing first rounds down to whole groups. If
    // 1003 characters are free, 250 groups hold 750 bytes and take 1000 characters, leaving three
    // unused.
    const std::size_t sealed = (limit - other) / 4 * 3;
    // Taking off the sealing overhead, sealed_size(0), gives the JSON length to aim for, and the
    // notes grow by its difference from small_json. With 1000 bytes of notes in a JSON of 2000, an
    // aim of 5000 gives 4000 bytes of notes.
    return small_notes + (sealed - sealed_size(0)) - small_json;
}

// The limit itself is still accepted and one character more is refused. The message names the
// reader's limit, 64 * 1024 * 1024 = 67,108,864 bytes, for sizes between the two limits as well.
TEST(SaveSize, TheCheckRefusesPastTheReadersLimitLessTheRoomForBookkeeping) {
    EXPECT_EQ(kMaxEnvelopeBytes, 67'108'864u);
    EXPECT_TRUE(check_saved_envelope_size(0).has_value());
    EXPECT_TRUE(check_saved_envelope_size(kLargestSavedEnvelope).has_value());
    for (std::size_t size : {kLargestSavedEnvelope + 1, kMaxEnvelopeBytes, kMaxEnvelopeBytes + 1}) {
        SCOPED_TRACE(size);
        auto r = check_saved_envelope_size(size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StorageError::Kind::VaultTooLarge);
        EXPECT_EQ(r.error().fmt(), "Vault would exceed the maximum size (64 MiB)");
        EXPECT_EQ(r.error().summary(), "vault would exceed the maximum size (64 MiB)");
    }
}

TEST_F(Save, AVaultAtTheLimitSavesAndOneLargerIsRefusedWithNothingChanged) {
    const std::size_t small_notes = 1000;
    const vault::Vault small = vault_with_notes(small_notes);
    ASSERT_TRUE(save_vault_envelope(small, *key_).has_value());
    const std::size_t small_envelope = read_file(vault_path()).size();
    const std::size_t notes =
        notes_for_envelope(kLargestSavedEnvelope, small_envelope, vault_json_size(small), small_notes);

    // The largest that fits: saved, within one base64 quantum of the limit, and read back whole.
    vault::Vault fits = vault_with_notes(notes);
    fits.touch();
    ASSERT_TRUE(save_vault_envelope(fits, *key_).has_value());
    const std::string saved = read_file(vault_path());
    // Envelope sizes move in steps of four characters as the notes grow, so the largest that fits
    // lies at most three below the limit.
    EXPECT_LE(saved.size(), kLargestSavedEnvelope);
    EXPECT_GT(saved.size(), kLargestSavedEnvelope - 4);
    auto bytes = read_vault_file(vault_path());
    ASSERT_TRUE(bytes.has_value());
    const auto opened = open_saved(saved, *key_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(vault::Vault::is_identical(*opened, fits));
    const std::string state_before = read_file(state_path());

    // Three bytes more of notes make the envelope four characters longer: refused before anything
    // is written, the sealed text handed back for a caller that keeps it.
    vault::Vault grown = vault_with_notes(notes + 3);
    grown.touch();
    SecretBytes unwritten;
    // The third argument receives the sealed envelope when the size check refuses it. Three more
    // bytes make one more base64 group, hence exactly four more characters than the saved file,
    // and the text still opens under the key.
    auto r = save_vault_envelope(grown, *key_, &unwritten);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::VaultTooLarge);
    EXPECT_EQ(r.error().fmt(), "Vault would exceed the maximum size (64 MiB)");
    EXPECT_EQ(unwritten.size(), saved.size() + 4);
    EXPECT_TRUE(open_saved(std::string(unwritten.view()), *key_).has_value());
    EXPECT_EQ(read_file(vault_path()), saved);
    EXPECT_EQ(read_file(state_path()), state_before);
    EXPECT_EQ(test::names_in(user_data_path()),
              (std::vector<std::string>{std::string(core::kLocalStateFile), std::string(core::kLocalVaultFile)}));

    // The estimate for a change made only when it fits: refuses this one, and allows one that
    // stays a kilobyte or more below the save's own limit.
    auto estimate = check_vault_fits(grown);
    ASSERT_FALSE(estimate.has_value());
    EXPECT_EQ(estimate.error().kind(), StorageError::Kind::VaultTooLarge);
    // 1024 bytes less of notes make the envelope about 1365 characters shorter, 1024 * 4 / 3,
    // which is more than the estimate's margin of a kilobyte.
    EXPECT_TRUE(check_vault_fits(vault_with_notes(notes - 1024)).has_value());
}

// The first vault's notes alone are kMaxEnvelopeBytes / 4 * 3 = 50,331,648 bytes, which base64
// turns into 67,108,864 characters. That is the reader's whole limit before the rest of the vault
// or any header member is counted, so the save must refuse it.
TEST_F(Save, TheFilesOtherMembersCountTowardsTheSize) {
    // With no file before: nothing is created for a vault past the limit.
    auto r = save_vault_envelope(vault_with_notes(kMaxEnvelopeBytes / 4 * 3), *key_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::VaultTooLarge);
    EXPECT_FALSE(fs::exists(vault_path()));
    EXPECT_FALSE(fs::exists(state_path()));

    // A vault 4 KiB below the limit on its own does not fit beside an 8 KiB key of a later version.
    const vault::Vault small = vault_with_notes(1000);
    ASSERT_TRUE(save_vault_envelope(small, *key_).has_value());
    // The notes are sized to leave 4096 characters free next to the usual members. The zz_future
    // member needs more than 8192, so the envelope built from both goes over by about 4 KiB. A
    // check that left out the old file's members would let it pass.
    const std::size_t notes =
        notes_for_envelope(kLargestSavedEnvelope - 4096, read_file(vault_path()).size(), vault_json_size(small), 1000);
    const std::string before = R"({"zz_future":")" + std::string(8192, 'z') +
                               R"(","format_version":4,"salt":"old","payload_b64":"AAAA","unsynced_changes":false})";
    put_file(vault_path(), before);
    vault::Vault v = vault_with_notes(notes);
    v.touch();
    r = save_vault_envelope(v, *key_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::VaultTooLarge);
    EXPECT_EQ(read_file(vault_path()), before);
}

TEST(SaveHelpers, ItemCountsAndBufferEstimate) {
    vault::Vault v = vault_nested(3);  // sample vault: root, Mail with one entry, then 3 more levels
    v.root.subfolders.back().entries.push_back(v.root.subfolders.front().entries.front());
    // Entries come first, then folders, and a folder counts itself: root, Mail and three levels
    // make five, and the entry copied into Level 1 is the second entry.
    EXPECT_EQ(count_vault_items(v.root), (VaultItemCounts{2, 5}));
    EXPECT_EQ(count_vault_items(v.root.subfolders.front()), (VaultItemCounts{1, 1}));
    // Five folders at 128 and two entries at 384 on a base of 256 make 256 + 640 + 768 = 1664
    // bytes.
    EXPECT_EQ(vault_json_capacity({2, 5}), 256u + 5 * 128 + 2 * 384);
    // One entry more than SIZE_MAX / 384 would make the product wrap round to a small number; the
    // estimate stays at SIZE_MAX instead. The same holds for the folder count on the next line.
    EXPECT_EQ(vault_json_capacity({SIZE_MAX / 384 + 1, 1}), SIZE_MAX);
    EXPECT_EQ(vault_json_capacity({0, SIZE_MAX}), SIZE_MAX);

    auto json_text = serialize_vault_json(v);
    ASSERT_TRUE(json_text.has_value());
    EXPECT_EQ(std::string(json_text->view()), test::vault_text(v));
    EXPECT_GE(json_text->capacity(), vault_json_capacity({2, 5}));
}

TEST(SaveHelpers, SerialiserFailureIsAFormatError) {
    vault::Vault v = test::sample_vault();
    // The bytes ff and fe occur in no valid UTF-8 text, so the JSON library throws when it writes
    // the name. serialize_vault_json() turns that into a Format error instead of letting the
    // exception out.
    v.root.name = std::string_view("\xff\xfe");
    auto r = serialize_vault_json(v);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), StorageError::Kind::Format);
    EXPECT_EQ(r.error().message()->rfind("Serialization failed: ", 0), 0u) << *r.error().message();
}

}  // namespace
}  // namespace tarnwick::storage
