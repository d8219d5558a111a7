#pragma once
// What the cloud session shows of itself: the account, the search, the sounds' load states, the kit
// lists and the kit status. A value the editor copies whole and draws from.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/catalogue_records.h"

namespace padloom {

enum class AccountState : int { Unknown = 0, SignedOut = 1, SigningIn = 2, SignedIn = 3 };
enum class SoundState : int { Loading = 0, Ready = 1, Failed = 2 };

// The message of a sound held back until the service's terms are accepted.
inline constexpr std::string_view kTermsMessage = "Accept Kelvara's terms to download";

struct SoundStatus {
  SoundState state = SoundState::Loading;
  std::string message;
  bool retry_after_sign_in = false;
  // A failure that may pass (no connection, a time-out, 429, 5xx, a busy library): the core's pump asks
  // for the sound again once this time has passed, or sooner when the service answers again. The
  // default time: never.
  std::chrono::steady_clock::time_point retry_at{};

  bool operator==(const SoundStatus&) const = default;
};

struct SearchFilters {
  std::string query;
  std::string sample_type;
  std::string instrument;
  std::string character;
  std::string genre;

  bool operator==(const SearchFilters&) const = default;
};

struct FacetValue {
  std::string value;  // sent back as a filter
  std::string label;  // shown
  int depth = 0;      // nesting in the taxonomy
};

struct KitEntry {
  std::string id;    // service kit id, empty for a file
  std::string path;  // kit file, empty for a service kit
  std::string title;
  std::string subtitle;
};

struct SessionView {
  AccountState account_state = AccountState::Unknown;
  std::string account_name;
  std::string user_code;
  std::string verification_url;
  std::string account_error;
  SearchFilters filters;
  std::vector<FacetValue> instruments;
  std::vector<FacetValue> characters;
  std::vector<FacetValue> genres;
  bool searching = false;
  bool searched = false;
  std::vector<kelvara::Asset> results;
  bool more_available = false;
  std::string next_cursor;
  int64_t total = -1;
  std::string search_error;
  std::map<std::string, SoundStatus> sounds;
  bool terms_pending = false;
  std::string terms_url;
  bool kits_loading = false;
  std::vector<KitEntry> my_kits;
  std::vector<KitEntry> public_kits;
  std::vector<KitEntry> local_kits;
  std::string kits_error;
  bool kit_busy = false;
  std::string kit_status;
  // Counts the kit statuses given, so that a new one reads as new even with the text of the last.
  uint64_t kit_status_serial = 0;
  // Where a signed-out save's note to sign in stands in kit_status (npos: it has none), so that a
  // sign-in takes that note out and nothing else, whatever path the status names.
  std::string::size_type kit_status_sign_in_note = std::string::npos;
  std::string preview_id;

  // The sound waits for the user's answer to the terms prompt.
  bool HeldForTerms(const std::string& id) const {
    const auto found = sounds.find(id);
    return terms_pending && found != sounds.end() && found->second.state == SoundState::Failed &&
           found->second.message == kTermsMessage;
  }
};

}  // namespace padloom
