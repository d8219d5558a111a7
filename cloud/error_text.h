#pragma once

#include <string>

#include "client/error.h"

namespace padloom {

// The English sentence the editor shows for a failure of the service client: the common cases in the
// user's words, else the library's own message. The message is taken as plain text, never as a format.
std::string ErrorText(const kelvara::Error& error);

// What the search or the account line says while it waits for a service it could not reach.
std::string WaitingForServiceText(const kelvara::Error& error);

// `text` as the end of a sentence: with one full stop, not a second one when it has its own.
std::string EndSentence(std::string text);

}  // namespace padloom
