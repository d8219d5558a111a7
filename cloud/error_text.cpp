/*
 * Turns a service-client error into the sentence the editor shows: the network, sign-in and cancel
 * kinds by kind, then three known codes and a 404, then the library's message or its ToString.
 * WaitingForServiceText ends that sentence through EndSentence and adds the retry note.
 */
#include "cloud/error_text.h"

namespace padloom {

std::string ErrorText(const kelvara::Error& error) {
  using kelvara::ErrorKind;
  switch (error.kind) {
    case ErrorKind::Network: return "Cannot reach Kelvara (" + error.message + ")";
    case ErrorKind::NotSignedIn: return "Sign in to Kelvara first";
    case ErrorKind::Cancelled: return "Cancelled";
    default: break;
  }
  // Reached only for kinds not matched above, so a Network error whose code is "revoked" still
  // reads as unreachable.
  if (error.code == "not_available") return "This sound is not available for download";
  if (error.code == "revoked") return "Access to this sound was revoked";
  if (error.code == "library_locked") return "The library folder is busy (another download is running)";
  if (error.httpStatus == 404) return "Not found, or it is private";
  if (!error.message.empty()) return error.message;
  return error.ToString();
}

std::string EndSentence(std::string text) {
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

std::string WaitingForServiceText(const kelvara::Error& error) {
  return EndSentence(ErrorText(error)) + " Trying again when Kelvara answers.";
}

}  // namespace padloom
