#pragma once
// A port for the editor's own tests: it serves the state, meters and session view the test sets, and
// records every command and every cloud call the editor makes. Nothing runs behind it: no plug-in, no
// engine, no worker, no service. The commands that only set a value of the state set it; whatever else a
// command does, and what it answers, is what the test says.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "editor/editor_port.h"

namespace padloom::test {

class FakeEditorPort : public EditorPort {
 public:
  // Starts as a new instance does: the default kit, every parameter at its default.
  FakeEditorPort() {
    state_.kit = DefaultKit();
    state_.tempo = state_.kit.bpm;
    for (const ParamInfo& param : ParamRegistry()) state_.params[param.id] = param.default_value;
    descriptor_.id = "org.kelvara.padloom.test";
    descriptor_.name = "Kelvara Padloom";
    descriptor_.vendor = "Kelvara";
    descriptor_.version = "0.0.0-test";
    descriptor_.url = "https://kelvara.example/pads";
  }

  // The state the editor reads, for the test to change: each call moves its revision.
  EditorState& Edit() {
    ++state_.revision;
    return state_;
  }
  const EditorState& state() const { return state_; }
  // The session's view, for the test to change: the editor's next copy takes it.
  SessionView& EditView() {
    ++view_serial_;
    return view_;
  }

  // What ReadMeters hands out.
  EditorMeters meters;
  // What the queries answer, by sound id.
  std::map<std::string, int32_t> slice_counts;
  std::map<std::string, AudioBufferPtr> buffers;
  int local_pads = 0;
  LocalUploads local_uploads;
  // What Send returns for a command; 0 while unset. Runs after the command was recorded and applied.
  std::function<int(const EditorCommand&)> answer;

  // Everything the editor sent, in order.
  std::vector<EditorCommand> commands;
  // The cloud calls, in order, by name with their argument: "SignIn", "OpenKit kit_1", "Search more", ...
  std::vector<std::string> calls;
  // The filters of each search, in order.
  std::vector<SearchFilters> searches;

  // The commands of one kind, in order.
  template <class Command>
  std::vector<Command> Sent() const {
    std::vector<Command> found;
    for (const EditorCommand& command : commands) {
      if (const auto* one = std::get_if<Command>(&command)) found.push_back(*one);
    }
    return found;
  }
  // The commands and calls so far, forgotten.
  void Forget() {
    commands.clear();
    calls.clear();
    searches.clear();
  }

  const EditorState& State() override { return state_; }
  void ReadMeters(EditorMeters& out) override { out = meters; }
  // Selections, bank changes, pad edits, parameter values, the master volume and the title are values the
  // state takes as they are; every other command changes nothing here.
  int Send(const EditorCommand& command) override {
    commands.push_back(command);
    if (const auto* select = std::get_if<editor_command::SelectPad>(&command)) {
      Edit().selected = select->index;
    } else if (const auto* bank = std::get_if<editor_command::SetBank>(&command)) {
      Edit().bank = bank->index;
    } else if (const auto* edit = std::get_if<editor_command::EditPad>(&command)) {
      if (edit->pad >= 0 && edit->pad < kPadCount) Edit().kit.pads[static_cast<size_t>(edit->pad)] = edit->value;
    } else if (const auto* param = std::get_if<editor_command::SetParam>(&command)) {
      if (param->id < kParamIdCount) Edit().params[param->id] = param->value;
    } else if (const auto* volume = std::get_if<editor_command::SetMasterVolume>(&command)) {
      Edit().params[kParamVolume] = volume->value;
      Edit().kit.volume = static_cast<float>(volume->value);
    } else if (const auto* title = std::get_if<editor_command::SetKitTitle>(&command)) {
      Edit().meta.title = title->title;
    }
    return answer ? answer(command) : 0;
  }

  int32_t SliceCount(const std::string& sound_id) override {
    const auto found = slice_counts.find(sound_id);
    return found == slice_counts.end() ? 0 : found->second;
  }
  AudioBufferPtr SoundBuffer(const std::string& sound_id) override {
    const auto found = buffers.find(sound_id);
    return found == buffers.end() ? nullptr : found->second;
  }
  int CountLocalPads() override { return local_pads; }
  LocalUploads LocalFilesToUpload() override { return local_uploads; }

  bool CopyViewIfChanged(SessionView& copy, uint64_t& seen) override {
    if (seen == view_serial_) return false;
    copy = view_;
    seen = view_serial_;
    return true;
  }
  bool IsSignedIn() override { return view_.account_state == AccountState::SignedIn; }
  void SignIn() override { calls.emplace_back("SignIn"); }
  void SignOut() override { calls.emplace_back("SignOut"); }
  void CancelSignIn() override { calls.emplace_back("CancelSignIn"); }
  void Search(const SearchFilters& filters, bool more) override {
    calls.emplace_back(more ? "Search more" : "Search");
    searches.push_back(filters);
  }
  void LoadKits() override { calls.emplace_back("LoadKits"); }
  void AcceptTerms() override { calls.emplace_back("AcceptTerms"); }
  void DeclineTerms() override { calls.emplace_back("DeclineTerms"); }
  void OpenKit(const std::string& kit_id) override { calls.push_back("OpenKit " + kit_id); }
  void OpenKitFile(const std::string& path_utf8) override { calls.push_back("OpenKitFile " + path_utf8); }
  std::string KitPageUrl(const std::string& kit_id) override { return "https://kelvara.example/kits/" + kit_id; }
  std::string SoundPageUrl(const std::string& sound_id) override {
    return "https://kelvara.example/sounds/" + sound_id;
  }

  const clap_plugin_descriptor& Descriptor() override { return descriptor_; }
  const clap_host* Host() override { return nullptr; }
  void RunMainThread() override {}

 private:
  EditorState state_;
  // Starts past the 0 a first copy starts from, so that the editor's first frame takes the view.
  uint64_t view_serial_ = 1;
  SessionView view_;
  clap_plugin_descriptor descriptor_{};
};

}  // namespace padloom::test
