#pragma once
// The keyring item format of the token store: every process that shares the keyring finds the tokens
// by it, so it changes only with a migration. Its header is libsecret's, for the declaration only.
#include <libsecret/secret.h>

namespace kelvara {

// Items named "org.kelvara.client.Token", keyed by "target" (the service) and "user".
const SecretSchema* TokenSchema();

}  // namespace kelvara
