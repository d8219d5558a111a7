/*
 * Serialises one frame's Dear ImGui draw data into a byte record and compares it with the record
 * of the previous frame, so a frame that would draw the same picture can be recognised. Changed
 * builds the new record in current_ and compares it with previous_. It then swaps the two buffers,
 * so the new record is the one the next call compares against and the old buffer's storage is
 * reused.
 */
#include "editor/draw_record.h"

#include <cstring>

#include <imgui.h>

namespace padloom {
namespace {

// Copies size raw bytes from data onto the end of out; a size of 0 appends nothing.
void Append(std::vector<std::byte>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::byte*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Appends the value's object representation, so T must hold no padding bytes whose contents could
// differ between equal values.
template <typename T>
void AppendValue(std::vector<std::byte>& out, const T& value) {
  Append(out, &value, sizeof value);
}

}  // namespace

bool DrawDataRecord::Changed(const ImDrawData& data) {
  current_.clear();
  AppendValue(current_, data.DisplayPos);
  AppendValue(current_, data.DisplaySize);
  AppendValue(current_, data.FramebufferScale);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    // Sizes go in before contents, so lists whose contents happen to join up the same way still
    // give different records.
    AppendValue(current_, list.VtxBuffer.Size);
    AppendValue(current_, list.IdxBuffer.Size);
    AppendValue(current_, list.CmdBuffer.Size);
    // Vertices are three packed members; a command is copied member by member, as it has padding.
    Append(current_, list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    Append(current_, list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      AppendValue(current_, cmd.ClipRect);
      AppendValue(current_, cmd.TextureId);
      AppendValue(current_, cmd.VtxOffset);
      AppendValue(current_, cmd.IdxOffset);
      AppendValue(current_, cmd.ElemCount);
      AppendValue(current_, cmd.UserCallback);
      AppendValue(current_, cmd.UserCallbackData);
    }
  }
  // The size check comes first, so memcmp only runs over two records of equal length.
  const bool changed = current_.size() != previous_.size() ||
                       std::memcmp(current_.data(), previous_.data(), current_.size()) != 0;
  // After the swap, previous_ holds this frame's record and current_ the stale one, which the next
  // call clears.
  current_.swap(previous_);
  return changed;
}

}  // namespace padloom
