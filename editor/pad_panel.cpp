// The panel that edits the selected pad: its header card, the waveform, load and clear, note and learn,
// play mode, choke group, the four pad knobs, tempo sync and the envelope.

#include "editor/pad_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>

#include "core/session_view.h"
#include "editor/editor_ui.h"
#include "editor/frame_layout.h"
#include "editor/shell.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// Each label's index is the PadMode value: DrawPanel casts the mode to an int to pick a segment
// and casts the clicked index back. PadHeaderText indexes this table the same way, so the order
// must follow PadMode.
constexpr const char* kModeLabels[] = {"One shot", "Mono", "Gate", "Loop"};
// Each index is cast to and from SyncMode in DrawPanel, so the order must follow that enum.
constexpr const char* kSyncLabels[] = {"Off", "Pitch", "Slice", "Stretch"};
// The clicked index is stored directly as pad.choke, so index 0 ("Off") stores 0 and groups 1 to 8
// store their own number.
constexpr const char* kChokeLabels[] = {"Off", "1", "2", "3", "4", "5", "6", "7", "8"};
// The separator placed between the parts of the header, source and detail lines, with two spaces
// on each side.
constexpr const char* kDot = "  \xC2\xB7  ";

// Empty parts are skipped, and the separator goes only between two non-empty parts. For example,
// joining "", "Loop", "" and "120" gives "Loop" + kDot + "120", with no leading or doubled
// separator.
void Join(std::string& line, const std::string& part) {
  if (part.empty()) return;
  if (!line.empty()) line += kDot;
  line += part;
}

// Only these two sample types get a word. Any other type returns empty, which Join then drops from
// the detail line.
std::string KindText(const std::string& sample_type) {
  if (sample_type == "loop") return "Loop";
  if (sample_type == "one_shot") return "One-shot";
  return {};
}

// Falls back to ImGui's current font when a font member is null, so the FontSize reads that follow
// always have a font.
const ImFont* Or(const ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }

}  // namespace

// The setters store the value as given. The knob's from_knob function has already rounded it to
// the pad's step.
void SetPadGain(Pad& pad, float db) { pad.gain_db = db; }
void SetPadPan(Pad& pad, float pan) { pad.pan = pan; }
void SetPadTune(Pad& pad, float semitones) { pad.tune = semitones; }
void SetPadVelocity(Pad& pad, float amount) { pad.velocity = amount; }
void SetPadAttack(Pad& pad, float seconds) { pad.attack = seconds; }
void SetPadDecay(Pad& pad, float seconds) { pad.decay = seconds; }
void SetPadSustain(Pad& pad, float level) { pad.sustain = std::round(level * 100.0f) / 100.0f; }
void SetPadRelease(Pad& pad, float seconds) { pad.release = seconds; }

// Maps -60..+12 dB linearly onto 0..1: -60 gives 0, the 0 dB default gives 60/72 ≈ 0.833, and +12
// gives 1.
float GainToKnob(float db) { return (db + 60.0f) / 72.0f; }
// The inverse of GainToKnob, rounded to tenths of a dB. For example, knob 0.51 gives 36.72 - 60 =
// -23.28, stored as -23.3.
float KnobToGain(float knob) { return std::round((knob * 72.0f - 60.0f) * 10.0f) / 10.0f; }
// Pan -1..+1 maps to 0..1, so centre sits at 0.5.
float PanToKnob(float pan) { return (pan + 1.0f) / 2.0f; }
// The inverse of PanToKnob, rounded to hundredths. For example, knob 0.25 gives -0.5.
float KnobToPan(float knob) { return std::round((2.0f * knob - 1.0f) * 100.0f) / 100.0f; }
// -48..+48 semitones over 96 steps of knob travel, so 0 semitones sits at 0.5.
float TuneToKnob(float semitones) { return (semitones + 48.0f) / 96.0f; }
// Rounded to tenths of a semitone. For example, knob 0.75 gives 72 - 48 = +24.0.
float KnobToTune(float knob) { return std::round((knob * 96.0f - 48.0f) * 10.0f) / 10.0f; }
// The identity map, for velocity and sustain, which are already stored as 0..1.
float SameKnob(float value) { return value; }
// Envelope times use the shared seconds-to-knob curve, which works on doubles, so the value is
// widened going in and narrowed coming out.
float EnvSecondsToKnob(float seconds) { return static_cast<float>(SecondsToEnvKnob(static_cast<double>(seconds))); }
float EnvKnobToPadSeconds(float knob) { return static_cast<float>(EnvKnobToSeconds(static_cast<double>(knob))); }

// At or below -59.9 dB, which covers the knob's rounded floor of -60.0, the text is "-inf".
// Otherwise the sign always shows, so -6 gives "-6.0 dB".
std::string GainText(float db) { return db <= -59.9f ? "-inf" : FormatNumber("%+.1f dB", static_cast<double>(db)); }

std::string PanText(float pan) {
  // Anything within ±0.005 of centre reads "C". Beyond that, the side letter and percent show, so
  // -0.25 gives "L25" and 0.8 gives "R80".
  if (std::fabs(pan) < 0.005f) return "C";
  return FormatNumber(pan < 0.0f ? "L%.0f" : "R%.0f", static_cast<double>(std::fabs(pan) * 100.0f));
}

std::string TuneText(float semitones) { return FormatNumber("%+.1f st", static_cast<double>(semitones)); }
// A 0..1 amount shown as a whole percent, so 0.5 gives "50%".
std::string PercentText(float amount) { return FormatNumber("%.0f%%", static_cast<double>(amount * 100.0f)); }

// Captures the setter and the value by copy, so the edit applies exactly the value converted in
// this frame, even though it runs later inside EditPadIfChanged.
std::function<void(Pad&)> EditKnob(void (*setter)(Pad&, float), float value) {
  return [setter, value](Pad& pad) { setter(pad, value); };
}

std::string PadHeaderText(int pad_index, const Pad& pad) {
  // A mode outside the label table adds an empty final part rather than reading past the array.
  const auto mode = static_cast<size_t>(pad.mode);
  std::string text = "PAD " + PadName(pad_index) + kDot + NoteName(pad.note) + kDot +
                     (mode < std::size(kModeLabels) ? kModeLabels[mode] : "");
  // Uppercases only ASCII a to z. The separator's non-ASCII bytes fall outside that range and pass
  // through unchanged.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return text;
}

// Picks one of four cases: an empty pad gives an empty line, an unknown tempo gives a sentence
// about playing at its own speed, sync Off shows the tempo alone, and the synced modes compare the
// sound's tempo with the session tempo.
std::string TempoLine(const Pad& pad, const SoundInfo* info, double tempo, int32_t slices) {
  if (pad.asset_id.empty()) return {};
  // Written as !(bpm > 0) so that zero, negative and NaN tempos all take this branch.
  if (info == nullptr || !(info->bpm > 0.0)) return "The sound's tempo is not known: it plays at its own speed.";
  if (pad.sync == SyncMode::Off) return FormatNumber("%.1f BPM, plays at its own speed.", info->bpm);
  std::string line = FormatNumber("%.1f", info->bpm) + FormatNumber(" BPM -> %.1f BPM", tempo);
  if (pad.sync == SyncMode::Pitch) {
    // Pitch sync changes speed by the ratio of the two tempos. For example, a 100 BPM sound at 120
    // BPM plays at 1.20x speed.
    line += FormatNumber(", %.2fx speed", tempo / info->bpm);
  } else {
    // Slice and Stretch report length instead, the inverse ratio: 100 → 120 BPM gives 0.83x
    // length.
    line += FormatNumber(", %.2fx length", info->bpm / tempo);
    if (pad.sync == SyncMode::Slice && slices > 0) line += ", " + std::to_string(slices) + " slices";
  }
  return line;
}

// Builds the parts from the sound's metadata first, then the decoded buffer's facts. A null
// pointer for either simply leaves its parts out.
std::string SoundDetailLine(const SoundInfo* info, const AudioBuffer* buffer) {
  std::string line;
  if (info != nullptr) {
    Join(line, KindText(info->sample_type));
    if (info->bpm > 0.0) Join(line, BpmText(info->bpm));
    Join(line, info->key);
  }
  if (buffer != nullptr) {
    const double rate = buffer->sample_rate;
    // Length in whole milliseconds, truncated: 44100 frames at 44100 Hz gives 1000 ms. A
    // non-positive rate reports 0 rather than dividing by it.
    const int64_t ms = rate > 0.0 ? static_cast<int64_t>(static_cast<double>(buffer->Frames()) / rate * 1000.0) : 0;
    Join(line, DurationText(ms));
    // Counts as stereo when there is more than one channel or when the identical_channels flag is
    // set.
    const bool stereo = buffer->channels.size() > 1 || buffer->identical_channels;
    Join(line, FormatNumber("%.0f Hz", rate) + (stereo ? ", stereo" : ", mono"));
  }
  return line;
}

std::string UnavailableText(const std::string& reason) {
  // Only "sign_in" and "missing" get their own sentence. Any other reason gets the generic one.
  if (reason == "sign_in") return "Sign in to play this sound.";
  if (reason == "missing") return "The file is not there any more.";
  return "This sound is not available any more.";
}

// Traces attack as a straight rise to 1, then decay as 24 exponential steps toward sustain. A
// fixed 0.25 s hold at sustain follows, then release as a straight fall to 0 at span.
EnvelopeOutline EnvelopePoints(float attack, float decay, float sustain, float release) {
  EnvelopeOutline outline;
  // span is the outline's total time and DrawEnvelope divides by it. The max keeps it at least 0.2
  // s. For attack 0, decay 0.3 and release 0.05, span = 0.6 s.
  outline.span = std::max(attack + decay + 0.25f + release, 0.2f);
  outline.points.emplace_back(0.0f, 0.0f);
  outline.points.emplace_back(attack, 1.0f);
  // tau is a quarter of the decay, so the curve reaches within e^-4 ≈ 1.8% of the drop at the
  // decay's end. The floor avoids dividing by zero when decay is 0, and then every decay point
  // stays at level 1.
  const float tau = std::max(0.25f * decay, 0.0001f);
  for (int i = 1; i <= 24; ++i) {
    const float t = static_cast<float>(i) * decay / 24.0f;
    outline.points.emplace_back(attack + t, sustain + (1.0f - sustain) * std::exp(-t / tau));
  }
  outline.points.emplace_back(attack + decay + 0.25f, sustain);
  outline.points.emplace_back(outline.span, 0.0f);
  return outline;
}

// Copies the stored pad, applies the edit and sends the whole pad, even if nothing changed. An
// index outside the kit is ignored.
void EditorUi::EditPad(int k, const std::function<void(Pad&)>& edit) {
  if (k < 0 || k >= kPadCount) return;
  Pad changed = port.State().kit.pads[static_cast<size_t>(k)];
  edit(changed);
  port.Send(editor_command::EditPad{k, std::move(changed)});
}

void EditorUi::EditPadIfChanged(int k, const std::function<void(Pad&)>& edit) {
  const EditorState& state = port.State();
  if (k < 0 || k >= kPadCount) return;
  Pad changed = state.kit.pads[static_cast<size_t>(k)];
  edit(changed);
  // Sends only when the edited copy differs from the stored pad. Because KnobToTune rounds to
  // tenths, a drag from knob 0.5 to 0.5005 gives 0.048 → 0.0 and sends nothing.
  if (changed != state.kit.pads[static_cast<size_t>(k)]) port.Send(editor_command::EditPad{k, std::move(changed)});
}

void EditorUi::PadKnob(const char* id, const char* label, float x, float y, float w, float h, float value,
                       float default_value, float (*to_knob)(float), float (*from_knob)(float),
                       void (*setter)(Pad&, float), const std::string& text) {
  // The default also goes through to_knob, so the reset position handed to Knob is in the same
  // 0..1 space as the value.
  float knob = to_knob(value);
  if (Knob(id, &knob, to_knob(default_value), x, y, w, h, label, text, nullptr, nullptr, true)) {
    // The knob position is converted back through from_knob, which rounds it to the pad's step.
    // The edit then targets whichever pad is selected now.
    EditPadIfChanged(port.State().SelectedPad(), EditKnob(setter, from_knob(knob)));
  }
}

// Draws every control for the selected pad each frame, reading values from port.State(). Each
// interaction becomes a command sent through the port rather than a direct write.
void EditorUi::DrawPanel(float x, float y, float width, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const int k = state.SelectedPad();
  const Pad& p = state.kit.pads[static_cast<size_t>(k)];
  const bool has_sound = !p.asset_id.empty();
  const ImFont* caps = Or(font_caps);
  const ImFont* small = Or(font_small);
  const ImFont* body = Or(font_body);
  const PanelLayout layout = LayoutPanel(x, y, width, height, s, caps->FontSize, small->FontSize);
  const float g = layout.g;
  const float W = layout.w;
  // Each knob row is split into four equal columns.
  const float L = W / 4.0f;

  Panel(x, y, width, height);
  DrawPadInfo(layout.info.x, layout.info.y, layout.info.w, layout.info.h);
  DrawWaveform(layout.waveform.x, layout.waveform.y, layout.waveform.w, layout.waveform.h);

  const float b = layout.buttons_y;
  if (Button("load", "Load file...", g, b, 92.0f * s, 26.0f * s, false, true)) {
    // Only records the request and the target pad: the dialog is not opened here, and it targets
    // the pad that was selected at the click.
    pending_dialog = 1;
    dialog_pad = k;
  }
  ItemTooltip("Put audio files from this computer on this pad (and the ones after it). You can also drop files on "
              "the pads.");
  // The Clear button gets has_sound as its last argument, where every other button gets true.
  if (Button("clear", "Clear", g + 98.0f * s, b, 60.0f * s, 26.0f * s, false, has_sound)) {
    port.Send(editor_command::ClearPad{k});
  }
  // Short-circuit evaluation means the Sound page button is not drawn at all for an empty pad or a
  // local file.
  if (has_sound && !IsLocalFileId(p.asset_id) &&
      Button("page", "Sound page", g + 164.0f * s, b, 90.0f * s, 26.0f * s, false, true)) {
    OpenLink(port.SoundPageUrl(p.asset_id));
  }

  // Note, learn and play mode.
  Label(g, layout.note_label_y, "NOTE");
  Label(g + 150.0f * s, layout.note_label_y, "MODE");
  const float r = layout.note_y;
  if (Button("note-", "-", g, r, 24.0f * s, 28.0f * s, false, true)) {
    // Note edits are clamped to the MIDI range 0..127 on both sides.
    EditPad(k, [](Pad& pad) { pad.note = std::max(pad.note - 1, 0); });
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  GradientRect(draw, ImVec2(g + 26.0f * s, r), ImVec2(g + 76.0f * s, r + 28.0f * s), 0x0D1A23, 0x08121A, 4.0f * s,
               1.0f);
  // While learn is armed, the box shows "..." instead of the note.
  const std::string note_text = learn_armed ? "..." : NoteName(p.note);
  draw->AddText(body, body->FontSize,
                ImVec2(std::round(g + 51.0f * s - TextWidth(body, note_text) / 2.0f),
                       std::round(r + (28.0f * s - body->FontSize) / 2.0f)),
                Rgb(kAccentLight), note_text.c_str());
  if (Button("note+", "+", g + 78.0f * s, r, 24.0f * s, 28.0f * s, false, true)) {
    EditPad(k, [](Pad& pad) { pad.note = std::min(pad.note + 1, 127); });
  }
  if (Button("learn", "Learn", g + 106.0f * s, r, 38.0f * s, 28.0f * s, learn_armed, true)) {
    learn_armed = !learn_armed;
    // Takes meters.last_note as the baseline, so only a later change in that value counts as the
    // learned note.
    learn_count = meters.last_note;
  }
  ItemTooltip("Play a note on your MIDI keyboard to set this pad's note.");
  if (learn_armed) {
    const int32_t last = meters.last_note;
    if (last != learn_count) {
      // The note goes to whichever pad is selected when it arrives.
      const int note = last & 0xFF;
      EditPad(state.SelectedPad(), [note](Pad& pad) { pad.note = note; });
      learn_armed = false;
    }
  }
  const int mode = Segmented("mode", kModeLabels, 4, static_cast<int>(p.mode), g + 150.0f * s, r, W - 150.0f * s,
                             28.0f * s);
  // Segmented returns a negative value when nothing was clicked, so an edit is sent only on a
  // click.
  if (mode >= 0) EditPad(k, [mode](Pad& pad) { pad.mode = static_cast<PadMode>(mode); });

  // Choke group.
  Label(g, layout.choke_label_y, "CHOKE GROUP");
  const float choke_row = layout.choke_y;
  // A negative choke is shown with no segment selected, and values above 8 are shown as group 8.
  const int choke = Segmented("choke", kChokeLabels, 9, p.choke < 0 ? -1 : std::min(p.choke, 8), g, choke_row, W,
                              24.0f * s);
  ItemTooltip("Pads in one group cut each other off, like open and closed hi-hats.");
  if (choke >= 0) EditPad(k, [choke](Pad& pad) { pad.choke = choke; });

  // Level, pan, tune and velocity.
  const float j = layout.knobs_y;
  // The four reset values are 0 dB, centre, 0 semitones and full velocity.
  PadKnob("##gain", "LEVEL", g, j, L, 36.0f * s, p.gain_db, 0.0f, GainToKnob, KnobToGain, SetPadGain,
          GainText(p.gain_db));
  PadKnob("##pan", "PAN", g + L, j, L, 36.0f * s, p.pan, 0.0f, PanToKnob, KnobToPan, SetPadPan, PanText(p.pan));
  PadKnob("##tune", "TUNE", g + 2.0f * L, j, L, 36.0f * s, p.tune, 0.0f, TuneToKnob, KnobToTune, SetPadTune,
          TuneText(p.tune));
  PadKnob("##vel", "VELOCITY", g + 3.0f * L, j, L, 36.0f * s, p.velocity, 1.0f, SameKnob, SameKnob, SetPadVelocity,
          PercentText(p.velocity));

  // Tempo sync and what it does to this sound.
  Label(g, layout.sync_label_y, "TEMPO SYNC");
  const float sync_row = layout.sync_y;
  const int sync = Segmented("sync", kSyncLabels, 4, static_cast<int>(p.sync), g, sync_row, W, 26.0f * s);
  if (sync >= 0) EditPad(k, [sync](Pad& pad) { pad.sync = static_cast<SyncMode>(sync); });
  const float tempo_line = layout.tempo_line_y;
  if (has_sound) {
    EllipsisText(small, g, tempo_line, W, kDimGrey,
                 TempoLine(p, state.FindSoundInfo(p.asset_id), state.tempo,
                           port.SliceCount(p.asset_id)));
  }

  // Envelope.
  Label(g, layout.envelope_label_y, "ENVELOPE");
  DrawEnvelope(layout.graph.x, layout.graph.y, layout.graph.w, layout.graph.h);
  const float kn = layout.envelope_knobs_y;
  // The envelope reset values are 0 s attack, 0.3 s decay, full sustain and 0.05 s release.
  PadKnob("##att", "ATTACK", g, kn, L, 32.0f * s, p.attack, 0.0f, EnvSecondsToKnob, EnvKnobToPadSeconds, SetPadAttack,
          SecondsText(static_cast<double>(p.attack)));
  PadKnob("##dec", "DECAY", g + L, kn, L, 32.0f * s, p.decay, 0.3f, EnvSecondsToKnob, EnvKnobToPadSeconds,
          SetPadDecay, SecondsText(static_cast<double>(p.decay)));
  PadKnob("##sus", "SUSTAIN", g + 2.0f * L, kn, L, 32.0f * s, p.sustain, 1.0f, SameKnob, SameKnob, SetPadSustain,
          PercentText(p.sustain));
  PadKnob("##rel", "RELEASE", g + 3.0f * L, kn, L, 32.0f * s, p.release, 0.05f, EnvSecondsToKnob,
          EnvKnobToPadSeconds, SetPadRelease, SecondsText(static_cast<double>(p.release)));
}

// Draws the card for the selected pad. An empty pad gets a hint and returns early. Otherwise the
// card shows the name, the source, then one detail line whose text and colour are decided by
// precedence below.
void EditorUi::DrawPadInfo(float x, float y, float w, float h) {
  const EditorState& state = port.State();
  const float s = scale;
  const int k = state.SelectedPad();
  const Pad& p = state.kit.pads[static_cast<size_t>(k)];
  ImDrawList* draw = ImGui::GetWindowDrawList();
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + w, y + h), 0x0D1A23, 0x08121A, 6.0f * s, 1.0f,
                       Rgb(0, 0xE6 / 255.0f));
  draw->AddRectFilledMultiColor(ImVec2(x + 1.0f, y + 1.0f), ImVec2(x + w - 1.0f, y + 0.45f * h),
                                Rgb(0xFFFFFF, 0x0A / 255.0f), Rgb(0xFFFFFF, 0x0A / 255.0f), Rgb(0xFFFFFF, 0.0f),
                                Rgb(0xFFFFFF, 0.0f));
  const ImFont* caps = Or(font_caps);
  const std::string header = PadHeaderText(k, p);
  draw->AddText(caps, caps->FontSize, ImVec2(x + 10.0f * s, y + 8.0f * s), Rgb(kAccentLight, kCaptionTextAlpha),
                header.c_str());
  const ImFont* large = Or(font_large);
  const ImFont* small = Or(font_small);

  if (p.asset_id.empty()) {
    draw->AddText(large, large->FontSize, ImVec2(x + 10.0f * s, y + 28.0f * s), Rgb(kAccentLight, kFaintTextAlpha),
                  "Empty pad");
    EllipsisText(small, x + 10.0f * s, y + 52.0f * s, w - 20.0f * s, kHintBlue,
                 "Drag a sound from the browser, drop files here, or double-click a sound in the list.");
    return;
  }
  EllipsisText(large, x + 10.0f * s, y + 26.0f * s, w - 20.0f * s, kAccentLight, SoundName(p.asset_id));

  const SoundInfo* info = state.FindSoundInfo(p.asset_id);
  std::string source;
  if (IsLocalFileId(p.asset_id)) {
    // For a local file, the source shown is the id after its first five characters.
    source = p.asset_id.substr(5);
  } else if (info != nullptr) {
    Join(source, info->pack);
    Join(source, info->publisher);
  }
  EllipsisText(small, x + 10.0f * s, y + 48.0f * s, w - 20.0f * s, kInfoBlue, source);

  const AudioBufferPtr buffer = port.SoundBuffer(p.asset_id);
  std::string detail = SoundDetailLine(info, buffer.get());
  uint32_t colour = kInfoBlue;
  // frame_view may be null. Any load state other than Ready then replaces the decoded details with
  // its message, in warning colour only on failure.
  if (frame_view != nullptr) {
    if (const auto found = frame_view->sounds.find(p.asset_id);
        found != frame_view->sounds.end() && found->second.state != SoundState::Ready) {
      detail = found->second.message;
      colour = found->second.state == SoundState::Failed ? kWarning : kInfoBlue;
    }
  }
  // Applied last, so unavailability overrides both the details and any load message.
  if (info != nullptr && !info->unavailable.empty()) {
    detail = UnavailableText(info->unavailable);
    colour = kWarning;
  }
  EllipsisText(small, x + 10.0f * s, y + 68.0f * s, w - 20.0f * s, colour, detail);
}

// Maps each (seconds, level) point to pixels. Time is scaled by span across the inset with 8-pixel
// margins. Level is clamped to 0..1 and measured up from the bottom edge.
void EditorUi::DrawEnvelope(float x, float y, float w, float h) {
  const EditorState& state = port.State();
  const float s = scale;
  const int k = state.SelectedPad();
  const Pad& p = state.kit.pads[static_cast<size_t>(k)];
  Inset(x, y, w, h, 6.0f);
  const EnvelopeOutline outline = EnvelopePoints(p.attack, p.decay, p.sustain, p.release);
  const float x0 = x + 8.0f * s;
  const float x1 = x + w - 8.0f * s;
  const float bottom = y + h - 6.0f * s;
  const float height = bottom - (y + 6.0f * s);
  std::vector<ImVec2> points;
  points.reserve(outline.points.size());
  for (const auto& [time, level] : outline.points) {
    points.emplace_back(x0 + time / outline.span * (x1 - x0), bottom - std::clamp(level, 0.0f, 1.0f) * height);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The fill's top edge lies under the curve and its sides meet the next strip: smoothing its edges would
  // only add faint seams and five times its triangles.
  const ImDrawListFlags flags = draw->Flags;
  draw->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  for (size_t i = 1; i < points.size(); ++i) {
    // Each segment is filled as a quad from the curve down to the bottom edge, and neighbouring
    // quads share their vertical sides.
    draw->AddQuadFilled(points[i - 1], points[i], ImVec2(points[i].x, bottom), ImVec2(points[i - 1].x, bottom),
                        Rgb(kAccent, 0x1A / 255.0f));
  }
  draw->Flags = flags;
  draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kAccent), 0, 1.8f * s);
  // For One shot and Mono modes, a caption notes that the release comes after the sound ends.
  if (p.mode == PadMode::OneShot || p.mode == PadMode::Mono) {
    const ImFont* caps = Or(font_caps);
    // Clear of the attack's rise at the left and of the floor line, which the text would otherwise cross.
    draw->AddText(caps, caps->FontSize, ImVec2(x0 + 8.0f * s, bottom - 4.0f * s - caps->FontSize), Rgb(kDimGrey),
                  "plays to the end: release after the sound");
  }
}

}  // namespace padloom
