#pragma once
// The header's and the kits menu's decisions and texts, apart from drawing so they can be checked alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kit.h"

namespace padloom {

// text cut to at most max_bytes, never inside a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t max_bytes);

// The tags after the title: where the kit lives and whether it has unsaved edits.
struct HeaderTag {
  std::string text;
  uint32_t rgb = 0;
};
std::vector<HeaderTag> HeaderTags(const KitMeta& meta, bool has_kit_file, bool unsaved);
// Left edge of each tag of the given widths placed from start with gap between them, or a negative
// value for a tag that would pass limit (the next may still fit).
std::vector<float> FitTags(const std::vector<float>& widths, float start, float limit, float gap);

// Share: the notice for a kit that cannot be shared, or nothing when its page address is to be copied.
std::optional<std::string> ShareRefusal(const KitMeta& meta, bool signed_in);

// The account button's label by state (0 unknown, 1 signed out, 2 signing in, 3 signed in).
std::string AccountLabel(int state, const std::string& name, bool anonymous);

// Tempo from a drag of dy unscaled pixels upwards from start (Shift: finer, and not rounded).
double DraggedTempo(double start, float dy, bool shift);
// Adds a tap at time t (seconds) to taps; the tempo the taps now give, if any.
std::optional<double> TapTempo(std::vector<double>& taps, double t);

// Whether "Delete this kit..." is offered: an account kit the user may edit, or a kit file inside the
// Kits folder.
bool CanDeleteKit(const KitMeta& meta, const std::string& kit_file);
// The delete question's line.
std::string DeleteQuestion(const KitMeta& meta);
// The delete question's note that the pads shown now make way for a new kit.
std::string DeleteClearsPads(bool unsaved);
// The upload question's paragraph for n pads with files from this computer.
std::string UploadQuestion(int pads);

// The question asked before something replaces pads with unsaved edits: its heading naming the kit, and
// what replaces them (`opening` empty for a new kit, else the name of the kit to open).
std::string UnsavedQuestionHeading(const KitMeta& meta);
std::string UnsavedQuestionText(const std::string& opening);

// What became of the files dropped or chosen for pads, each file counted once: placed from first_pad,
// unreadable (named), not sound files, or left over at the end of the bank.
struct PlacedFiles {
  int placed = 0;
  int first_pad = 0;
  std::vector<std::string> unreadable;  // file names
  int unsupported = 0;
  int no_room = 0;
};
std::string PlacedFilesText(const PlacedFiles& files);

}  // namespace padloom
