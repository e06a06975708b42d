/*
 * Checks reading the kernel config out of a boot directory and running uname. A temporary
 * directory takes the place of the boot directory, and a replaced PATH makes the program
 * impossible to find. Both functions hand failures back as error text.
 */
#include "parts/system_info.hpp"

#include <gtest/gtest.h>

#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::system_info {
namespace {

TEST(KernelConfigTest, ReadsTheFileOfTheTrimmedRelease) {
  const testkit::TempDir boot;
  boot.write("config-6.1.0-test", "CONFIG_X=y\n");
  const auto content = get_kernel_config(" 6.1.0-test\n", boot.path());
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, "CONFIG_X=y\n");
}

TEST(KernelConfigTest, NamesEachFailure) {
  const testkit::TempDir boot;
  // Byte 0xfc cannot occur in UTF-8. The file is found, so the error must concern its content.
  boot.write("config-latin1", "CONFIG_NAME=\"Z\xfcrich\"\n");
  EXPECT_EQ(get_kernel_config("6.1.0-none", boot.path()).error(), "Kernel config not found");
  EXPECT_EQ(get_kernel_config("", boot.path()).error(), "Kernel config not found");
  EXPECT_NE(get_kernel_config("latin1", boot.path()).error().find("UTF-8"), std::string::npos);
}

TEST(UnameTest, RunsUnameForBothTexts) {
  const auto uname = get_uname_info(std::chrono::seconds(20));
  ASSERT_TRUE(uname) << uname.error();
  // A match of rfind at position 0 is a prefix test: the full line starts with the system's type.
  EXPECT_EQ(uname->all.rfind(*operating_system_type(), 0), 0u) << uname->all;
  EXPECT_EQ(uname->all.back(), '\n');
  // The release is part of the full line.
  const auto release = uname->release.substr(0, uname->release.find('\n'));
  ASSERT_FALSE(release.empty());
  EXPECT_NE(uname->all.find(release), std::string::npos);
}

TEST(UnameTest, ReportsAProgramThatCannotBeStarted) {
  const testkit::TempDir empty;
  const auto uname = [&] {
    // Set inside the lambda, the override lasts for this one call and not for the checks after it.
    const testkit::ScopedEnv path("PATH", empty.path().string());
    return get_uname_info(std::chrono::seconds(20));
  }();
  ASSERT_FALSE(uname);
  EXPECT_NE(uname.error().find("uname"), std::string::npos) << uname.error();
}

}  // namespace
}  // namespace vendari::parts::system_info
