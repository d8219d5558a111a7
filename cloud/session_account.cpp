// The account line of the session: the account check, device sign-in and sign-out.
#include <utility>

#include "cloud/cloud_session.h"
#include "cloud/error_text.h"

namespace padloom {
namespace {

// What the account line says when a device-code wait ends without a sign-in; nothing when cancelled.
std::string SignInErrorText(const kelvara::Error& error) {
  if (error.kind == kelvara::ErrorKind::Cancelled) return {};
  if (error.code == "access_denied") return "Sign-in was refused";
  if (error.code == "expired_token") return "The code expired. Try again.";
  return ErrorText(error);
}

// The account line after the service refused the stored sign-in (revoked, expired, signed out elsewhere).
constexpr char kSignInRefused[] = "Kelvara no longer accepts this sign-in: sign in again.";

}  // namespace

void CloudSession::Notify() {
  std::lock_guard lock(notify_mutex_);
  if (notify_ && !closing_) notify_();
}

bool CloudSession::IsSignedIn() {
  std::lock_guard lock(mutex);
  return view.account_state == AccountState::SignedIn;
}

void CloudSession::CheckAccount() {
  if (!client_->IsSignedIn()) {
    UpdateView([](View& v) { v.account_state = AccountState::SignedOut; });
    return;
  }
  kelvara::Result<kelvara::Account> account = client_->GetAccount();
  if (account.ok()) {
    const kelvara::Account& found = account.value();
    {
      std::lock_guard lock(mutex);
      if (account_id_ != found.id) {
        uploaded_sounds_.clear();
        uploaded_paths_.clear();
      }
      account_id_ = found.id;
    }
    UpdateView([&](View& v) {
      v.account_state = AccountState::SignedIn;
      v.account_name = found.name.empty() ? found.handle : found.name;
      v.account_error.clear();
      DropSignInNote(v);
    });
  } else if (account.error().kind == kelvara::ErrorKind::NotSignedIn) {
    UpdateView([](View& v) {
      v.account_state = AccountState::SignedOut;
      v.account_error = kSignInRefused;
    });
  } else {
    // The stored sign-in may well be good: a failed check keeps it and says why the name is missing, and
    // asks again once a service that could not be reached answers.
    const bool waits = kelvara::NoAnswer(account.error()) && client_->Backoff().Down();
    const std::string text = waits ? WaitingForServiceText(account.error()) : ErrorText(account.error());
    const uint64_t answers = client_->AnswersSeen();
    std::lock_guard lock(mutex);
    view.account_state = AccountState::SignedIn;
    view.account_error = text;
    DropSignInNote(view);
    if (waits) {
      ServiceWaits& pending = service_waits_locked_;
      // Whatever answer comes after the earliest of them wakes them all.
      if (!pending.search) pending.answers = answers;
      pending.account = true;
      NoteServiceWaitsLocked();
    }
  }
}

void CloudSession::AccountFailed(const std::string& reason) {
  UpdateView([&](View& v) {
    if (v.account_state == AccountState::Unknown || v.account_state == AccountState::SigningIn) {
      v.account_state = AccountState::SignedOut;
    }
    v.user_code.clear();
    v.verification_url.clear();
    v.account_error = "Could not reach the account: " + reason;
  });
}

void CloudSession::HandleSignedOutError(const kelvara::Error& error) {
  if (error.kind != kelvara::ErrorKind::NotSignedIn) return;
  UpdateView([](View& v) {
    // A sign-in under way decides the state itself; its code must stay on screen.
    if (v.account_state == AccountState::SigningIn) return;
    // Only a sign-in that worked can have been refused; a call that needs one while signed out was not.
    if (v.account_state == AccountState::SignedIn) v.account_error = kSignInRefused;
    v.account_state = AccountState::SignedOut;
    v.account_name.clear();
  });
}

void CloudSession::SignIn() {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mutex);
    // An older wait ends now; its flag stays raised and its results no longer reach the view.
    cancel_sign_in_->exchange(true);
    cancel_sign_in_ = cancel;
    attempt = ++sign_in_attempt_;
    service_waits_locked_.account = false;
    view.account_state = AccountState::SigningIn;
    view.user_code.clear();
    view.verification_url.clear();
    view.account_error.clear();
  }
  PostTask(account_worker_, [this, attempt, cancel] { RunSignIn(attempt, cancel); },
           [this](const std::string& reason) { AccountFailed(reason); });
}

void CloudSession::SignOut() {
  {
    std::lock_guard lock(mutex);
    cancel_sign_in_->exchange(true);
    ++sign_in_attempt_;
    service_waits_locked_.account = false;
    account_id_.clear();
    uploaded_sounds_.clear();
    uploaded_paths_.clear();
  }
  PostTask(account_worker_, [this] {
    client_->SignOut();
    UpdateView([](View& v) {
      v.account_state = AccountState::SignedOut;
      v.account_name.clear();
      v.account_error.clear();
      v.user_code.clear();
      v.verification_url.clear();
      v.my_kits.clear();
    });
  }, [this](const std::string& reason) { AccountFailed(reason); });
}

void CloudSession::CancelSignIn() {
  std::lock_guard lock(mutex);
  cancel_sign_in_->exchange(true);
}

void CloudSession::UpdateSignInView(uint64_t attempt, const std::function<void(View&)>& change) {
  std::lock_guard lock(mutex);
  if (attempt == sign_in_attempt_) change(view);
}

void CloudSession::RunSignIn(uint64_t attempt, const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Set here too: an older attempt that ended after SignIn may have left the view signed out.
  UpdateSignInView(attempt, [](View& v) {
    v.account_state = AccountState::SigningIn;
    v.user_code.clear();
    v.verification_url.clear();
    v.account_error.clear();
  });
  kelvara::Result<kelvara::DeviceAuthorization> begun = client_->BeginSignIn();
  if (!begun.ok()) {
    const std::string text = ErrorText(begun.error());
    UpdateSignInView(attempt, [&](View& v) {
      v.account_state = AccountState::SignedOut;
      v.account_error = text;
    });
    return;
  }
  kelvara::DeviceAuthorization& authorization = begun.value();
  UpdateSignInView(attempt, [&](View& v) {
    v.user_code = authorization.userCode;
    v.verification_url = authorization.verificationUriComplete;
  });
  const kelvara::Result<void> waited = client_->WaitForDeviceAuthorization(authorization, cancel.get());
  if (!waited.ok()) {
    const std::string text = SignInErrorText(waited.error());
    UpdateSignInView(attempt, [&](View& v) {
      v.user_code.clear();
      v.verification_url.clear();
      v.account_state = AccountState::SignedOut;
      v.account_error = text;
    });
    return;
  }
  UpdateSignInView(attempt, [](View& v) {
    v.user_code.clear();
    v.verification_url.clear();
  });
  CheckAccount();
  if (!authorization.sessionSaved) {
    UpdateView([](View& v) { v.account_error = "Signed in until the host closes: the keyring did not keep the sign-in"; });
  }
  {
    // Sounds that failed for want of a sign-in are asked for again by the core's next pump.
    std::lock_guard lock(mutex);
    ForgetFailuresLocked([](const std::string&, const SoundStatus& status) { return status.retry_after_sign_in; });
  }
  Notify();
}

}  // namespace padloom
