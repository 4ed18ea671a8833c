// Windows: the system's common item dialog (IFileOpenDialog, IFileSaveDialog) over COM, on the
// pick's worker thread, which gets an apartment of its own for it. Abandoning the pick closes the
// dialog's window from the abandoning thread.
#include "jobs/file_dialog.h"

#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <string>

#include "log.h"
#include "main_window.h"
#include "path_text.h"

namespace tarnwick::platform {
namespace {

std::atomic<HWND> g_main_window{nullptr};

}  // namespace

HWND main_window() { return g_main_window.load(); }
void set_main_window(HWND window) { g_main_window.store(window); }

}  // namespace tarnwick::platform

namespace tarnwick::jobs {
namespace {

constexpr std::string_view kTarget = "Tarnwick::app";

std::wstring wide(std::string_view text) { return path_text::from_utf8(text).native(); }

template <typename T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p != nullptr) p->Release();
    }
};

// COM objects end through Release, never through a delete of the interface, so the interfaces
// have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Learns the dialog's window once it exists, so that an abandonment can close it. The dialog
// calls OnFolderChange when it first shows its folder, with its window already made.
class Events final : public IFileDialogEvents {
  public:
    Events(IFileDialog& dialog, PickCancel& cancel) : dialog_(dialog), cancel_(cancel) {}

    IFACEMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IFileDialogEvents)) {
            *out = static_cast<IFileDialogEvents*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the worker's stack for the whole Show call; COM's counting only has to balance.
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs_; }

    IFACEMETHODIMP OnFolderChange(IFileDialog* /*dialog*/) override {
        if (attached_) return S_OK;
        attached_ = true;
        HWND window = nullptr;
        IOleWindow* ole = nullptr;
        if (SUCCEEDED(dialog_.QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ole)))) {
            (void)ole->GetWindow(&window);
            ole->Release();
        }
        // Detached only after Show has returned, when the window is gone: a handle that names a
        // window of another thread by then is not the dialog's, and is left alone.
        const DWORD thread = GetCurrentThreadId();
        const bool registered = window != nullptr && cancel_.attach([window, thread] {
            if (GetWindowThreadProcessId(window, nullptr) == thread) (void)PostMessageW(window, WM_CLOSE, 0, 0);
        });
        // Abandoned while the dialog was being made: it closes as soon as it can.
        if (!registered && cancel_.cancelled()) (void)dialog_.Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
        return S_OK;
    }
    IFACEMETHODIMP OnFileOk(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
    IFACEMETHODIMP OnSelectionChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override { return S_OK; }
    IFACEMETHODIMP OnTypeChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override { return S_OK; }

  private:
    IFileDialog& dialog_;
    PickCancel& cancel_;
    std::atomic<ULONG> refs_{1};
    bool attached_ = false;
};
#pragma GCC diagnostic pop

PickResult ask(const PickRequest& request, PickCancel& cancel) {
    const bool save = request.mode == PickRequest::Mode::Save;
    Released<IFileDialog> dialog;
    if (FAILED(CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileDialog, reinterpret_cast<void**>(&dialog.p)))) {
        return {};
    }
    FILEOPENDIALOGOPTIONS options = 0;
    (void)dialog.p->GetOptions(&options);
    options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
    options |= save ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST;
    (void)dialog.p->SetOptions(options);
    const std::wstring title = wide(request.title);
    (void)dialog.p->SetTitle(title.c_str());

    std::wstring patterns;
    for (const std::string& ext : request.filter.extensions) {
        if (!patterns.empty()) patterns += L';';
        patterns += L"*." + wide(ext);
    }
    const std::wstring filter_name = wide(request.filter.name);
    if (!patterns.empty()) {
        const COMDLG_FILTERSPEC spec{filter_name.c_str(), patterns.c_str()};
        (void)dialog.p->SetFileTypes(1, &spec);
        (void)dialog.p->SetFileTypeIndex(1);
        // A name typed without the extension gets the filter's.
        const std::wstring first = wide(request.filter.extensions.front());
        (void)dialog.p->SetDefaultExtension(first.c_str());
    }
    if (save && !request.proposed_name.empty()) {
        const std::wstring name = wide(request.proposed_name);
        (void)dialog.p->SetFileName(name.c_str());
    }

    // Unadvised before it goes out of scope: the dialog must not hold it past this call.
    Events events(*dialog.p, cancel);
    DWORD cookie = 0;
    const bool advised = SUCCEEDED(dialog.p->Advise(&events, &cookie));
    // Owned by the main window, the dialog stays in front of it and keeps it from taking input
    // until answered, as a modal dialog does.
    const HRESULT shown =
        cancel.cancelled() ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : dialog.p->Show(platform::main_window());
    cancel.detach();
    if (advised) (void)dialog.p->Unadvise(cookie);
    if (cancel.cancelled() || shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        return PickResult{PickResult::Status::Cancelled, {}};
    }
    if (FAILED(shown)) {
        log::warn(kTarget, "The system file dialog failed to open");
        return {};
    }
    Released<IShellItem> item;
    if (FAILED(dialog.p->GetResult(&item.p))) return PickResult{PickResult::Status::Cancelled, {}};
    PWSTR chosen = nullptr;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &chosen)) || chosen == nullptr) {
        return PickResult{PickResult::Status::Cancelled, {}};
    }
    PickResult result{PickResult::Status::Chosen, std::filesystem::path(std::wstring(chosen))};
    CoTaskMemFree(chosen);
    return result;
}

}  // namespace

PickResult pick_natively(const PickRequest& request, PickCancel& cancel) {
    // The dialog wants a single-threaded apartment; the worker is a thread of its own, so it can
    // enter one. A thread already in another kind (a test calling the blocking form) cannot ask.
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(entered)) {
        log::warn(kTarget, "No native file dialog available (COM apartment refused)");
        return {};
    }
    PickResult result = ask(request, cancel);
    CoUninitialize();
    return result;
}

}  // namespace tarnwick::jobs
