// The import dialogs in headless frames of the whole application: the File menu's Import items
// through a scripted file picker, the folder-name and password dialogs, the worker's result
// joining the vault (or not: a changed key, a cancel, an importer error), and the toasts.
#include "views/vault/import_dialogs.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/app_fixture.h"
#include "support/local_env.h"
#include "support/psafe3_writer.h"
#include "support/scripted_picker.h"
#include "support/vault_files.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace tv = ::tarnwick::vault;
using namespace std::chrono_literals;

// Two complete rows. Other tests append rows straight to this text, so it has to end with a line
// break; without it the next row would run on into the note of Bank.
constexpr std::string_view kCsv =
    "name,url,username,password,note\n"
    "Mail,https://mail.example.org,me@example.org,m41l-secret,\n"
    "Bank,https://bank.example.com,me,b4nk-secret,savings\n";

// The import runs in a worker, and its answer reaches the vault only when a frame is drawn. The
// tests follow session_->modal from the name or password dialog to Importing and on to None, or
// back to the dialog after an importer error, and read the outcome from the toast and the vault in
// memory.
class ImportDialogs : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ImGui::GetIO().DisplaySize = ImVec2(900, 700);
        session_ = &unlock_saved();  // the tests look at the vault in memory
        csv_ = root_ / "export.csv";
        // Some tests overwrite this file with other rows before they open the dialog.
        test::put_file(csv_, kCsv);
        frame();
    }

    void import_menu(std::string_view item) {
        gui_.click("File", body());
        gui_.click("Import", body());
        gui_.frame(body());  // the submenu opens on hover
        gui_.click(item, body());
    }
    // Frames until the open dialog is no longer "Importing..." (the worker has answered).
    void wait_for_import() {
        // Drawing is part of the wait, because a frame is what takes the worker's answer in. With
        // 1000 rounds of 5 ms the loop gives up after some five seconds, so a worker that never
        // answers fails the test and does not hang it.
        for (int i = 0; i < 1000 && std::holds_alternative<modal::Importing>(session_->modal); ++i) {
            frame();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(std::holds_alternative<modal::Importing>(session_->modal));
    }
    // Replaces the proposed name by typing, as a user would, and presses Import.
    void submit_csv(std::string_view name) {
        frame();  // the field has the focus by now
        ImGui::GetIO().KeyCtrl = true;
        gui_.press(ImGuiKey_A, body());
        gui_.press(ImGuiKey_Backspace, body());
        if (!name.empty()) gui_.type(name, body());
        gui_.click("Import", body());
        // wait_for_import() returns at once when the modal is not Importing, so without this check
        // a submit that never started a worker would pass for a finished import.
        ASSERT_TRUE(std::holds_alternative<modal::Importing>(session_->modal));
    }
    // No toast reads as an empty string, which lets the cancel cases expect "" like any other
    // text.
    std::string toast() const { return session_->toast ? session_->toast->text : std::string(); }
    // The folder an import just appended: the tree puts the root's folders in name order only
    // when it next draws.
    const tv::Folder& last_root_folder() const { return session_->vault.root.subfolders.back(); }

    // Stands in for the system's file dialog: answer is what the next request gets, and requests
    // records the filters that were asked for.
    test::PickerScope picker_;
    state::VaultSession* session_ = nullptr;
    fs::path csv_;
};

TEST_F(ImportDialogs, CsvMenuAsksForAFileAndOpensTheNameDialogWithItsDefault) {
    // An empty answer is a user who dismissed the file dialog: the request was made, but no import
    // dialog follows.
    picker_->answer = std::nullopt;
    import_menu("CSV...");
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    ASSERT_EQ(picker_->requests.size(), 1U);
    EXPECT_EQ(picker_->requests[0].filter.name, "CSV");
    EXPECT_EQ(picker_->requests[0].filter.extensions, std::vector<std::string>{"csv"});

    picker_->answer = csv_;
    import_menu("CSV...");
    const auto* open = std::get_if<modal::ImportCsvFolderName>(&session_->modal);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->path, csv_);
    EXPECT_EQ(session_->form.title.view(), "Imported from CSV");
    frame();
    EXPECT_TRUE(gui_.shows("Folder Name: "));

    // This test writes no such file, and the password dialog opens all the same: choosing a path
    // does not read it.
    picker_->answer = root_ / "db.psafe3";
    // The name dialog has to go before the menu can be used again.
    gui_.press(ImGuiKey_Escape, body());
    import_menu("Password Safe (.psafe3)...");
    EXPECT_EQ(picker_->requests.back().filter.name, "Password Safe");
    EXPECT_EQ(picker_->requests.back().filter.extensions, std::vector<std::string>{"psafe3"});
    EXPECT_TRUE(std::holds_alternative<modal::ImportPasswordSafePassword>(session_->modal));
    // The name proposed for the CSV import must not linger in the form that the next dialog
    // shares.
    EXPECT_TRUE(session_->form.title.empty());
}

TEST_F(ImportDialogs, ReadOnlyMediaOffersNoImport) {
    session_->read_only = true;
    gui_.click("File", body());
    EXPECT_FALSE(gui_.shows("Import"));
    // Shows that the menu did open, so the absence of Import above is not just the absence of the
    // whole menu.
    EXPECT_TRUE(gui_.shows("Lock Vault"));
}

TEST_F(ImportDialogs, CsvResultJoinsTheRootUnderTheTrimmedNameAndDuplicatesAreCounted) {
    struct Case {
        const char* typed;
        const char* folder;
        std::size_t entries;
        const char* toast;
    };
    // The second and third imports find both entries already in the vault.
    const Case cases[] = {
        {"  Work  ", "Work", 2, "Imported 2 entries from CSV!"},
        {"   ", "Imported from CSV", 0, "Imported 0 entries from CSV (skipped 2 duplicates)!"},
        {"", "Imported from CSV", 0, "Imported 0 entries from CSV (skipped 2 duplicates)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::size_t folders_before = session_->vault.root.subfolders.size();
        const auto updated_before = session_->vault.updated_at;
        // Opens the dialog without the menu and the picker, which have their own test.
        session_->modal = modal::ImportCsvFolderName{csv_};
        frame();
        submit_csv(c.typed);
        wait_for_import();
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_EQ(toast(), c.toast);
        ASSERT_EQ(session_->vault.root.subfolders.size(), folders_before + 1);  // also when left empty
        EXPECT_EQ(last_root_folder().name.view(), c.folder);
        EXPECT_EQ(last_root_folder().entries.size(), c.entries);
        EXPECT_GT(session_->vault.updated_at, updated_before);  // so the shell's save job writes it
        // The finished job is let go together with its dialog, so nothing of it is left when the
        // next case starts.
        EXPECT_FALSE(session_->import_job.has_value());
    }
    // The tree keeps the root's folders in name order, so the first import is found by its name.
    const auto work = std::find_if(session_->vault.root.subfolders.begin(), session_->vault.root.subfolders.end(),
                                   [](const tv::Folder& f) { return f.name.view() == "Work"; });
    ASSERT_NE(work, session_->vault.root.subfolders.end());
    const tv::Folder& imported = *work;
    ASSERT_EQ(imported.entries.size(), 2U);
    // Decrypting with the key derived from this session shows that the worker sealed the imported
    // passwords for this very vault.
    const hardening::SharedKey entry_key = session_->vault.entry_key(*session_->key);
    std::vector<std::string> passwords;
    for (const tv::PasswordEntry& e : imported.entries)
        passwords.emplace_back(e.decrypt_password_or_empty(*entry_key).view());
    // Sorted because the order of the entries inside the folder is not what is tested.
    std::sort(passwords.begin(), passwords.end());
    EXPECT_EQ(passwords, (std::vector<std::string>{"b4nk-secret", "m41l-secret"}));
}

TEST_F(ImportDialogs, RowsSkippedByTheReaderAreCountedInTheToast) {
    // Chrome's layout with a row without a password and one that is not UTF-8.
    test::put_file(csv_, std::string(kCsv) + "Empty,https://empty.example,me,,n\n" +
                             "Latin,https://latin.example,me,\xe9t\xe9,n\n");
    session_->modal = modal::ImportCsvFolderName{csv_};
    frame();
    submit_csv("Chrome");
    wait_for_import();
    // The byte 0xE9 opens a three-byte UTF-8 sequence and a plain "t" cannot continue it, so that
    // row is unreadable. Neither bad row stops the import: the two good ones still arrive, and the
    // toast adds 1 and 1 to 2 skipped rows.
    EXPECT_EQ(toast(), "Imported 2 entries from CSV! Skipped 2 rows (1 without a password, 1 unreadable).");
    EXPECT_EQ(last_root_folder().entries.size(), 2U);
}

TEST(CsvImportedText, NamesEachKindOfSkippedRowOnlyWhenThereAreAny) {
    struct Case {
        std::size_t added, duplicates, without_password, unreadable;
        const char* text;
    };
    // With one kind of skipped row the kind is part of the sentence, and "row" or "rows" follows
    // its count. With both kinds the total comes first and the parts stand in brackets, as in 2 +
    // 1 = 3 rows. Duplicates are counted apart from these.
    const Case cases[] = {
        {3, 0, 0, 0, "Imported 3 entries from CSV!"},
        {3, 2, 0, 0, "Imported 3 entries from CSV (skipped 2 duplicates)!"},
        {3, 0, 1, 0, "Imported 3 entries from CSV! Skipped 1 row without a password."},
        {3, 0, 2, 0, "Imported 3 entries from CSV! Skipped 2 rows without a password."},
        {3, 0, 0, 1, "Imported 3 entries from CSV! Skipped 1 unreadable row."},
        {3, 0, 0, 4, "Imported 3 entries from CSV! Skipped 4 unreadable rows."},
        {0, 1, 2, 1,
         "Imported 0 entries from CSV (skipped 1 duplicates)! Skipped 3 rows (2 without a password, 1 unreadable)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csv_imported_text(c.added, c.duplicates, import::CsvSkipped{c.without_password, c.unreadable}),
                  c.text);
    }
}

TEST_F(ImportDialogs, ImporterErrorIsToastedAndTheSameFilesDialogComesBack) {
    const fs::path missing = root_ / "missing.csv";
    session_->modal = modal::ImportCsvFolderName{missing};
    frame();
    // The missing file does not hinder the submit, which must reach Importing; the error comes
    // from the import itself.
    submit_csv("Work");
    wait_for_import();
    // Only the start is compared, since the rest is the importer's own wording of the failure.
    EXPECT_TRUE(toast().starts_with("CSV Import failed: ")) << toast();
    const auto* back = std::get_if<modal::ImportCsvFolderName>(&session_->modal);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->path, missing);
    // The folder is not created ahead of the result, so a failed import leaves no empty one
    // behind.
    EXPECT_EQ(session_->vault.root.subfolders.size(), test::sample_vault().root.subfolders.size());
}

TEST_F(ImportDialogs, ResultIsDroppedAfterACancelAnEscapeOrAChangedKey) {
    // A large file keeps the worker busy long enough to act while it runs.
    std::string big = "name,url,username,password\n";
    for (int i = 0; i < 20000; ++i)
        big += "Site " + std::to_string(i) + ",https://s" + std::to_string(i) + ".example,u,p\n";
    test::put_file(csv_, big);
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* toast;
    };
    const Case cases[] = {
        {"cancel", [&] { gui_.click("Cancel", body()); }, ""},
        {"escape", [&] { gui_.press(ImGuiKey_Escape, body()); }, ""},
        {"re-keyed",
         [&] {
             // A job remembers the key it was started with. Another key in the session means its
             // result no longer belongs to the vault, and here the user is told, while a cancel or
             // Escape of their own stays silent.
             session_->key = test::random_key();
             frame();
         },
         "Import discarded: the vault changed while it was running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a toast left by the case before would be compared.
        session_->toast.reset();
        const std::size_t folders_before = session_->vault.root.subfolders.size();
        session_->modal = modal::ImportCsvFolderName{csv_};
        frame();
        submit_csv("Big");
        frame();
        // The cases mean something only while the worker is still busy at this point; if the
        // import becomes much faster, the file has to grow.
        EXPECT_TRUE(gui_.shows("Importing, please wait..."));
        c.act();
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        frame();  // the frame drops a job whose dialog has gone
        EXPECT_FALSE(session_->import_job.has_value());
        EXPECT_EQ(toast(), c.toast);
        // Whatever the worker delivers later goes nowhere.
        std::this_thread::sleep_for(300ms);
        frame();
        EXPECT_EQ(session_->vault.root.subfolders.size(), folders_before);
    }
}

TEST_F(ImportDialogs, PasswordSafeWrongPasswordReopensThenImportsOnceAndSkipsOnTheSecondRun) {
    test::Psafe3Spec spec;
    spec.password = "right horse";
    namespace ps = test::psafe3;
    // The dot in a group separates levels, so "Work.Servers" becomes a folder Servers inside Work.
    // Forum has no group and adds no folder, which is why the root gains just one below.
    spec.records = {ps::record({{ps::kTitle, "Forum"}, {ps::kUser, "me"}, {ps::kPassword, "f0rum"}}),
                    ps::record({{ps::kGroup, "Work.Servers"}, {ps::kTitle, "db"}, {ps::kPassword, "d8"}})};
    const fs::path db = root_ / "db.psafe3";
    test::put_file(db, test::write_psafe3(spec));

    auto run = [&](std::string_view password) {
        session_->modal = modal::ImportPasswordSafePassword{db};
        frame();
        // The text is typed without clicking the field first, so the dialog needs these frames to
        // give its password field the focus.
        frame();
        gui_.type(password, body());
        gui_.click("Import", body());
        ASSERT_TRUE(std::holds_alternative<modal::Importing>(session_->modal));
        frame();
        EXPECT_TRUE(session_->form.password.empty());  // the frame wipes it once Importing is open
        wait_for_import();
    };

    run("wrong");
    // The reason in words, never the reader's internal name for it.
    EXPECT_EQ(toast(),
              "Password Safe Import failed: Invalid password or file: the password does not open this database");
    // After a wrong password the same dialog is back for another try, with the rejected password
    // gone from the form.
    ASSERT_TRUE(std::holds_alternative<modal::ImportPasswordSafePassword>(session_->modal));
    frame();
    EXPECT_TRUE(session_->form.password.empty());

    const auto before = session_->vault.root.subfolders.size();
    run("right horse");
    EXPECT_EQ(toast(), "Imported 2 entries from Password Safe!");
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    ASSERT_EQ(session_->vault.root.subfolders.size(), before + 1);
    const tv::Folder& work = last_root_folder();
    EXPECT_EQ(work.name.view(), "Work");
    ASSERT_EQ(work.subfolders.size(), 1U);
    EXPECT_EQ(work.subfolders[0].name.view(), "Servers");

    const auto serial = session_->vault.serial_number;
    run("right horse");
    EXPECT_EQ(toast(), "Imported 0 entries from Password Safe (skipped 2 duplicates)!");
    // A run that finds only duplicates does not change the vault, unlike a CSV import, which still
    // appends its named folder.
    EXPECT_EQ(session_->vault.serial_number, serial);
}

TEST_F(ImportDialogs, AnImportThatWouldMakeTheVaultTooLargeIsRefusedWholeAndALaterEditWaits) {
    // 46 MiB of notes: the saved vault takes about 61 MiB of the 64 every reader accepts.
    constexpr std::size_t kMiB = 1024 * 1024;
    // The sample vault's one entry, wherever the tree has put its folder.
    auto bulk = [&]() -> tv::PasswordEntry& {
        for (tv::Folder& f : session_->vault.root.subfolders)
            if (f.name.view() == "Mail") return f.entries.front();
        ADD_FAILURE() << "no Mail folder";
        return session_->vault.root.subfolders.front().entries.front();
    };
    // From 46 to about 61 is a factor of 4/3. With it, 3 MiB more gives 49 MiB of notes and about
    // 65.3 MiB saved, over the limit, while 1 MiB more gives 47 MiB and about 62.7 MiB, which
    // fits.
    bulk().notes = tv::WipedText(std::string(46 * kMiB, 'n'));
    // The notes were written straight into the entry, so the vault has to be told of the change.
    session_->vault.touch();
    const std::string csv_text = std::string(kCsv);
    // Puts the two usual rows and a third with a note of the given size into the same file, so a
    // successful import counts three entries.
    auto csv_with_note = [&](std::size_t bytes) {
        test::put_file(csv_, csv_text + "Notes,https://notes.example,me,n0tes," + std::string(bytes, 'c') + "\n");
    };
    const std::size_t folders_before = session_->vault.root.subfolders.size();
    const auto updated_before = session_->vault.updated_at;

    // 3 MiB more would pass it: nothing joins the vault, and the toast says why.
    csv_with_note(3 * kMiB);
    session_->modal = modal::ImportCsvFolderName{csv_};
    frame();
    submit_csv("Big");
    wait_for_import();
    EXPECT_EQ(toast(), "CSV Import failed: Vault would exceed the maximum size (64 MiB)");
    // An import refused for its size closes its dialog, whereas an importer error brings the name
    // dialog back.
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    EXPECT_EQ(session_->vault.root.subfolders.size(), folders_before);
    EXPECT_EQ(session_->vault.updated_at, updated_before);

    // The same from Password Safe.
    test::Psafe3Spec spec;
    spec.password = "right horse";
    namespace ps = test::psafe3;
    spec.records = {
        ps::record({{ps::kTitle, "Forum"}, {ps::kPassword, "f0rum"}, {ps::kNotes, std::string(3 * kMiB, 'p')}})};
    const fs::path db = root_ / "db.psafe3";
    test::put_file(db, test::write_psafe3(spec));
    session_->modal = modal::ImportPasswordSafePassword{db};
    frame();
    frame();
    gui_.type("right horse", body());
    gui_.click("Import", body());
    wait_for_import();
    EXPECT_EQ(toast(), "Password Safe Import failed: Vault would exceed the maximum size (64 MiB)");
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    EXPECT_EQ(session_->vault.root.subfolders.size(), folders_before);
    EXPECT_EQ(session_->vault.updated_at, updated_before);

    // 1 MiB fits and is imported, and the shell's save writes it.
    csv_with_note(kMiB);
    session_->modal = modal::ImportCsvFolderName{csv_};
    frame();
    submit_csv("Fits");
    wait_for_import();
    // All three count as new. Had the refused attempt left anything in the vault, the rows would
    // be skipped as duplicates here.
    EXPECT_EQ(toast(), "Imported 3 entries from CSV!");
    ASSERT_EQ(session_->vault.root.subfolders.size(), folders_before + 1);
    // With the flag cleared, the next frame is free to start the save that wait_for_save() then
    // waits for.
    app_->save_running->store(false);
    frame();
    wait_for_save();
    EXPECT_FALSE(session_->unsaved());
    const std::string saved_file = test::read_file(core::local_vault_path());
    // Matches the estimate of about 62.7 MiB and shows that the large vault itself was written,
    // not a smaller one from before.
    EXPECT_GT(saved_file.size(), 62 * kMiB);

    // A later edit that passes the limit: the save is refused, the file stays, the edit stays in
    // the session, and the toast says why.
    bulk().notes = tv::WipedText(std::string(49 * kMiB, 'n'));
    session_->vault.touch();
    frame();
    wait_for_save();
    EXPECT_EQ(toast(), "Save failed: Vault would exceed the maximum size (64 MiB)");
    EXPECT_TRUE(session_->unsaved());
    EXPECT_EQ(bulk().notes->view().size(), 49 * kMiB);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, over 60 MiB each, when
    // they differ.
    EXPECT_TRUE(test::read_file(core::local_vault_path()) == saved_file);
}

TEST(ImportChannel, TellsAWorkerThatEndedWithoutAWordFromOneStillRunning) {
    using Channel = jobs::Channel<jobs::ImportMessage>;
    Channel channel;
    jobs::ImportMessage m;
    EXPECT_EQ(channel.poll(m), Channel::Poll::Waiting);
    channel.send(std::string("boom"));
    // Closing must not swallow what was sent before: the next poll still delivers the message, and
    // only the one after it reports Gone.
    channel.close();
    ASSERT_EQ(channel.poll(m), Channel::Poll::Arrived);
    EXPECT_EQ(std::get<std::string>(m), "boom");
    EXPECT_EQ(channel.poll(m), Channel::Poll::Gone);
}

TEST_F(ImportDialogs, WorkerThatStopsWithoutAResultIsReported) {
    // A run built by hand with no thread behind it. Its channel is closed before anything was
    // sent, which is what the session sees of a worker that died.
    auto run = std::make_shared<jobs::ImportRun>();
    run->channel = std::make_shared<jobs::Channel<jobs::ImportMessage>>();
    // The current generation marks the run as one of this session, so that the stopped worker is
    // the only thing out of order.
    run->session_generation = state::SESSION_GENERATION.load();
    run->channel->close();
    session_->import_job = ImportJob{run, csv_, "x", session_->key, ImportJob::Kind::Csv};
    session_->modal = modal::Importing{};
    frame();
    frame();
    EXPECT_EQ(toast(), "Import failed: the worker stopped unexpectedly.");
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
}

}  // namespace
}  // namespace tarnwick::views::vault
