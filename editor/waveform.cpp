// The selected pad's sound as a peak waveform with its start and end markers and the playhead.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/pad_panel.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// More tables than this and the cache starts again, so browsing many sounds keeps memory flat.
constexpr size_t kMaxCachedTables = 128;
// Smallest gap EditMarkers keeps between start and end, as a fraction of the sound's length.
constexpr float kMinMarkerGap = 0.002f;

}  // namespace

// Picks the message shown in place of a waveform, tested in this order: no id, held for terms,
// failed load, unavailable, and otherwise still loading. A failed load reads as needing sign-in,
// as retrying when retry_at is set, or else as retryable by a click.
const char* NoWaveformText(const std::string& id, const SoundInfo* info, const SessionView* view) {
  if (id.empty()) return "No sound";
  if (view != nullptr) {
    if (view->HeldForTerms(id)) return "The sound waits for the Kelvara terms.";
    const auto found = view->sounds.find(id);
    if (found != view->sounds.end() && found->second.state == SoundState::Failed) {
      if (found->second.retry_after_sign_in) return "Sign in to play this sound.";
      if (found->second.retry_at != std::chrono::steady_clock::time_point{}) {
        return "The sound could not be loaded yet: will retry.";
      }
      return "The sound could not be loaded. Click its pad to try again.";
    }
  }
  if (info != nullptr && !info->unavailable.empty()) return "The sound is not available.";
  return "Loading the sound...";
}

// Returns kPeakColumns pairs (low at 2j, high at 2j+1), each the minimum and maximum over all
// channels of that column's share of the first channel's n samples. Both start at 0, so a column
// of only positive samples keeps low at 0.
std::vector<float> PeakTable(const AudioBuffer& buffer) {
  if (buffer.channels.empty() || buffer.channels.front().empty()) return {};
  const uint64_t n = buffer.channels.front().size();
  std::vector<float> table(2 * kPeakColumns, 0.0f);
  for (uint64_t j = 0; j < kPeakColumns; ++j) {
    const uint64_t first = j * n / kPeakColumns;
    // When n is smaller than kPeakColumns, a range would be empty, so each takes at least one
    // sample. The end below also stops at n and at shorter channels.
    const uint64_t last = std::max(first + 1, (j + 1) * n / kPeakColumns);
    float low = 0.0f;
    float high = 0.0f;
    for (const std::vector<float>& channel : buffer.channels) {
      const uint64_t end = std::min<uint64_t>({last, n, channel.size()});
      for (uint64_t i = first; i < end; ++i) {
        low = std::min(low, channel[i]);
        high = std::max(high, channel[i]);
      }
    }
    table[2 * j] = low;
    table[2 * j + 1] = high;
  }
  return table;
}

// Marker 0 moves start and any other value moves end, each held kMinMarkerGap away from the other.
// With end at 0.5, dragging start to 0.9 gives 0.498.
std::function<void(Pad&)> EditMarkers(int which, float position) {
  return [which, position](Pad& pad) {
    if (which == 0) {
      pad.start = std::min(position, pad.end - kMinMarkerGap);
    } else {
      pad.end = std::max(position, pad.start + kMinMarkerGap);
    }
  };
}

// A missing buffer or an empty table returns kEmpty without caching, so the next frame tries
// again. The cache is emptied wholesale once it holds more than kMaxCachedTables tables.
const std::vector<float>& EditorUi::WaveformPeaks(const std::string& sound_id) {
  static const std::vector<float> kEmpty;
  if (const auto found = waveform_cache.find(sound_id); found != waveform_cache.end()) return found->second;
  const AudioBufferPtr buffer = port.SoundBuffer(sound_id);
  if (buffer == nullptr) return kEmpty;
  std::vector<float> table = PeakTable(*buffer);
  if (table.empty()) return kEmpty;
  if (waveform_cache.size() > kMaxCachedTables) waveform_cache.clear();
  return waveform_cache.emplace(sound_id, std::move(table)).first->second;
}

void EditorUi::DrawWaveform(float x, float y, float w, float h) {
  const EditorState& state = port.State();
  const float s = scale;
  // Index of the selected pad across all banks, used for the pad, its playhead and the audition.
  const int k = state.bank * kPadsPerBank + state.selected;
  const Pad& p = state.kit.pads[static_cast<size_t>(k)];
  const float x0 = x + 4.0f * s;
  const float y0 = y + 4.0f * s;
  const float y1 = y + h - 4.0f * s;
  const float v = w - 8.0f * s;
  const float m = (y0 + y1) / 2.0f;
  // a is half the inner height, so a sample of 1 reaches y0 and -1 reaches y1.
  const float a = (y1 - y0) / 2.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  Inset(x, y, w, h, 6.0f);
  draw->AddLine(ImVec2(x0, m), ImVec2(x0 + v, m), Rgb(0xFFFFFF, 0x0F / 255.0f), 1.0f);

  const bool has_sound = !p.asset_id.empty();
  const std::vector<float> peaks = has_sound ? WaveformPeaks(p.asset_id) : std::vector<float>();
  if (peaks.empty()) {
    const ImFont* font = font_small != nullptr ? font_small : ImGui::GetFont();
    const char* text = NoWaveformText(p.asset_id, state.FindSoundInfo(p.asset_id), frame_view);
    draw->AddText(font, font->FontSize,
                  ImVec2(std::round(x + (w - TextWidth(font, text)) / 2.0f), std::round(m - font->FontSize / 2.0f)),
                  Rgb(kDimGrey), text);
    return;
  }

  const float start_x = x0 + v * p.start;
  const float end_x = x0 + v * p.end;
  const int columns = static_cast<int>(peaks.size() / 2);
  const int c = std::max(static_cast<int>(v), 1);
  const uint32_t accent = IsLocalFileId(p.asset_id) ? kLocalAccent : kAccent;
  // One vertical line per pixel. q maps pixel i proportionally onto the table: with 200 pixels and
  // 100 columns, pixel 150 reads column 75. The min guards against float rounding at the last
  // pixel.
  for (int i = 0; i < c; ++i) {
    const int q = std::min(static_cast<int>(static_cast<float>(i) / static_cast<float>(c) * static_cast<float>(columns)),
                           columns - 1);
    const float px = x0 + static_cast<float>(i);
    const float low = peaks[2 * static_cast<size_t>(q)];
    const float high = peaks[2 * static_cast<size_t>(q) + 1];
    const bool inside = start_x <= px && px <= end_x;
    // The extra pixel keeps a silent column (low and high both 0) visible.
    draw->AddLine(ImVec2(px + 0.5f, m - high * a), ImVec2(px + 0.5f, m - low * a + 1.0f),
                  Rgb(accent, inside ? 0.85f : 0.25f), 1.0f);
  }

  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  ImGui::InvisibleButton("##wave", ImVec2(std::max(v, 1.0f), std::max(y1 - y0, 1.0f)));
  const float mx = ImGui::GetIO().MousePos.x;
  // On press, the marker nearer the mouse is chosen; a tie picks start.
  if (ImGui::IsItemActivated()) dragged_marker = std::fabs(mx - end_x) < std::fabs(mx - start_x) ? 1 : 0;
  if (ImGui::IsItemActive() && dragged_marker >= 0) {
    const float position = std::clamp((mx - x0) / std::max(v, 1.0f), 0.0f, 1.0f);
    EditPadIfChanged(k, EditMarkers(dragged_marker, position));
  }
  // On release the drag ends and the pad is auditioned so the new cut is heard.
  if (ImGui::IsItemDeactivated() && dragged_marker >= 0) {
    dragged_marker = -1;
    port.Send(editor_command::AuditionPad{k});
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  ItemTooltip("Drag the start and end markers to cut the sound.");

  // The markers as the pad holds them now, after this frame's edit.
  const float start_now = x0 + v * p.start;
  const float end_now = x0 + v * p.end;
  draw->AddLine(ImVec2(start_now, y0), ImVec2(start_now, y1), Rgb(kTextColour, 0xE6 / 255.0f), 1.5f * s);
  draw->AddTriangleFilled(ImVec2(start_now, y0), ImVec2(start_now + 7.0f * s, y0), ImVec2(start_now, y0 + 7.0f * s),
                          Rgb(kTextColour));
  draw->AddLine(ImVec2(end_now, y0), ImVec2(end_now, y1), Rgb(kTextColour, 0xE6 / 255.0f), 1.5f * s);
  draw->AddTriangleFilled(ImVec2(end_now, y0), ImVec2(end_now - 7.0f * s, y0), ImVec2(end_now, y0 + 7.0f * s),
                          Rgb(kTextColour));

  // A negative playhead means the pad is not playing; larger values are held at the end marker's
  // far edge of the width.
  const float playhead = meters.playheads[static_cast<size_t>(k)];
  if (playhead >= 0.0f) {
    const float px = x0 + std::min(playhead, 1.0f) * v;
    draw->AddLine(ImVec2(px, y0), ImVec2(px, y1), Rgb(0xFFFFFF, 0xCC / 255.0f), 1.0f);
  }
}

}  // namespace padloom
