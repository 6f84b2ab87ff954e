#pragma once
// The Win32 settings window, also the first-run wizard, over the values of settings_values.h.
#include <string>

namespace varnock {

// Shows the dialog modally and blocks until it closes; true when the user saved. Runs its own
// message loop on the calling thread, so any thread may call it (the tray calls it from a thread
// of its own); the window belongs to that thread.
bool show_dialog(const std::string& config_path, bool wizard = false);

// The window's class name and the control id of its Save button, for tools that drive the
// window from outside (varnock-settings --save-as-shown).
inline constexpr wchar_t kSettingsWindowClass[] = L"VarnockSettingsWindow";
inline constexpr int kSettingsSaveButtonId = 1001;

// The face the help texts are drawn in: `message_face` (the system's message font) when it has
// a glyph for every character of them, else the first of a few common faces that has them all;
// empty when no installed face has (the texts then write their arrows as "->").
std::wstring help_text_face(const std::wstring& message_face);

}  // namespace varnock
