#include "app/folder_dialog_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>
#include <shobjidl.h>
#include <windows.h>

#include <QDir>
#include <QWidget>

namespace {

// The chooser keeps its size and last folder per program under this identity; Vorelin clears its own.
// {5b0c6a51-3f7e-4c2d-9a8e-7d41f0c2b9e3}
constexpr GUID vorelin_chooser = {
    0x5b0c6a51, 0x3f7e, 0x4c2d, {0x9a, 0x8e, 0x7d, 0x41, 0xf0, 0xc2, 0xb9, 0xe3}};

template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p != nullptr) p->Release();
    }
};

// COM on this thread, for as long as the chooser is open; Qt's Windows platform has it already.
struct ComApartment {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ComApartment() = default;
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

}  // namespace

QString choose_folder_natively(QWidget* parent, const QString& start) {
    ComApartment com;
    Com<IFileOpenDialog> dialog;
    if (FAILED(
            CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
        return {};
    FILEOPENDIALOGOPTIONS options = 0;
    dialog.p->GetOptions(&options);
    dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                         FOS_NOCHANGEDIR | FOS_DONTADDTORECENT);
    dialog.p->SetClientGuid(vorelin_chooser);
    Com<IShellItem> folder;
    const std::wstring start_text = QDir::toNativeSeparators(start).toStdWString();
    if (SUCCEEDED(SHCreateItemFromParsingName(start_text.c_str(), nullptr, IID_PPV_ARGS(&folder.p))))
        dialog.p->SetFolder(folder.p);

    HWND owner = nullptr;
    if (parent != nullptr) owner = reinterpret_cast<HWND>(parent->window()->winId());
    QString chosen;
    if (SUCCEEDED(dialog.p->Show(owner))) {
        Com<IShellItem> result;
        PWSTR path = nullptr;
        if (SUCCEEDED(dialog.p->GetResult(&result.p)) &&
            SUCCEEDED(result.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            chosen = QDir::fromNativeSeparators(QString::fromWCharArray(path));
            CoTaskMemFree(path);
        }
    }
    // The folder the chooser was left at would name the chosen one the next time.
    dialog.p->ClearClientData();
    return chosen;
}
