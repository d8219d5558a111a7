#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/catalogue_records.h"
#include "client/error.h"
#include "client/target.h"

namespace kelvara {

// A catalogue search; a default query asks for the first 30 sounds of everything.
struct AssetQuery {
  std::string q;
  std::string kind;
  std::string pack;
  std::string sampleType;
  std::vector<std::string> instruments;
  std::vector<std::string> genres;
  std::vector<std::string> moods;
  std::vector<std::string> tags;
  std::vector<std::string> attributes;
  bool includeFacets = false;
  bool webAudio = false;
  std::string sort;
  std::optional<double> bpmMin;
  std::optional<double> bpmMax;
  std::string key;
  int32_t limit = 30;  // sent clamped to 1..100
  std::string cursor;
  std::vector<std::pair<std::string, std::string>> extra;  // sent after all the others, in order
};

struct AcquireResult {
  Acquisition acquisition;
  bool created = false;  // the service made it now (201), rather than finding it
};

// {"pack_id": id} or {"asset_id": id}.
nlohmann::json TargetBody(const Target& target);
// The terms page that a refused acquisition names, or empty.
std::string TermsUrlOf(const Error& error);
// The items joined with "," as they are; the query encoding then encodes the whole value once. The
// service splits the value at every ",", so an item holding one arrives as two.
std::string JoinList(const std::vector<std::string>& items);
// The "%g" form of a number, the same under every locale.
std::string FormatDouble(double value);

}  // namespace kelvara
