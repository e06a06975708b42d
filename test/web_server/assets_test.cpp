/*
 * Pins down how a Bundle finds a file by path, how a content type is chosen from a path, and that
 * the bundle served as the page is complete. The first two are tables of cases run against a small
 * bundle made here and against the type function; the last looks into the real page files.
 */
#include "web_server/assets.hpp"

#include <gtest/gtest.h>

namespace vendari::web_server::assets {
namespace {

struct LookupCase {
  std::string name;
  std::string path;
  std::optional<std::string_view> expected;
};

// The entry named ".." shows that such a segment is compared like any other name: it finds this
// file, while "assets/../index.html" finds nothing.
const Bundle kFiles(std::vector<File>{
    {"index.html", "index"}, {"assets/a.css", "css"}, {"..", "dots"}});

class BundleLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(BundleLookup, ComparesSegments) {
  EXPECT_EQ(kFiles.find(GetParam().path), GetParam().expected);
}

// Empty segments and inner "." segments drop out before the comparison: "assets/./a.css/." comes
// down to "assets", "a.css" and matches. A leading "." or a leading slash is not dropped, so those
// paths find nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, BundleLookup,
    testing::Values(LookupCase{"Exact", "assets/a.css", "css"},
                    LookupCase{"RepeatedSeparators", "assets///a.css", "css"},
                    LookupCase{"TrailingSeparator", "assets/a.css/", "css"},
                    LookupCase{"DotSegmentsInside", "assets/./a.css/.", "css"},
                    LookupCase{"LeadingDotSegment", "./assets/a.css", std::nullopt},
                    LookupCase{"LeadingSeparator", "/assets/a.css", std::nullopt},
                    LookupCase{"CaseMatters", "assets/A.css", std::nullopt},
                    LookupCase{"DotDotIsNotResolved", "assets/../index.html", std::nullopt},
                    LookupCase{"DotDotIsAName", "..", "dots"},
                    LookupCase{"ADirectoryIsNoFile", "assets", std::nullopt},
                    LookupCase{"ADirectoryWithSlashIsNoFile", "assets/", std::nullopt},
                    LookupCase{"Empty", "", std::nullopt},
                    LookupCase{"DotAlone", ".", std::nullopt},
                    LookupCase{"PrefixOfAName", "assets/a.cs", std::nullopt},
                    LookupCase{"LongerName", "index.html.gz", std::nullopt}),
    [](const testing::TestParamInfo<LookupCase>& param_info) { return param_info.param.name; });

struct TypeCase {
  std::string name;
  std::string path;
  std::string_view expected;
};

class ContentType : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, FollowsTheTextAfterTheLastDot) {
  EXPECT_EQ(content_type_for(GetParam().path), GetParam().expected);
}

// The text after the last dot must match as a whole: "/a.css/" leaves "css/" and "/v1.js/file"
// leaves "js/file", both unknown, so the fallback type applies. Without a dot the whole path is
// taken, which is why "css" is a style sheet and "/js" is not a script.
INSTANTIATE_TEST_SUITE_P(
    Paths, ContentType,
    testing::Values(TypeCase{"Script", "/assets/index-b4d110b8.js", "application/javascript"},
                    TypeCase{"Style", "/a.css", "text/css"},
                    TypeCase{"Png", "/bg.png", "image/png"},
                    TypeCase{"Jpg", "/p.jpg", "image/jpeg"},
                    TypeCase{"Jpeg", "/p.jpeg", "image/jpeg"},
                    TypeCase{"Html", "/index.html", "text/html"},
                    TypeCase{"Json", "/m.json", "application/json"},
                    TypeCase{"Icon", "/favicon.ico", "application/octet-stream"},
                    TypeCase{"Svg", "/vite.svg", "application/octet-stream"},
                    TypeCase{"CapitalsAreOther", "/BG.PNG", "application/octet-stream"},
                    TypeCase{"LastDotCounts", "/a.png.css", "text/css"},
                    TypeCase{"TrailingSlash", "/a.css/", "application/octet-stream"},
                    TypeCase{"DotInADirectory", "/v1.js/file", "application/octet-stream"},
                    TypeCase{"NoDotAtAll", "/js", "application/octet-stream"},
                    TypeCase{"PathThatIsAnExtension", "css", "text/css"}),
    [](const testing::TestParamInfo<TypeCase>& param_info) { return param_info.param.name; });

// The page as shipped: every file that index.html and the script load is there.
TEST(PageFilesTest, HoldTheFilesThePageLoads) {
  // The names carry the hashes of the built page, so a rebuilt page with new hashes needs this
  // list and the two checks below changed with it.
  for (const auto* path :
       {"index.html", "favicon.ico", "assets/index-b4d110b8.js", "assets/index-d106aabd.css",
        "assets/bg-7a158861.png", "assets/logo-dark-8060cbbc.png"}) {
    SCOPED_TRACE(path);
    const auto file = page_files().find(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->empty());
  }
  // Dereferenced unchecked below: the loop's assertion has already ended the test if index.html is
  // absent.
  const auto index = page_files().find("index.html");
  EXPECT_NE(index->find("/assets/index-b4d110b8.js"), std::string_view::npos);
  EXPECT_NE(index->find("/assets/index-d106aabd.css"), std::string_view::npos);
}

}  // namespace
}  // namespace vendari::web_server::assets
