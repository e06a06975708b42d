// These tests need only HTTP and HTTPS peers on loopback and a temporary directory.
#include "parts/deploy/download.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/canned_http_server.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::deploy::download {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testkit::HttpReply;

// Each test gets its own directory, server and log capture, so no route, file or message carries
// over between tests.
class DownloadTest : public testing::Test {
 protected:
  // Downloads `url` for program p1 into the test's file, without a size limit.
  bool download(const std::string& url) {
    return testkit::run_task(download_bundle(testkit::test_transport(), url, "p1", file(),
                                             std::numeric_limits<std::size_t>::max()));
  }
  // The path is the same for each call within a test, so a second download targets the file of the
  // first.
  std::filesystem::path file() const { return dir_.path() / "bundle.zip"; }

  // The records of this module as "LEVEL: message".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // The capture can also hold records of other modules; without this filter their lines could
    // disturb the exact matches below.
    for (const auto& record : log_.records()) {
      if (record.target != "vendari::parts::deploy::download") continue;
      // The text up to and including the first "] " is cut off, so that the level opens what
      // remains.
      const auto start = record.line.find("] ");
      std::string message = record.line.substr(start + 2);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

  testkit::TempDir dir_;
  testkit::FakeApiServer server_;
  testkit::LogCapture log_;
};

TEST_F(DownloadTest, FollowsARedirectToTheBundle) {
  server_.reply("GET", "/bundle.zip", HttpReply{.body = "the bundle's bytes"});
  server_.reply(
      "GET", "/old.zip",
      HttpReply{.status = 302, .headers = {{"Location", server_.base_url() + "/bundle.zip"}}});
  ASSERT_TRUE(download(server_.base_url() + "/old.zip"));
  EXPECT_EQ(testkit::read_file(file()), "the bundle's bytes");
}

// The first URL fails at the server with a 404, the second before any request; each failure has
// its own message and must hide user, password, query and fragment.
TEST_F(DownloadTest, CredentialsInTheUrlStayOutOfTheLog) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_FALSE(download("https://reader:pa55word@" + host + "/missing.zip?signature=s3cr3t#part"));
  // Without a scheme it is no URL at all.
  EXPECT_FALSE(download("reader:pa55word@" + host + "/missing.zip?signature=s3cr3t"));

  EXPECT_THAT(messages(), Contains("ERROR: Failed to download ZIP: https://" + host +
                                   "/missing.zip?... returned status 404 Not Found"));
  EXPECT_THAT(messages(), Contains(StartsWith("ERROR: Failed to download ZIP from " + host +
                                              "/missing.zip?...: ")));
  // These checks cover every message of both attempts, whatever its level. The two positive checks
  // above show that something was logged, so they can't pass on an empty log.
  EXPECT_THAT(messages(), Not(Contains(HasSubstr("s3cr3t"))));
  EXPECT_THAT(messages(), Not(Contains(HasSubstr("pa55word"))));
}

// Plain HTTP is fetched as the manifest says, with one warning that names the URL without its
// credentials or query; HTTPS gets none.
TEST_F(DownloadTest, APlainHttpDownloadIsWarnedAboutOnce) {
  const std::string archive = "PK\x03\x04 the bundle's bytes";
  const testkit::CannedHttpServer plain("HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(archive.size()) + "\r\n\r\n" + archive);
  // The scheme, seven characters, is taken off so that the test can put its own spelling of it and
  // the credentials in front of host and path.
  const std::string place = plain.url("/b.zip").substr(std::string_view("http://").size());
  const auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& message : messages()) {
      if (message.starts_with("WARN: ")) found.push_back(message);
    }
    return found;
  };

  // Schemes ignore case, so the upper-case one must still count as plain HTTP; the warning repeats
  // it as written.
  ASSERT_TRUE(download("HTTP://reader:pa55word@" + place + "?signature=s3cr3t"));
  EXPECT_EQ(testkit::read_file(file()), archive);
  EXPECT_THAT(warnings(), ElementsAre("WARN: The bundle for program p1 is downloaded in plain "
                                      "HTTP, unencrypted and unauthenticated: HTTP://" +
                                      place + "?..."));
  server_.reply("GET", "/bundle.zip", HttpReply{.body = archive});
  ASSERT_TRUE(download(server_.base_url() + "/bundle.zip"));
  // warnings() reads the whole log again, so the count of 1 is the earlier warning and the second
  // download added none.
  EXPECT_EQ(warnings().size(), 1u);
}

}  // namespace
}  // namespace vendari::parts::deploy::download
