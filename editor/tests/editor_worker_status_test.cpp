// The editor in its window over a plug-in object, under Xvfb: what the save worker says reaches the
// screen within two frames with no input at all.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/app_folder.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_test_host.h"

// Last: Xlib's macros would clash with names above.
#include "editor/tests/framed_editor.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;

class WorkerStatusTest : public FramedEditorTest {
 protected:
  void SetUp() override {
    FramedEditorTest::SetUp();
    plugin_ = std::make_unique<PadloomPlugin>(host_.clap());
    ASSERT_TRUE(plugin_->Init());
    ASSERT_TRUE(plugin_->Activate(48000.0, 1, 512));
  }

  void TearDown() override {
    FramedEditorTest::TearDown();
    plugin_.reset();
  }

  PadloomPlugin& P() { return *plugin_; }

  // The editor over the plug-in, showing its session's answer that nobody is signed in.
  void OpenEditor() {
    FramedEditorTest::OpenEditor(Inside(P()).editor_port, [&] {
      ASSERT_TRUE(WaitFor([&] { return View().account_state == AccountState::SignedOut; }));
    });
  }

  SessionView View() {
    SessionView view;
    uint64_t seen = ~uint64_t{0};
    Inside(P()).editor_port.CopyViewIfChanged(view, seen);
    return view;
  }

  FakeHost host_;
  std::unique_ptr<PadloomPlugin> plugin_;
};

// A kit status from the save worker, with nothing else happening: two frames later the footer shows it,
// over an editor notice given before it, also when its words are those of the status before.
TEST_F(WorkerStatusTest, AWorkersStatusReachesTheFooterWithinTwoFramesWithNoInput) {
  const std::string saved = "Saved on this computer (sign in to save on Kelvara).";
  const auto notice = [&] {
    // A drop of nothing the editor can place gives a notice and changes no pad.
    OnEditor([](EditorUi& ui) { ui.OnDropFiles({"/nowhere/notes.txt"}, 10, 10); });
    Frames(2);
  };
  // Starts a save as the header's Save does, and waits (without frames) for its status in the view.
  const auto save = [&] {
    const uint64_t serial = View().kit_status_serial;
    OnEditor([](EditorUi& ui) { ui.OnSave(false); });
    ASSERT_TRUE(WaitFor([&] {
      const SessionView view = View();
      return view.kit_status_serial >= serial + 2 && !view.kit_busy;
    }));
  };
  OpenEditor();

  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a save after a notice");

  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a second save in the same words");

  // The kit opened from its file, saved over it.
  const std::string kit_file = Inside(P()).kit_file;
  ASSERT_FALSE(kit_file.empty());
  P().NewKit();
  const uint64_t before_open = View().kit_status_serial;
  OnEditor([&](EditorUi& ui) { ui.ReplaceKit({EditorUi::KitReplacement::Kind::OpenKitFile, kit_file, "kit"}); });
  ASSERT_TRUE(WaitFor([&] { return View().kit_status_serial > before_open; }));
  P().OnMainThread();
  ASSERT_EQ(Inside(P()).kit_file, kit_file);
  notice();
  save();
  ExpectFooterShowsWithinTwoFrames(saved, "a save of a kit opened from its file");

  // A Kits folder that cannot be written to: the save is refused.
  P().NewKit();
  fs::remove_all(KitsFolder());
  std::ofstream(KitsFolder()) << "a file where the Kits folder belongs";
  notice();
  save();
  const std::string refused = View().kit_status;
  EXPECT_EQ(refused.rfind("Could not write", 0), 0u) << refused;
  ExpectFooterShowsWithinTwoFrames(refused, "a refused save");
}

}  // namespace
}  // namespace padloom::test
