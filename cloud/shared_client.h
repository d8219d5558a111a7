#pragma once

#include <functional>
#include <memory>

#include "client/client.h"
#include "client/http_transport.h"

namespace padloom {

// The service the plug-in talks to unless KELVARA_API names another API base.
inline constexpr char kDefaultApiBase[] = "https://api.kelvara.com";
// The plug-in's public OAuth client identifier (public by design: device sign-in has no secret).
inline constexpr char kOAuthClientId[] = "app_01jfp4d3m7qw8k2n5r6t9v0xyz";
inline constexpr char kOAuthScope[] = "profile:read catalog:read library:read library:write downloads";
inline constexpr char kUserAgentPrefix[] = "KelvaraPadloom/0.2.0";
// The keyring items are shared with the maker's other programs under this name.
inline constexpr char kTokenStoreName[] = "Kelvara Tessel";

// The configuration of the module's client: the built-in API base, or KELVARA_API when it is set and
// not empty; the sign-in kept in the desktop keyring.
kelvara::ClientConfig SharedClientConfig();

// The module-wide client: every session alive at the same time shares one; it goes with the last of them.
std::shared_ptr<kelvara::Client> SharedClient();

// The module-wide transport of direct downloads: it lives while a download holds it.
std::shared_ptr<kelvara::HttpTransport> SharedTransport();

// For tests in this process: every client configuration made from now on is passed through `adjust`
// (a memory token store, quick waits); an empty function undoes it.
void SetClientConfigAdjustment(std::function<void(kelvara::ClientConfig&)> adjust);

}  // namespace padloom
