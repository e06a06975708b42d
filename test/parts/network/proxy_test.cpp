#include "parts/network/proxy.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vendari::parts::network::proxy {
namespace {

using testing::HasSubstr;
using testing::Not;

// Whether a connection to host:port goes around the proxy under a no_proxy value.
struct BypassCase {
  std::string name;
  std::string no_proxy;
  std::string host;
  std::string port;
  bool bypassed;
};

class NoProxyRules : public testing::TestWithParam<BypassCase> {};

TEST_P(NoProxyRules, DecideWhoGoesAround) {
  const auto& row = GetParam();
  EXPECT_EQ(bypasses(parse_no_proxy(row.no_proxy), row.host, row.port), row.bypassed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoProxyRules,
    testing::Values(
        BypassCase{"Empty", "", "api.example.com", "443", false},
        BypassCase{"Star", "*", "api.example.com", "443", true},
        BypassCase{"StarAmongOthers", "intranet, *", "api.example.com", "443", true},
        BypassCase{"ExactHost", "api.example.com", "api.example.com", "443", true},
        BypassCase{"HostInAnyCase", "API.Example.com", "api.EXAMPLE.com", "443", true},
        BypassCase{"DomainCoversSubdomains", "example.com", "mq.api.example.com", "8443", true},
        BypassCase{"LeadingDotCoversSubdomains", ".example.com", "api.example.com", "443", true},
        BypassCase{"LeadingDotCoversTheDomain", ".example.com", "example.com", "443", true},
        BypassCase{"WildcardDotCoversSubdomains", "*.example.com", "api.example.com", "443", true},
        BypassCase{"SuffixIsNotALabel", "example.com", "badexample.com", "443", false},
        BypassCase{"SubdomainDoesNotCoverParent", "api.example.com", "example.com", "443", false},
        BypassCase{"TrailingDotOfTheHost", "example.com", "api.example.com.", "443", true},
        BypassCase{"OtherHost", "example.com", "example.org", "443", false},
        BypassCase{"HostAndPort", "example.com:8443", "mq.example.com", "8443", true},
        BypassCase{"HostAndOtherPort", "example.com:8443", "mq.example.com", "443", false},
        BypassCase{"SpacesAndEmptyEntries", " , foo.test ,, example.com ", "example.com", "443",
                   true},
        BypassCase{"Address", "10.0.0.7", "10.0.0.7", "443", true},
        BypassCase{"AddressIsNotASuffix", "0.0.7", "10.0.0.7", "443", false},
        BypassCase{"AddressAndPort", "127.0.0.1:8080", "127.0.0.1", "8080", true},
        BypassCase{"AddressAndOtherPort", "127.0.0.1:8080", "127.0.0.1", "443", false},
        BypassCase{"BareIpv6", "::1", "[::1]", "443", true},
        BypassCase{"BracketedIpv6", "[::1]", "::1", "443", true},
        BypassCase{"BracketedIpv6AndPort", "[::1]:8443", "::1", "8443", true},
        BypassCase{"BracketedIpv6AndOtherPort", "[::1]:8443", "::1", "443", false}),
    [](const testing::TestParamInfo<BypassCase>& row) { return row.param.name; });

struct ProxyUrlCase {
  std::string name;
  std::string url;
  std::string host;
  std::string port;
  std::optional<std::string> authorization;
};

class ProxyUrls : public testing::TestWithParam<ProxyUrlCase> {};

TEST_P(ProxyUrls, NameTheProxyAndItsCredentials) {
  const auto& row = GetParam();
  const auto server = parse_proxy_url(row.url);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->host, row.host);
  EXPECT_EQ(server->port, row.port);
  EXPECT_EQ(server->authorization, row.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyUrls,
    testing::Values(
        ProxyUrlCase{"Full", "http://proxy.lan:3128", "proxy.lan", "3128", std::nullopt},
        ProxyUrlCase{"NoScheme", "proxy.lan:3128", "proxy.lan", "3128", std::nullopt},
        ProxyUrlCase{"NoPort", "http://proxy.lan", "proxy.lan", "1080", std::nullopt},
        ProxyUrlCase{"TrailingSlash", "http://proxy.lan:3128/", "proxy.lan", "3128", std::nullopt},
        ProxyUrlCase{"Ipv6", "http://[fd00::1]:3128", "fd00::1", "3128", std::nullopt},
        // "user:pass" in base64.
        ProxyUrlCase{"Credentials", "http://user:pass@proxy.lan:3128", "proxy.lan", "3128",
                     "Basic dXNlcjpwYXNz"},
        // Percent-encoded in the URL, sent decoded: "us@r:p:ss word".
        ProxyUrlCase{"EncodedCredentials", "http://us%40r:p%3Ass%20word@proxy.lan:3128",
                     "proxy.lan", "3128", "Basic dXNAcjpwOnNzIHdvcmQ="}),
    [](const testing::TestParamInfo<ProxyUrlCase>& row) { return row.param.name; });

TEST(ProxyUrlTest, RefusesWhatItCannotUseWithoutRepeatingIt) {
  for (const std::string url :
       {"https://user:s3cr3t@proxy.lan:3128", "socks5://user:s3cr3t@p:1", "http://user:s3cr3t@",
        "http://user:s3cr3t@proxy lan:3128", "http://user:s3cr3t@proxy.lan:0"}) {
    const auto server = parse_proxy_url(url);
    ASSERT_FALSE(server) << url;
    EXPECT_THAT(server.error(), Not(HasSubstr("s3cr3t"))) << url;
  }
}

TEST(ProxyUrlTest, DisplayNeverShowsTheCredentials) {
  const auto server = parse_proxy_url("http://user:s3cr3t@[fd00::1]:3128");
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->display(), "[fd00::1]:3128");
}

// Which variable wins, and which are not read at all.
struct VariablesCase {
  std::string name;
  std::map<std::string, std::string> environment;
  std::optional<std::string> https_host;
  std::optional<std::string> http_host;
  bool localhost_bypassed;
};

class ProxyVariables : public testing::TestWithParam<VariablesCase> {};

TEST_P(ProxyVariables, AreReadByTheirRules) {
  const auto& row = GetParam();
  const auto settings = from_variables([&](const char* name) -> const char* {
    const auto found = row.environment.find(name);
    return found == row.environment.end() ? nullptr : found->second.c_str();
  });
  const auto host = [](const auto& setting) -> std::optional<std::string> {
    if (!setting || !*setting) return std::nullopt;
    return (*setting)->host;
  };
  EXPECT_EQ(host(settings.https), row.https_host);
  EXPECT_EQ(host(settings.http), row.http_host);
  EXPECT_EQ(bypasses(settings.bypass, "localhost", "443"), row.localhost_bypassed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyVariables,
    testing::Values(
        VariablesCase{"None", {}, std::nullopt, std::nullopt, false},
        VariablesCase{"LowerCaseFirst",
                      {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
                      "lower",
                      std::nullopt,
                      false},
        VariablesCase{
            "UpperCaseHttps", {{"HTTPS_PROXY", "http://upper:1"}}, "upper", std::nullopt, false},
        VariablesCase{"EmptyCountsAsUnset",
                      {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}},
                      "upper",
                      std::nullopt,
                      false},
        VariablesCase{"UpperCaseHttpIsIgnored",
                      {{"HTTP_PROXY", "http://upper:1"}},
                      std::nullopt,
                      std::nullopt,
                      false},
        VariablesCase{
            "LowerCaseHttp", {{"http_proxy", "http://plain:1"}}, std::nullopt, "plain", false},
        VariablesCase{"NoProxyLowerCaseFirst",
                      {{"no_proxy", "localhost"}, {"NO_PROXY", "elsewhere"}},
                      std::nullopt,
                      std::nullopt,
                      true},
        VariablesCase{
            "NoProxyUpperCase", {{"NO_PROXY", "localhost"}}, std::nullopt, std::nullopt, true}),
    [](const testing::TestParamInfo<VariablesCase>& row) { return row.param.name; });

TEST(ProxyForTest, PicksTheProxyOfTheSchemeUnlessBypassed) {
  const ProxySettings settings{.https = parse_proxy_url("http://secure:1"),
                               .http = parse_proxy_url("http://plain:1"),
                               .bypass = parse_no_proxy("inside.lan")};
  const auto host_for = [&](std::string_view scheme, std::string_view host) -> std::string {
    const auto chosen = proxy_for(settings, scheme, host, "443");
    return chosen ? (*chosen)->host : "direct";
  };
  EXPECT_EQ(host_for("https", "api.example.com"), "secure");
  EXPECT_EQ(host_for("wss", "mq.example.com"), "secure");
  EXPECT_EQ(host_for("http", "api.example.com"), "plain");
  EXPECT_EQ(host_for("ws", "mq.example.com"), "plain");
  EXPECT_EQ(host_for("https", "mq.inside.lan"), "direct");
}

TEST(ProxyForTest, AnUnusableSettingIsGivenAsItsError) {
  const auto settings = from_variables([](const char* name) -> const char* {
    return std::string_view(name) == "https_proxy" ? "ftp://user:s3cr3t@p:1" : nullptr;
  });
  const auto chosen = proxy_for(settings, "https", "api.example.com", "443");
  ASSERT_TRUE(chosen);
  ASSERT_FALSE(*chosen);
  EXPECT_THAT(chosen->error(), HasSubstr("https_proxy"));
  EXPECT_THAT(chosen->error(), Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace vendari::parts::network::proxy
