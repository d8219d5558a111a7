// The transport over a libcurl that refuses one option (refusing_curl.cpp, first on the library path; the
// program links no libcurl of its own, so the transport loads that one):
// a refused option fails the request with the option's name and curl's reason before anything is sent,
// except the one whose absence costs only speed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "client/http_transport.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

TEST(CurlRefusedOption, ARefusedOptionFailsTheRequestWithItsReasonAndNothingIsSent) {
  fake::FakeService service;
  ASSERT_TRUE(service.running());
  const std::shared_ptr<HttpTransport> transport = MakeCurlTransport();
  HttpRequest request;
  request.method = "GET";
  request.url = service.base() + "/v1/taxonomy";
  const struct {
    CURLoption option;
    const char* name;
  } refusals[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
      {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS"},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
      {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST"},
      {CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    setenv("REFUSED_CURL_OPTION", std::to_string(refusal.option).c_str(), 1);
    const Result<HttpResponse> refused = transport->Send(request, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "transport_option");
    // curl's own text of the refusal follows the option's name.
    const std::string named = std::string("libcurl refused the option ") + refusal.name + ": ";
    EXPECT_EQ(refused.error().message.rfind(named, 0), 0u) << refused.error().message;
    EXPECT_GT(refused.error().message.size(), named.size() + 8) << refused.error().message;
  }
  EXPECT_TRUE(service.Requests().empty());

  // A libcurl older than the quick exit only waits longer for a cancelled lookup.
  setenv("REFUSED_CURL_OPTION", std::to_string(CURLOPT_QUICK_EXIT).c_str(), 1);
  const Result<HttpResponse> sent = transport->Send(request, nullptr);
  ASSERT_TRUE(sent.ok()) << sent.error().ToString();
  EXPECT_EQ(sent.value().status, 200);
  EXPECT_EQ(service.Requests().size(), 1u);
  unsetenv("REFUSED_CURL_OPTION");
}

}  // namespace
}  // namespace kelvara
