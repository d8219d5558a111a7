#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/tests/fake_editor_port.h"

namespace padloom::test {

// The editor's UI over a fake port, with a Dear ImGui context of its own and no window: frames are built
// and rendered into draw lists only, at 1280 x 760 and scale 1. Nothing runs beside the test.
class HeadlessEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 760);
    io.DeltaTime = 1.0f / 60.0f;
    ui_ = std::make_unique<EditorUi>(port_, 0);
    ui_->ApplyScale(1.0f, 1.0f);
    // The font atlas is built as the renderer would build it, before the first frame.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }

  void TearDown() override {
    ui_.reset();
    ImGui::DestroyContext(context_);
  }

  // One frame with `body` drawn inside a full-display window.
  void Frame(const std::function<void()>& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
    ImGui::Render();
    ImGui::GetIO().MouseWheel = 0.0f;
  }

  FakeEditorPort port_;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<EditorUi> ui_;
};

}  // namespace padloom::test
