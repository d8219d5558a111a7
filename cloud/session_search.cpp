// Catalogue search with the taxonomy's facets, page after page.
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_session.h"
#include "cloud/error_text.h"

namespace padloom {
namespace {

constexpr int32_t kSearchPageSize = 50;
// The most results one list holds: a service that always has more ends there.
constexpr size_t kMaxResults = 2000;
// The taxonomy's labels are shown in the editor's language, which is English.
constexpr char kTaxonomyLanguage[] = "en";

std::vector<std::string> SingleOrNone(const std::string& value) {
  if (value.empty()) return {};
  return {value};
}

kelvara::AssetQuery BuildAssetQuery(const CloudSession::SearchFilters& filters, const std::string& cursor) {
  kelvara::AssetQuery query;
  query.q = filters.query;
  query.kind = "sample";
  query.sampleType = filters.sample_type;
  query.instruments = SingleOrNone(filters.instrument);
  query.attributes = SingleOrNone(filters.character);
  query.genres = SingleOrNone(filters.genre);
  query.includeFacets = false;
  query.webAudio = true;
  // A text query comes back in the service's order of relevance.
  query.sort = filters.query.empty() ? "newest" : "";
  query.limit = kSearchPageSize;
  query.cursor = cursor;
  query.extra = {{"components", "representatives"}, {"variants", "one"}};
  return query;
}

}  // namespace

std::vector<CloudSession::FacetValue> FacetValues(const std::vector<kelvara::TaxonomyFacet>& taxonomy,
                                                  std::string_view name) {
  std::vector<CloudSession::FacetValue> values;
  for (const kelvara::TaxonomyFacet& facet : taxonomy) {
    if (facet.slug != name) continue;
    for (const kelvara::TaxonomyTerm& term : facet.terms) values.push_back({term.value, term.label, term.depth});
  }
  return values;
}

void CloudSession::Search(const SearchFilters& filters, bool more) {
  std::string cursor;
  bool needs_taxonomy = false;
  {
    std::lock_guard lock(mutex);
    if (more) cursor = view.next_cursor;
    view.filters = filters;
    view.searching = true;
    view.search_error.clear();
    needs_taxonomy = view.instruments.empty();
  }
  PostTask(
      search_worker_,
      [this, filters, more, cursor = std::move(cursor), needs_taxonomy] { RunSearch(filters, more, cursor, needs_taxonomy); },
      [this](const std::string& reason) {
        UpdateView([&](View& v) {
          v.searching = false;
          v.search_error = "Could not search: " + reason;
        });
      });
}

void CloudSession::RunSearch(const SearchFilters& filters, bool more, const std::string& cursor, bool needs_taxonomy) {
  if (needs_taxonomy) {
    // Without the menus the browser still searches; the next search asks again.
    kelvara::Result<std::vector<kelvara::TaxonomyFacet>> taxonomy = client_->GetTaxonomy(kTaxonomyLanguage);
    if (taxonomy.ok()) {
      std::vector<FacetValue> instruments = FacetValues(taxonomy.value(), "instrument");
      std::vector<FacetValue> characters = FacetValues(taxonomy.value(), "character");
      std::vector<FacetValue> genres = FacetValues(taxonomy.value(), "genre");
      UpdateView([&](View& v) {
        v.instruments = std::move(instruments);
        v.characters = std::move(characters);
        v.genres = std::move(genres);
      });
    }
  }

  kelvara::Result<kelvara::Page<kelvara::Asset>> page = client_->Search(BuildAssetQuery(filters, cursor));
  const std::string error = page.ok() ? std::string() : ErrorText(page.error());
  std::lock_guard lock(mutex);
  // A newer search owns the view and its `searching`.
  if (!(view.filters == filters)) return;
  view.searching = false;
  view.searched = true;
  if (!page.ok()) {
    view.search_error = error;
    // The cursor belongs to the list shown before: "More" must not fetch its next page under new filters.
    if (!more) {
      view.next_cursor.clear();
      view.more_available = false;
    }
    return;
  }
  kelvara::Page<kelvara::Asset>& found = page.value();
  if (!more) view.results.clear();
  for (kelvara::Asset& asset : found.items) {
    if (view.results.size() == kMaxResults) break;
    view.results.push_back(std::move(asset));
  }
  view.more_available = found.hasMore && !found.nextCursor.empty() && view.results.size() < kMaxResults;
  view.next_cursor = found.nextCursor;
  view.total = found.total.value_or(-1);
}

}  // namespace padloom
