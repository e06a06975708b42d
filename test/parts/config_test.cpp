/*
 * Checks that AgentConfig keeps the identity it read at construction and that set_device_name
 * rewrites the YAML file without harm to the rest. The tests write the file into a temporary
 * directory, build an AgentConfig from its path and call a getter or set_device_name. After a
 * rewrite the result is read back from the disk, through YAML::LoadFile, the permissions or a
 * fresh AgentConfig. The last test runs a reader thread against a series of rewrites and shares
 * three atomics with it.
 */
#include "parts/config.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/file_mode.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::config {
namespace {

using testkit::permissions_of;
using testkit::TempDir;

class AgentConfigTest : public testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path file_ = dir_.path() / "config" / "default.yml";
};

TEST_F(AgentConfigTest, ReadsIdentityAsText) {
  dir_.write("config/default.yml", "agent_id: 12345\nagent_secret: 'abc: def'\nextra: [1, 2]\n");
  const AgentConfig config(file_);
  EXPECT_EQ(config.get_agent_id(), "12345");
  EXPECT_EQ(config.get_agent_secret(), "abc: def");
}

TEST_F(AgentConfigTest, KeepsWhatItReadWhenTheFileChangesLater) {
  dir_.write("config/default.yml", "agent_id: first\nagent_secret: s\n");
  const AgentConfig config(file_);
  dir_.write("config/default.yml", "agent_id: second\nagent_secret: s\n");
  EXPECT_EQ(config.get_agent_id(), "first");
  // A new object does see the change, which shows that the first one answers from memory.
  EXPECT_EQ(AgentConfig(file_).get_agent_id(), "second");
}

TEST_F(AgentConfigTest, DeviceNameRewriteKeepsEveryOtherKeyAndValue) {
  dir_.write("config/default.yml",
             "# comment that the rewrite may drop\n"
             "agent_id: 12345\n"
             "agent_secret: \"quoted secret\"\n"
             "device_name: Old Name\n"
             "site:\n  line: 3\n  tags: [a, b]\n"
             "enabled: true\n");
  AgentConfig(file_).set_device_name("Line 3 Press");

  const auto reread = YAML::LoadFile(file_.string());
  ASSERT_TRUE(reread.IsMap());
  // Five keys, not six: the existing device_name was replaced and not added a second time.
  EXPECT_EQ(reread.size(), 5u);
  EXPECT_EQ(reread["device_name"].as<std::string>(), "Line 3 Press");
  EXPECT_EQ(reread["agent_id"].as<std::string>(), "12345");
  EXPECT_EQ(reread["agent_secret"].as<std::string>(), "quoted secret");
  EXPECT_EQ(reread["site"]["line"].as<int>(), 3);
  EXPECT_EQ(reread["site"]["tags"][1].as<std::string>(), "b");
  EXPECT_TRUE(reread["enabled"].as<bool>());
  EXPECT_EQ(AgentConfig(file_).get_agent_id(), "12345");
}

TEST_F(AgentConfigTest, DeviceNamesThatLookLikeOtherTypesStayText) {
  dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  for (const std::string name : {"yes", "123", "null", "", "a: b", "- item", "#hash", "Zürich"}) {
    AgentConfig(file_).set_device_name(name);
    const auto value = YAML::LoadFile(file_.string())["device_name"];
    ASSERT_TRUE(value.IsScalar()) << name;
    // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so this tells a quoted "123"
    // from a bare one, which Scalar() alone cannot.
    EXPECT_EQ(value.Tag(), "!") << name << ": written without quotes";
    EXPECT_EQ(value.Scalar(), name);
  }
}

TEST_F(AgentConfigTest, RewriteKeepsRestrictivePermissions) {
  dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  // 0400 denies the owner writing, so an ordinary user could not open the file in place; the
  // rewrite still has to succeed and hand the mode on.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0400}}) {
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    AgentConfig(file_).set_device_name("n");
    EXPECT_EQ(permissions_of(file_), mode) << std::oct << mode;
  }
}

TEST_F(AgentConfigTest, FileCreatedAnewIsOwnerOnly) {
  dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  AgentConfig config(file_);
  // With the file gone there is no mode to take over, and the secret found at the end can come
  // only from what config read before.
  std::filesystem::remove(file_);
  const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen it
  config.set_device_name("n");
  ::umask(old_umask);
  EXPECT_EQ(permissions_of(file_), 0600u);
  EXPECT_EQ(AgentConfig(file_).get_agent_secret(), "b");
}

TEST_F(AgentConfigTest, RewriteLeavesNoTemporaryFilesBehind) {
  dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  AgentConfig(file_).set_device_name("n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"default.yml"});
}

// Readers run at any time while a deployment rewrites the file; each must find a whole file.
TEST_F(AgentConfigTest, ConcurrentReadersNeverSeeAPartialFile) {
  std::string padding(64 * 1024, 'x');  // large enough that a write in place takes several calls
  dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\npadding: " + padding + "\n");
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing) {
      try {
        const auto root = YAML::LoadFile(file_.string());
        // A file cut off in the padding can still be valid YAML, so the length is compared as
        // well: 65,536 characters, or the read was partial.
        if (!root.IsMap() || root["agent_id"].as<std::string>() != "a" ||
            root["padding"].as<std::string>().size() != padding.size()) {
          ++bad_reads;
        }
      } catch (const YAML::Exception&) {
        ++bad_reads;
      }
      ++reads;
    }
  });
  // Goes on past 100 rewrites until 50 reads are done, so a reader that starts late still overlaps
  // with them.
  for (int i = 0; i < 100 || reads < 50; ++i) AgentConfig(file_).set_device_name(std::to_string(i));
  writing = false;
  reader.join();
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace vendari::parts::config
