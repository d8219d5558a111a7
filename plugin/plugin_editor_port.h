#pragma once
// The editor's port as the plug-in object serves it.

#include <string>

#include "editor/editor_port.h"

namespace padloom {

class PadloomPlugin;

class PluginEditorPort final : public EditorPort {
 public:
  explicit PluginEditorPort(PadloomPlugin& plugin) : plugin_(plugin) {}

  const EditorState& State() override;
  void ReadMeters(EditorMeters& meters) override;
  int Send(const EditorCommand& command) override;

  int32_t SliceCount(const std::string& sound_id) override;
  AudioBufferPtr SoundBuffer(const std::string& sound_id) override;
  int CountLocalPads() override;
  LocalUploads LocalFilesToUpload() override;

  bool CopyViewIfChanged(SessionView& copy, uint64_t& seen) override;
  bool IsSignedIn() override;
  void SignIn() override;
  void SignOut() override;
  void CancelSignIn() override;
  void Search(const SearchFilters& filters, bool more) override;
  void LoadKits() override;
  void AcceptTerms() override;
  void DeclineTerms() override;
  void OpenKit(const std::string& kit_id) override;
  void OpenKitFile(const std::string& path_utf8) override;
  std::string KitPageUrl(const std::string& kit_id) override;
  std::string SoundPageUrl(const std::string& sound_id) override;

  const clap_plugin_descriptor& Descriptor() override;
  const clap_host* Host() override;
  void RunMainThread() override;

 private:
  PadloomPlugin& plugin_;
  // The plug-in's state as last read; brought up to date field by field on every State().
  EditorState state_;
};

}  // namespace padloom
