/*
 * Builds the texts and small decisions that the header and the kits menu show, as plain functions
 * of kit metadata, flags and counts, so they can be checked without drawing. The delete functions
 * share one rule, DeletesFromAccount, so the offer, the question's wording and what the core
 * deletes agree. TapTempo keeps its taps in a vector that the caller owns and passes back on each
 * tap. The other functions hold no state.
 */
#include "editor/kit_texts.h"

#include <cmath>

#include "core/app_folder.h"
#include "editor/theme.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// What the core deletes: the kit in the account when the user may edit it, else its file in the Kits folder.
bool DeletesFromAccount(const KitMeta& meta) { return !meta.id.empty() && meta.editable; }

}  // namespace

// Text that already fits comes back whole. Otherwise the cut starts at max_bytes, which is a valid
// index here because the text is longer than that.
std::string CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Back over continuation bytes to the lead byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Example: for "aé" (a, then the two bytes C3 A9) with max_bytes 2, text[2] is A9, a
  // continuation byte, so end steps back to 1 and the result is "a". With max_bytes 0 the result
  // is empty.
  return std::string(text.substr(0, end));
}

// Tags come in a fixed order: owner, then where the kit lives, then the unsaved mark. The owner
// shows only for a kit the user may not edit. An id takes precedence over a kit file, so a kit
// with both gets no FILE tag.
std::vector<HeaderTag> HeaderTags(const KitMeta& meta, bool has_kit_file, bool unsaved) {
  std::vector<HeaderTag> tags;
  if (!meta.editable && !meta.owner.empty()) tags.push_back({"BY " + meta.owner, kLabelGrey});
  if (!meta.id.empty()) {
    tags.push_back({"KELVARA", kAccent});
  } else if (has_kit_file) {
    tags.push_back({"FILE", kLabelGrey});
  }
  if (unsaved) tags.push_back({"UNSAVED", kWarning});
  return tags;
}

// A tag that would pass limit gets -1 and does not advance x, so a later, narrower tag can take
// the room. Example: widths {40, 80, 30}, start 0, limit 100, gap 6 give 0, then 46 + 80 = 126 >
// 100 so -1, then 46 + 30 = 76 fits, so {0, -1, 46}.
std::vector<float> FitTags(const std::vector<float>& widths, float start, float limit, float gap) {
  std::vector<float> lefts;
  float x = start;
  for (const float width : widths) {
    if (x + width > limit) {
      lefts.push_back(-1.0f);
      continue;
    }
    lefts.push_back(x);
    x += width + gap;
  }
  return lefts;
}

// An account kit can be shared unless it is private and the user's own. A private kit the user
// cannot edit returns nothing and is copied. A kit without an id has no page, and its notice
// depends only on whether the user is signed in.
std::optional<std::string> ShareRefusal(const KitMeta& meta, bool signed_in) {
  if (!meta.id.empty()) {
    if (meta.visibility == "private" && meta.editable) {
      return "This kit is private: make it unlisted or public and save it to share it.";
    }
    return std::nullopt;
  }
  if (signed_in) return "Save the kit on Kelvara first, as unlisted or public.";
  return "Sign in and save the kit on Kelvara, as unlisted or public, to share it.";
}

// Any state outside 1 to 3, including 0, reads as still checking. A signed-in user with no name,
// or an anonymous one, gets a generic label instead of a name.
std::string AccountLabel(int state, const std::string& name, bool anonymous) {
  switch (state) {
    case 1: return "Sign in";
    case 2: return "Cancel sign-in";
    case 3: return name.empty() || anonymous ? "Signed in" : name;
    default: return "Checking...";
  }
}

// Each pixel moves the tempo by 0.25, or by 0.02 with Shift, and there is no clamp. Example: start
// 120, dy 10 gives 122.5, and std::round takes halves away from zero, so 123. With Shift the
// result is 120.2, kept as it is.
double DraggedTempo(double start, float dy, bool shift) {
  const double tempo = start + static_cast<double>(dy) * (shift ? 0.02 : 0.25);
  return shift ? tempo : std::round(tempo);
}

// A gap of more than two seconds since the last tap starts a new run. Only the last five taps are
// kept, so the tempo follows the latest spacing.
std::optional<double> TapTempo(std::vector<double>& taps, double t) {
  if (!taps.empty() && t - taps.back() > 2.0) taps.clear();
  taps.push_back(t);
  if (taps.size() > 5) taps.erase(taps.begin());
  if (taps.size() < 2) return std::nullopt;
  // The mean gap is first to last divided by the number of gaps. Example: taps at 0, 0.5 and 1.0
  // give 0.5 s, and 600 / 0.5 = 1200, rounded and divided by 10, is 120.0 per minute, kept to one
  // decimal.
  const double interval = (taps.back() - taps.front()) / static_cast<double>(taps.size() - 1);
  // A zero or negative spacing (equal or out-of-order times) or NaN gives no tempo. The tap is
  // still kept.
  if (!(interval > 0.0)) return std::nullopt;
  return std::round(600.0 / interval) / 10.0;
}

// A kit with an id that the user cannot edit is still offered when its file is in the Kits folder.
bool CanDeleteKit(const KitMeta& meta, const std::string& kit_file) {
  return DeletesFromAccount(meta) || IsInKitsFolder(kit_file);
}

// The wording uses the same rule as the core, so a read-only account kit with a file is asked
// about as a file.
std::string DeleteQuestion(const KitMeta& meta) {
  const std::string title = meta.title.empty() ? "Untitled kit" : meta.title;
  return "Delete \"" + title + "\"" + (DeletesFromAccount(meta) ? " from Kelvara" : " (the file on this computer)") +
         "?";
}

std::string DeleteClearsPads(bool unsaved) {
  return unsaved ? "The pads in front of you are cleared for a new kit, and their unsaved changes are lost."
                 : "The pads in front of you are cleared for a new kit.";
}

// Only exactly 1 takes the singular. Any other count, 0 included, reads as plural.
std::string UploadQuestion(int pads) {
  return std::to_string(pads) + (pads == 1 ? " pad plays" : " pads play") +
         " files from this computer. To have them in the kit on Kelvara, they are uploaded to your account. They "
         "stay unlisted: they play only in kits that use them.";
}

std::string UnsavedQuestionHeading(const KitMeta& meta) {
  return "Save the changes to \"" + (meta.title.empty() ? std::string("Untitled kit") : meta.title) + "\"?";
}

// An empty opening means a new kit. Any other value is quoted as the kit's name.
std::string UnsavedQuestionText(const std::string& opening) {
  const std::string what = opening.empty() ? "A new kit" : "Opening \"" + opening + "\"";
  return what + " replaces the pads in front of you, and the changes not saved are lost.";
}

// The first sentence is either the hint for nothing placed or the count with its starting pad.
// Each later sentence goes through add.
std::string PlacedFilesText(const PlacedFiles& files) {
  std::string text = files.placed == 0
                         ? "Nothing to place: drop WAV, AIFF, FLAC, MP3 or Ogg files, or a kit (.json)."
                         : std::to_string(files.placed) + (files.placed == 1 ? " sound placed on " : " sounds placed from ") +
                               PadName(files.first_pad);
  // After text ending in a period, add appends only a space. Otherwise it appends a period and a
  // space, which closes the placed-count sentence, since that sentence has none. text is never
  // empty here, so back() is valid.
  const auto add = [&](const std::string& sentence) { text += (text.back() == '.' ? " " : ". ") + sentence; };
  const auto count = [](size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
  if (!files.unreadable.empty()) {
    std::string names;
    for (const std::string& name : files.unreadable) names += (names.empty() ? "" : ", ") + name;
    add(count(files.unreadable.size()) + " cannot be read: " + names + ".");
  }
  // With nothing placed, the first sentence already says which files can be placed.
  if (files.unsupported > 0 && files.placed > 0) {
    add(count(static_cast<size_t>(files.unsupported)) + " skipped: not WAV, AIFF, FLAC, MP3 or Ogg.");
  }
  if (files.no_room > 0) {
    // The bank end is the last pad of first_pad's bank of 16. Example: first_pad 20 gives 20 / 16
    // * 16 + 15 = 31.
    add(count(static_cast<size_t>(files.no_room)) + " not placed: the bank ends at " +
        PadName(files.first_pad / 16 * 16 + 15) + ".");
  }
  return text;
}

}  // namespace padloom
