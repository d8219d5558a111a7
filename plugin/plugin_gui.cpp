/*
 * Provides the "clap.gui", timer and fd callbacks as thin adapters that get the plug-in object
 * back from plugin_data and call its editor methods, and defines those methods. Sizes are logical
 * pixels times gui_scale; a stored width or height of 0 means none is stored yet and falls back to
 * the scaled default. Every size is clamped between the scaled minimum and kEditorMaxSide. The
 * host must create the editor before set_parent and show, which return false while no editor
 * exists.
 */
#include "plugin/plugin_gui.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "editor/editor_window.h"
#include "plugin/plugin.h"

namespace padloom {
namespace {

// Sizes at scale 1; at scale 2 the default becomes 2560x1520 and the minimum 2200x1320.
constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 760;
constexpr double kMinWidth = 1100;
constexpr double kMinHeight = 660;
// Host scales outside this range are clamped; the sizes they give stay far from any overflow.
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 8.0;
constexpr auto kMaxSide = static_cast<uint32_t>(kEditorMaxSide);

PadloomPlugin& Self(const clap_plugin* plugin) { return *static_cast<PadloomPlugin*>(plugin->plugin_data); }

// The cast truncates toward zero: 1100 at 1.25 gives 1375, and 1100 at 1.3333 gives 1466.
uint32_t Scaled(double pixels, double scale) { return static_cast<uint32_t>(pixels * scale); }

bool ApiSupported(const char* api, bool is_floating) {
  const char* ours = EditorWindowApi();
  // Floating windows are never offered; only the one API EditorWindowApi reports matches, and a
  // null there matches nothing.
  return !is_floating && api != nullptr && ours != nullptr && std::strcmp(api, ours) == 0;
}

bool IsApiSupported(const clap_plugin*, const char* api, bool is_floating) noexcept {
  return ApiSupported(api, is_floating);
}

bool GetPreferredApi(const clap_plugin*, const char** api, bool* is_floating) noexcept {
  const char* ours = EditorWindowApi();
  if (ours == nullptr || api == nullptr || is_floating == nullptr) return false;
  *api = ours;
  *is_floating = false;
  return true;
}

bool Create(const clap_plugin* plugin, const char* api, bool is_floating) noexcept {
  // An unsupported API is refused before any window is made; CreateEditor returns true for an
  // editor that already exists.
  return ApiSupported(api, is_floating) && Self(plugin).CreateEditor();
}

void Destroy(const clap_plugin* plugin) noexcept { Self(plugin).DestroyEditor(); }

bool SetScale(const clap_plugin* plugin, double scale) noexcept {
  // Rejects NaN, infinity, zero and negative values (NaN also fails `scale > 0.0`); other positive
  // values are accepted and then clamped.
  if (!std::isfinite(scale) || !(scale > 0.0)) return false;
  Self(plugin).SetEditorScale(scale);
  return true;
}

bool GetSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height) noexcept {
  if (width == nullptr || height == nullptr) return false;
  return Self(plugin).EditorSize(*width, *height);
}

bool CanResize(const clap_plugin*) noexcept { return true; }

bool GetResizeHints(const clap_plugin*, clap_gui_resize_hints* hints) noexcept {
  if (hints == nullptr) return false;
  *hints = {true, true, false, 0, 0};
  return true;
}

bool AdjustSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height) noexcept {
  if (width == nullptr || height == nullptr) return false;
  return Self(plugin).AdjustEditorSize(*width, *height);
}

bool SetSize(const clap_plugin* plugin, uint32_t width, uint32_t height) noexcept {
  // Any requested size is accepted; SetEditorSize clamps it rather than refusing it.
  Self(plugin).SetEditorSize(width, height);
  return true;
}

bool SetParent(const clap_plugin* plugin, const clap_window* window) noexcept {
  return Self(plugin).AttachEditor(window);
}

// Transient windows are not supported, and a suggested title is ignored.
bool SetTransient(const clap_plugin*, const clap_window*) noexcept { return false; }

void SuggestTitle(const clap_plugin*, const char*) noexcept {}

bool Show(const clap_plugin* plugin) noexcept { return Self(plugin).ShowEditor(true); }

bool Hide(const clap_plugin* plugin) noexcept { return Self(plugin).ShowEditor(false); }

// The initialiser follows clap_plugin_gui's member order, so the host calls each entry under its
// own name.
constexpr clap_plugin_gui kGui = {IsApiSupported, GetPreferredApi, Create,     Destroy,       SetScale,
                                  GetSize,        CanResize,       GetResizeHints, AdjustSize, SetSize,
                                  SetParent,      SetTransient,    SuggestTitle, Show,         Hide};

void OnTimer(const clap_plugin* plugin, clap_id timer_id) noexcept { Self(plugin).OnTimer(timer_id); }

constexpr clap_plugin_timer_support kTimerSupport = {OnTimer};

void OnFd(const clap_plugin* plugin, int fd, uint32_t flags) noexcept { Self(plugin).OnEditorFd(fd, flags); }

constexpr clap_plugin_posix_fd_support kPosixFdSupport = {OnFd};

}  // namespace

bool PadloomPlugin::EditorSize(uint32_t& width, uint32_t& height) const {
  // Example: with nothing stored at scale 1.5, the width is 1920.
  width = gui_width != 0 ? gui_width : Scaled(kDefaultWidth, gui_scale);
  height = gui_height != 0 ? gui_height : Scaled(kDefaultHeight, gui_scale);
  // The stored size was raised to the minimum of the scale at that time, which may since have grown.
  return AdjustEditorSize(width, height);
}

bool PadloomPlugin::AdjustEditorSize(uint32_t& width, uint32_t& height) const {
  // At scale 1.5, a width of 1200 rises to the minimum of 1650.
  width = std::clamp(width, Scaled(kMinWidth, gui_scale), kMaxSide);
  height = std::clamp(height, Scaled(kMinHeight, gui_scale), kMaxSide);
  return true;
}

bool PadloomPlugin::CreateEditor() {
  // Repeated calls keep the existing window.
  if (editor != nullptr) return true;
  uint32_t width = 0;
  uint32_t height = 0;
  EditorSize(width, height);
  editor = CreateEditorWindow(editor_port, static_cast<int>(width), static_cast<int>(height), gui_scale);
  return editor != nullptr;
}

void PadloomPlugin::DestroyEditor() {
  if (editor == nullptr) return;
  // The pump timer is renewed once the window is gone.
  editor.reset();
  RenewPumpTimer();
}

void PadloomPlugin::SetEditorScale(double scale) {
  // Stored even without an editor, so a window created later opens at this scale.
  gui_scale = std::clamp(scale, kMinScale, kMaxScale);
  if (editor == nullptr) return;
  editor->SetScale(gui_scale);
  // A larger scale can raise the minimum above the window's size.
  uint32_t width = 0;
  uint32_t height = 0;
  EditorSize(width, height);
  editor->SetSize(static_cast<int>(width), static_cast<int>(height));
}

void PadloomPlugin::SetEditorSize(uint32_t width, uint32_t height) {
  // The clamped size is what gets stored, so EditorSize returns what was applied.
  AdjustEditorSize(width, height);
  gui_width = width;
  gui_height = height;
  if (editor != nullptr) editor->SetSize(static_cast<int>(width), static_cast<int>(height));
}

// False until CreateEditor has made a window.
bool PadloomPlugin::AttachEditor(const clap_window* window) { return editor != nullptr && editor->Attach(window); }

bool PadloomPlugin::ShowEditor(bool visible) {
  if (editor == nullptr) return false;
  editor->Show(visible);
  return true;
}

void PadloomPlugin::OnEditorFd(int fd, uint32_t flags) {
  if (editor != nullptr) editor->OnFd(fd, flags);
}

const void* EditorExtension(const char* id) {
  if (id == nullptr) return nullptr;
  // The gui table is offered only when a window API exists; the timer and fd tables are always
  // offered.
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return EditorWindowApi() != nullptr ? &kGui : nullptr;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kTimerSupport;
  if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &kPosixFdSupport;
  return nullptr;
}

}  // namespace padloom
