// These tests need no container engine, only HTTPS peers on loopback and a temporary programs
// directory.
#include "parts/deploy/bundle.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/files.hpp"
#include "testkit/canned_http_server.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/file_tree.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/zip_builder.hpp"

namespace vendari::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testkit::FakeApiServer;
using testkit::HttpReply;
using testkit::make_zip;
using testkit::names_in;
using testkit::Tree;
using testkit::tree_of;
using testkit::ZipEntry;
using testkit::ZipMethod;

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not expanded again. The placeholder must not be empty: find would match at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Text that compresses, and bytes that do not, each longer than one read of the decompressors.
std::string text_of(std::size_t lines) {
  std::string text;
  for (std::size_t line = 0; line < lines; ++line) {
    // Each line has 20 fixed characters plus the digits of its number, so text_of(20000) gives
    // 400,000 + 88,890 = 488,890 bytes.
    text += "line " + std::to_string(line) + " of the bundle\n";
  }
  return text;
}
// A linear congruential generator with a fixed seed: each run gets the same bytes, so an archive
// built from them keeps its size from run to run.
std::string noise_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after
    // short periods, which a compressor could exploit.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The bundles come from the fake cloud; the programs directory is one of its own, which holds
// only what the tests put there.
class ZipManagerTest : public testkit::CloudFixture {
 protected:
  // Each test starts with a bundle that has a file at the top and one in a subdirectory, and with
  // a neighbour directory that no deployment may change.
  ZipManagerTest() : CloudFixture(2) {
    programs_.write("p1/old.txt", "old");
    programs_.write("p1/old/deep.txt", "deep");
    programs_.write("log_positions/p1.json", "{}");
  }

  fs::path programs_dir() const { return programs_.path(); }
  fs::path bundle_dir() const { return programs_dir() / "p1"; }
  // Must match the p1 files written by the constructor. In a Tree, a directory is a key ending in
  // a slash with empty content.
  static Tree old_bundle() { return {{"old/", ""}, {"old.txt", "old"}, {"old/deep.txt", "deep"}}; }

  ZipManager manager() {
    return ZipManager(settings::Paths{.programs_dir = programs_dir()}, pool_.get_executor(),
                      testkit::test_transport());
  }
  // The one entry of the programs directory besides the bundle and the log positions.
  std::string only_other_entry() const {
    // With no other entry, or with several, the result is a count such as "(0 entries)", so a
    // StartsWith check on the expected prefix fails and shows how many there were.
    auto names = names_in(programs_dir());
    names.erase("p1");
    names.erase("log_positions");
    return names.size() == 1 ? *names.begin() : "(" + std::to_string(names.size()) + " entries)";
  }

  bool deploy(const std::string& url, const std::string& program_id = "p1") {
    return deploy_into(programs_dir(), url, program_id);
  }
  // The parameter hides the member function of the same name, so a test can deploy somewhere other
  // than the prepared directory. A new manager is made for each call; nothing carries over between
  // deployments except what is on disk.
  bool deploy_into(const fs::path& programs_dir, const std::string& url,
                   const std::string& program_id = "p1") {
    ZipManager manager(settings::Paths{.programs_dir = programs_dir}, pool_.get_executor(),
                       testkit::test_transport());
    return testkit::run_task(manager.download_and_extract_zip(url, program_id));
  }

  // Serves `archive` at a fresh path and gives its URL.
  std::string serve(std::string archive) {
    // Incrementing first makes the paths /bundles/1.zip, /bundles/2.zip and so on, so a second
    // archive in the same test does not take the place of the first one's reply.
    const std::string target = "/bundles/" + std::to_string(++served_) + ".zip";
    cloud_.reply("GET", target, HttpReply{.body = std::move(archive)});
    return cloud_.base_url() + target;
  }

  // The records of this module, of the download and of the unpacking as "LEVEL: message".
  std::vector<std::string> messages() const {
    // Records come out in the order they were logged, which the test of the complete sequence
    // relies on. Other targets are skipped, so their records can neither satisfy nor disturb a
    // check.
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.target != "vendari::parts::deploy::bundle" &&
          record.target != "vendari::parts::deploy::download" &&
          record.target != "vendari::parts::deploy::archive") {
        continue;
      }
      // The message begins after the first "] " of the line, and the 2 skips that separator. Each
      // record of the three targets has to contain it: without it, start would be npos and start +
      // 2 would wrap round to 1.
      const auto start = record.line.find("] ");
      std::string message = record.line.substr(start + 2);
      // The line break goes, so that a whole message can be compared for equality and not only by
      // its start.
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

  testkit::TempDir programs_;
  int served_ = 0;
};

// Every archive replaces a bundle that already holds files of an earlier deployment: a
// successful one must leave exactly the new entries, a failed one exactly the old bundle, and
// neither anything else in the programs directory. One row for each way unpacking can end.
struct OutcomeCase {
  std::string name;
  // The entries are archived in this order, which matters to the rows where one entry must be
  // handled before another fails.
  std::vector<ZipEntry> entries;
  bool succeeds;
  Tree bundle;  // afterwards; ignored when the step fails, as the old bundle must then remain
  // The start of one of the records; "{bundle}" stands for the bundle directory.
  std::string record;
  // Empty braces keep the defaults of BundleLimits, so only a row about a limit has to set one.
  settings::BundleLimits limits = {};
};
// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of a dump of the struct's bytes.
void PrintTo(const OutcomeCase& row, std::ostream* out) {
  *out << row.name;
}

class Outcome : public ZipManagerTest, public testing::WithParamInterface<OutcomeCase> {};

// Runs the whole step, from download to installation, once for each row. The bundle is compared as
// a complete tree, so a leftover old file in a new bundle, or a new file in a kept one, fails the
// test.
TEST_P(Outcome, LeavesTheNewBundleOrTheOldOneAndNothingElse) {
  const auto& row = GetParam();
  // Built here and not through deploy(), because the row's limits have to reach the constructor.
  ZipManager manager(settings::Paths{.programs_dir = programs_dir()}, pool_.get_executor(),
                     testkit::test_transport(), row.limits);
  const bool deployed =
      testkit::run_task(manager.download_and_extract_zip(serve(make_zip(row.entries)), "p1"));

  EXPECT_EQ(deployed, row.succeeds);
  EXPECT_EQ(tree_of(bundle_dir()), row.succeeds ? row.bundle : old_bundle());
  // The exact list proves that no downloaded archive, staging directory or retired bundle stays
  // behind. On success this also means that the complete step deletes the old files itself, unlike
  // install_bundle called alone.
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
  EXPECT_EQ(tree_of(programs_dir() / "log_positions"), (Tree{{"p1.json", "{}"}}));
  // Only the start is compared, since some records go on with an error text that the rows leave
  // open.
  EXPECT_THAT(messages(),
              Contains(StartsWith(replace_all(row.record, "{bundle}", bundle_dir().string()))));
  if (row.succeeds) {
    EXPECT_THAT(messages(), Contains("INFO: File extraction complete for program p1"));
  } else {
    // A failed step must not report any completion, not even for a part of its work.
    EXPECT_THAT(messages(), Not(Contains(HasSubstr("complete"))));
  }
}

const std::string kText = text_of(20000);  // about 500 kB, compresses well

// In "Unpacked", a/ and a/b/ have no entries of their own and must be created for c.txt, while d/
// comes from its entry. "BrokenEntryAfterOthers" fails when good.txt is already written, so a
// half-filled directory has to be cleaned up. In "FileBelowAFile", x exists as a file and cannot
// become a parent directory. a/b/c is three levels deep against a limit of 2. The byte 0xff occurs
// in no UTF-8 text, so the last archive is already refused on opening.
INSTANTIATE_TEST_SUITE_P(
    ZipManagerTest, Outcome,
    testing::Values(
        OutcomeCase{"Unpacked",
                    {{.name = "d/", .method = ZipMethod::Store},
                     {.name = "a/b/c.txt", .content = kText, .method = ZipMethod::Zstd}},
                    true,
                    {{"d/", ""}, {"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", kText}},
                    "INFO: Extracting file: '{bundle}/a/b/c.txt' for program p1"},
        OutcomeCase{
            "BrokenEntryAfterOthers",
            {{.name = "good.txt", .content = "good"},
             {.name = "bad.txt", .content = "bad", .method = ZipMethod::Store, .wrong_crc = true}},
            false,
            {},
            "ERROR: Failed to copy content to file '{bundle}/bad.txt': "},
        OutcomeCase{"FileBelowAFile",
                    {{.name = "x", .content = "x"}, {.name = "x/y", .content = "y"}},
                    false,
                    {},
                    "ERROR: Failed to create parent directory '{bundle}/x': "},
        OutcomeCase{"BeyondTheLimits",
                    {{.name = "a/b/c/d.txt", .content = "d"}},
                    false,
                    {},
                    "ERROR: Refusing the bundle for program p1: it nests directories more than 2 "
                    "levels deep",
                    {.max_depth = 2}},
        OutcomeCase{"NameFlaggedAsUtf8ThatIsNot",
                    {{.name = "bad\xff.txt", .content = "x", .utf8_name = true}},
                    false,
                    {},
                    "ERROR: Failed to open ZIP archive for program p1: "}),
    [](const testing::TestParamInfo<OutcomeCase>& row) { return row.param.name; });

// The unpacking's free space is that of the programs directory, asked once: a bundle beyond it
// keeps the old one, a bundle that fits replaces it.
TEST_F(ZipManagerTest, UnpackingAsksTheFreeSpaceOfTheProgramsDirectory) {
  // The archive lies outside the programs directory, so that a free-space query for the archive's
  // own directory would show up in asked_for, and the listing of the programs directory shows only
  // what the manager put there.
  testkit::TempDir downloads;
  std::vector<fs::path> asked_for;
  ZipManager manager(
      settings::Paths{.programs_dir = programs_dir()}, pool_.get_executor(),
      testkit::test_transport(), {.disk_reserve_bytes = 1000},
      [&](const fs::path& directory) -> tl::expected<archive::FreeSpace, std::string> {
        asked_for.push_back(directory);
        // Of 2200 free blocks of one byte, 1000 are reserved, which leaves 1200 for the unpacked
        // files. The two sizes below lie on either side of that boundary.
        return archive::FreeSpace{.block_bytes = 1, .free_blocks = 2200};
      });
  const auto unpack_and_install = [&](std::size_t size) {
    const fs::path file = downloads.path() / "bundle.zip";
    // The stream is a temporary that closes at the end of this statement, so the archive is
    // completely on disk before unpack opens it. Truncating lets the second call reuse the file
    // name.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << make_zip({{.name = "a.bin", .content = std::string(size, 'a')}});
    auto staged = manager.unpack(file, "p1");
    // The installation runs only when unpacking gave a bundle; a refused one must not be
    // dereferenced.
    return staged && testkit::run_task(manager.install_bundle(std::move(*staged)));
  };

  // The refusal comes first, because a successful installation would replace the old bundle that
  // the next check needs.
  EXPECT_FALSE(unpack_and_install(1201));
  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
  EXPECT_TRUE(unpack_and_install(1200));
  EXPECT_EQ(tree_of(bundle_dir()), (Tree{{"a.bin", std::string(1200, 'a')}}));
  // One query for each of the two unpackings, the refused one included.
  EXPECT_THAT(asked_for, ElementsAre(programs_dir(), programs_dir()));
}

TEST_F(ZipManagerTest, ADownloadStopsWhereItWouldEatIntoTheReserve) {
  // Noise keeps the archive near the 5000 bytes of its content; text would shrink to a much
  // smaller reply.
  const std::string archive = make_zip({{.name = "a.bin", .content = noise_of(5000)}});
  const std::uint64_t reserve = 1000;
  ZipManager manager(settings::Paths{.programs_dir = programs_dir()}, pool_.get_executor(),
                     testkit::test_transport(), {.disk_reserve_bytes = reserve},
                     [&](const fs::path&) -> tl::expected<archive::FreeSpace, std::string> {
                       // The reserve taken off leaves archive.size() - 1 bytes, exactly one fewer
                       // than the reply needs. The expected record names this same number as its
                       // limit.
                       return archive::FreeSpace{.block_bytes = 1,
                                                 .free_blocks = reserve + archive.size() - 1};
                     });
  EXPECT_FALSE(testkit::run_task(manager.download_and_extract_zip(serve(archive), "p1")));

  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
  EXPECT_THAT(messages(), Contains("ERROR: Failed to read bytes from HTTP response: reply larger "
                                   "than " +
                                   std::to_string(archive.size() - 1) + " bytes"));
}

// Failures before any entry is read: the old bundle stays as it was.
class Download;
struct DownloadCase {
  std::string name;
  // A function and not a string, because the servers and their addresses exist only while the
  // test's fixture does. It may also register the reply that the URL will give.
  std::function<std::string(Download&)> url;
  std::string record;  // the start of the error record; "{url}" stands for the URL
};
void PrintTo(const DownloadCase& row, std::ostream* out) {
  *out << row.name;
}

// The helpers are public because the rows' lambdas are not members and reach the fixture only
// through a reference.
class Download : public ZipManagerTest, public testing::WithParamInterface<DownloadCase> {
 public:
  std::string reply(HttpReply answer) {
    // All answers share one path, so a row can name it in advance, as the redirect to itself does.
    cloud_.reply("GET", "/bundle.zip", std::move(answer));
    return cloud_.base_url() + "/bundle.zip";
  }

  // Its certificate comes from a separate test authority, and the row that uses it expects a
  // failure without any HTTP status.
  FakeApiServer untrusted_{testkit::TestPki::instance().untrusted};
  // Promises 100000 bytes and sends only a few. The body starts with the signature of a ZIP entry,
  // so the failure has to come from the missing length and not from the content.
  testkit::CannedHttpServer cut_short_{
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04 and no more"};
};

TEST_P(Download, FailsWithItsReasonAndKeepsTheOldBundle) {
  const auto& row = GetParam();
  // Called once and kept: the call may register a reply, and the expected record must contain the
  // very URL that was requested.
  const std::string url = row.url(*this);
  EXPECT_FALSE(deploy(url));
  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
  EXPECT_THAT(messages(), Contains(StartsWith(replace_all(row.record, "{url}", url))));
}

// The record's start tells how far each row got: "Failed to download ZIP:" means a reply with an
// error status, "Failed to download ZIP from" means no usable reply at all, "Failed to read bytes"
// a body that broke off, and "Failed to open ZIP archive" a complete download that is no readable
// archive. Status 599 has no standard reason phrase, so its record has only the number.
INSTANTIATE_TEST_SUITE_P(
    ZipManagerTest, Download,
    testing::Values(
        DownloadCase{"NotFound", [](Download& test) { return test.reply({.status = 404}); },
                     "ERROR: Failed to download ZIP: {url} returned status 404 Not Found"},
        DownloadCase{"Unavailable", [](Download& test) { return test.reply({.status = 503}); },
                     "ERROR: Failed to download ZIP: {url} returned status 503 Service "
                     "Unavailable"},
        DownloadCase{"StatusWithoutAReasonPhrase",
                     [](Download& test) { return test.reply({.status = 599}); },
                     "ERROR: Failed to download ZIP: {url} returned status 599"},
        DownloadCase{"EmptyUrl", [](Download&) { return std::string(); },
                     "ERROR: Failed to download ZIP from : "},
        DownloadCase{"MalformedUrl", [](Download&) { return std::string("not a url"); },
                     "ERROR: Failed to download ZIP from not a url: "},
        DownloadCase{"UntrustedServer",
                     [](Download& test) { return test.untrusted_.base_url() + "/bundle.zip"; },
                     "ERROR: Failed to download ZIP from {url}: "},
        DownloadCase{"EndlessRedirects",
                     [](Download& test) {
                       // The target is the requested path itself, so following it never reaches a
                       // final answer and only the limit on redirects ends the request.
                       return test.reply({.status = 302, .headers = {{"Location", "/bundle.zip"}}});
                     },
                     "ERROR: Failed to download ZIP from {url}: more than 10 redirects"},
        DownloadCase{"BodyCutShort",
                     [](Download& test) { return test.cut_short_.url("/bundle.zip"); },
                     "ERROR: Failed to read bytes from HTTP response: "},
        DownloadCase{"NotAZip",
                     [](Download& test) { return test.reply({.body = "<html>Not here</html>"}); },
                     "ERROR: Failed to open ZIP archive for program p1: "},
        DownloadCase{"EmptyBody", [](Download& test) { return test.reply({.body = ""}); },
                     "ERROR: Failed to open ZIP archive for program p1: "},
        DownloadCase{"TruncatedArchive",
                     [](Download& test) {
                       const std::string whole = make_zip({{.name = "a.txt", .content = kText}});
                       // A ZIP archive keeps its central directory at the end, so the first half
                       // lacks it. The reply itself is complete, and the download succeeds before
                       // opening fails.
                       return test.reply({.body = whole.substr(0, whole.size() / 2)});
                     },
                     "ERROR: Failed to open ZIP archive for program p1: "}),
    [](const testing::TestParamInfo<DownloadCase>& row) { return row.param.name; });

// Identifiers that must never name a directory: nothing in the programs directory changes.
struct IdentifierCase {
  std::string name;
  std::string program_id;
  // The complete message without its level; the test puts "ERROR: " in front and compares for
  // equality.
  std::string record;
};
void PrintTo(const IdentifierCase& row, std::ostream* out) {
  *out << row.name;
}

class Identifier : public ZipManagerTest, public testing::WithParamInterface<IdentifierCase> {};

// Compares the whole programs directory before and after, log positions included. The entry is
// called p1.json on purpose: were log_positions accepted as a bundle, the store's file of that
// name would be replaced.
TEST_P(Identifier, IsRefusedBeforeAnyDirectoryIsTouched) {
  const auto& row = GetParam();
  const Tree before = tree_of(programs_dir());
  EXPECT_FALSE(
      deploy(serve(make_zip({{.name = "p1.json", .content = "overwritten"}})), row.program_id));
  EXPECT_EQ(tree_of(programs_dir()), before);
  EXPECT_THAT(messages(), Contains("ERROR: " + row.record));
  // The refusal has to come before the directory is prepared, not as the result of a failed
  // attempt.
  EXPECT_THAT(messages(), Not(Contains(HasSubstr("Preparing bundle directory"))));
}

// The explicit length 4 keeps the NUL and the x in the last identifier. Without it the string
// would end at the NUL and become "p1", which is a valid identifier. The record shows that NUL
// escaped as \x00. A colon also occurs in the names of the staging and retired directories, so no
// accepted identifier looks like one of those.
INSTANTIATE_TEST_SUITE_P(
    ZipManagerTest, Identifier,
    testing::Values(
        IdentifierCase{"TheLogPositionStore", "log_positions",
                       "Program identifier 'log_positions' is refused: its bundle directory "
                       "would be the store of log positions"},
        IdentifierCase{"Empty", "", "Program identifier \"\" cannot name a bundle directory"},
        IdentifierCase{"Dot", ".", "Program identifier \".\" cannot name a bundle directory"},
        IdentifierCase{"DotDot", "..", "Program identifier \"..\" cannot name a bundle directory"},
        IdentifierCase{"Slash", "log_positions/p1",
                       "Program identifier \"log_positions/p1\" cannot name a bundle directory"},
        IdentifierCase{"Colon", "p1:staging",
                       "Program identifier \"p1:staging\" cannot name a bundle directory"},
        IdentifierCase{"Nul", std::string("p1\0x", 4),
                       "Program identifier \"p1\\x00x\" cannot name a bundle directory"}),
    [](const testing::TestParamInfo<IdentifierCase>& row) { return row.param.name; });

TEST_F(ZipManagerTest, LogsEveryStepWithTheBundlePathsAndAsksWithAPlainGet) {
  const std::string url =
      serve(make_zip({{.name = "d/", .method = ZipMethod::Store}, {.name = "d/f.txt"}}));
  ASSERT_TRUE(deploy(url));

  const std::string bundle = bundle_dir().string();
  // ElementsAre fixes both the order and the number of records, so an added or reworded message in
  // any of the three modules has to be entered here. The paths are those of the final bundle
  // directory, and a directory is logged without its trailing slash.
  EXPECT_THAT(messages(),
              ElementsAre("INFO: About to process bundle file for program p1",
                          "INFO: Bundle downloaded successfully for program p1",
                          "INFO: Preparing bundle directory at '" + bundle + "'",
                          "INFO: Starting file extraction to '" + bundle + "' for program p1",
                          "INFO: Creating directory: '" + bundle + "/d' for program p1",
                          "INFO: Extracting file: '" + bundle + "/d/f.txt' for program p1",
                          "INFO: File extraction complete for program p1"));
  const auto requests = cloud_.requests();
  // An assertion and not an expectation, because requests[0] must not be read when the list is
  // empty.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The request for a bundle must not carry the agent's identifying headers.
  EXPECT_EQ(requests[0].headers.count("agent-id"), 0u);
  EXPECT_EQ(requests[0].headers.count("agent-secret"), 0u);
}

// A staged bundle waits beside the old one, which the running program keeps until the install.
struct DropCase {
  std::string name;
  // Takes the optional by reference, so that a row can either destroy the bundle in place or move
  // it out and hand it to the manager.
  std::function<void(ZipManager&, std::optional<StagedBundle>&)> drop;
};
void PrintTo(const DropCase& row, std::ostream* out) {
  *out << row.name;
}

class StagedButNotInstalled : public ZipManagerTest,
                              public testing::WithParamInterface<DropCase> {};

// Covers both ways to give up a staged bundle: its destructor and discard_bundle. Each has to
// remove the staging directory and leave the installed bundle and the log positions alone.
TEST_P(StagedButNotInstalled, LeavesTheOldBundleAndNoStagingDirectory) {
  auto zip = manager();
  auto staged = testkit::run_task(
      zip.stage_bundle(serve(make_zip({{.name = "new.txt", .content = kText}})), "p1"));
  // Later lines dereference the optional, so the test has to stop here if staging failed.
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->program_id(), "p1");
  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  // Only the staging directory is new: the downloaded archive is gone already.
  const std::string staging = only_other_entry();
  EXPECT_THAT(staging, StartsWith(".staging:"));
  // The staging directory already holds the complete unpacked bundle, so an installation needs no
  // further download.
  EXPECT_EQ(tree_of(programs_dir() / staging), (Tree{{"new.txt", kText}}));

  GetParam().drop(zip, staged);
  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
  EXPECT_EQ(tree_of(programs_dir() / "log_positions"), (Tree{{"p1.json", "{}"}}));
}

INSTANTIATE_TEST_SUITE_P(
    ZipManagerTest, StagedButNotInstalled,
    testing::Values(DropCase{"Dropped",
                             [](ZipManager&, std::optional<StagedBundle>& staged) {
                               staged.reset();
                             }},
                    DropCase{"Discarded",
                             [](ZipManager& zip, std::optional<StagedBundle>& staged) {
                               testkit::run_task(zip.discard_bundle(std::move(*staged)));
                               staged.reset();  // moved from: owns nothing any more
                             }}),
    [](const testing::TestParamInfo<DropCase>& row) { return row.param.name; });

TEST_F(ZipManagerTest, InstallingAStagedBundleReplacesTheOldOne) {
  auto zip = manager();
  auto staged = testkit::run_task(
      zip.stage_bundle(serve(make_zip({{.name = "new.txt", .content = "new"}})), "p1"));
  ASSERT_TRUE(staged);
  // Whoever holds it last installs it: the bundle it was moved out of owns nothing.
  StagedBundle moved = std::move(*staged);
  // Destroying the moved-from bundle must not delete the staging directory, which now belongs to
  // `moved`. The next line checks that it is still there.
  staged.reset();
  EXPECT_THAT(only_other_entry(), StartsWith(".staging:"));

  ASSERT_TRUE(testkit::run_task(zip.install_bundle(std::move(moved))));
  EXPECT_EQ(tree_of(bundle_dir()), (Tree{{"new.txt", "new"}}));
  // The old files wait aside until they are deleted, off the deployment's way.
  const std::string retired = only_other_entry();
  EXPECT_THAT(retired, StartsWith(".retired:"));
  EXPECT_EQ(tree_of(programs_dir() / retired), old_bundle());

  // install_bundle does not delete the old files, so its caller has to follow up with this call,
  // which finds them by the program identifier.
  testkit::run_task(zip.remove_previous_bundle("p1"));
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
}

// An installation whose old files were never deleted (the agent stopped first) leaves one old
// bundle aside, the latest.
TEST_F(ZipManagerTest, AnOldBundleLeftAsideGoesWithTheNextInstallation) {
  auto zip = manager();
  // The first turn sets the original bundle aside and installs "second"; the second turn sets
  // "second" aside and installs "third". remove_previous_bundle is deliberately not called in
  // between.
  for (const std::string content : {"second", "third"}) {
    auto staged = testkit::run_task(
        zip.stage_bundle(serve(make_zip({{.name = "new.txt", .content = content}})), "p1"));
    ASSERT_TRUE(staged);
    ASSERT_TRUE(testkit::run_task(zip.install_bundle(std::move(*staged))));
  }
  EXPECT_EQ(tree_of(bundle_dir()), (Tree{{"new.txt", "third"}}));
  // only_other_entry gives a name only if there is exactly one, so this also proves that the
  // original bundle, set aside in the first turn, is gone.
  EXPECT_EQ(tree_of(programs_dir() / only_other_entry()), (Tree{{"new.txt", "second"}}));
}

// What a download cut off by a crash leaves: files readable by their owner only, named so that
// start-up removes them.
TEST_F(ZipManagerTest, ADownloadUnderWayIsInOwnerOnlyTemporariesThatStartUpRemoves) {
  // Held by pointer so that the test can destroy the server midway. HoldOpen keeps the connection
  // alive after the first bytes, so the download goes on waiting for the rest.
  auto silent = std::make_unique<testkit::CannedHttpServer>(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04",
      testkit::CannedHttpServer::AfterReply::HoldOpen);
  auto zip = manager();
  // The task runs on a context that only run_until drives, so the download stands still while the
  // test inspects and removes its files.
  net::io_context io;
  const auto outcome = testkit::spawn_task(io, zip.stage_bundle(silent->url("/b.zip"), "p1"));
  // The archive's own file, and the one the reply is written to until it is whole.
  const auto reply_file_made = [&] {
    int files = 0;
    // The bundle and the log positions are directories and do not count; each regular file adds 1.
    for (const auto& item : fs::directory_iterator(programs_dir())) files += item.is_regular_file();
    return files == 2;
  };
  ASSERT_TRUE(testkit::run_until(io, reply_file_made));

  std::set<std::string> temporaries;
  for (const auto& item : fs::directory_iterator(programs_dir())) {
    if (!item.is_regular_file()) continue;
    // The names are collected before the removal, whose returned list is then compared with them
    // in any order.
    temporaries.insert(item.path().filename().string());
    EXPECT_EQ(testkit::permissions_of(item.path()), 0600u) << item.path();
  }
  EXPECT_THAT(files::remove_stale_temporaries(programs_dir()),
              testing::UnorderedElementsAreArray(temporaries));
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));

  // Closing the connection ends the body far short of 100000 bytes, so the waiting download fails.
  // Its files are already gone by then, and its own clean-up has to cope with that.
  silent.reset();
  ASSERT_TRUE(testkit::run_until(io, [&] { return outcome->ended; }));
  // An empty result: nothing was staged.
  EXPECT_FALSE(outcome->take());
  EXPECT_EQ(tree_of(bundle_dir()), old_bundle());
  EXPECT_THAT(names_in(programs_dir()), ElementsAre("log_positions", "p1"));
}

TEST_F(ZipManagerTest, FirstDeploymentCreatesTheProgramsDirectory) {
  // Two levels are missing, and both have to be created.
  const fs::path fresh = programs_dir() / "opt" / "programs";
  ASSERT_TRUE(deploy_into(fresh, serve(make_zip({{.name = "main.py", .content = "run()"}}))));
  EXPECT_EQ(tree_of(fresh), (Tree{{"p1/", ""}, {"p1/main.py", "run()"}}));
}

TEST_F(ZipManagerTest, FilesGetDefaultPermissionsAndTheCurrentTime) {
  // One second of slack, because file times can be coarser than the clock and a new file could
  // otherwise seem older than this moment.
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(deploy(
      serve(make_zip({{.name = "run.sh", .content = "#!/bin/sh\n", .unix_mode = 0100755}}))));
  const auto file = bundle_dir() / "run.sh";
  EXPECT_EQ(testkit::permissions_of(file) & 0111, 0u) << "no execute bit";
  // The entry says 1980.
  EXPECT_GE(fs::last_write_time(file), before);
}

TEST_F(ZipManagerTest, RefusesAProgramsPathThatIsNotUtf8) {
  const fs::path odd = programs_dir() / "odd\xff";
  EXPECT_FALSE(deploy_into(odd, serve(make_zip({{.name = "a.txt"}}))));
  EXPECT_FALSE(fs::exists(odd));
  // The record stays valid UTF-8: the byte 0xff appears as the replacement character U+FFFD,
  // encoded as ef bf bd.
  EXPECT_THAT(messages(), Contains(StartsWith("ERROR: Program path is not valid UTF-8: " +
                                              (programs_dir() / "odd\xef\xbf\xbd").string())));
}

struct RecreateCase {
  std::string name;
  // Puts something at `target`, or nothing; `elsewhere` is there for the row that links to it.
  std::function<void(const fs::path& target, const fs::path& elsewhere)> prepare;
};
void PrintTo(const RecreateCase& row, std::ostream* out) {
  *out << row.name;
}

// Needs neither the cloud nor a manager, since recreate_directory is static and works on a bare
// path.
class Recreate : public testing::TestWithParam<RecreateCase> {};

TEST_P(Recreate, LeavesAnEmptyDirectoryAndNothingOutsideTouched) {
  testkit::TempDir root;
  const fs::path target = root.path() / "bundle";
  const fs::path elsewhere = root.path() / "elsewhere";
  root.write("elsewhere/keep.txt", "keep");
  GetParam().prepare(target, elsewhere);

  ASSERT_TRUE(ZipManager::recreate_directory(target));
  // symlink_status does not follow links, so a link to a directory left at the target fails here,
  // where a plain is_directory(target) would accept it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_empty(target));
  // For the row with the link, only the link itself may be removed. Deleting through it would
  // empty this directory.
  EXPECT_EQ(tree_of(elsewhere), (Tree{{"keep.txt", "keep"}}));
}

INSTANTIATE_TEST_SUITE_P(
    ZipManagerTest, Recreate,
    testing::Values(RecreateCase{"Nothing", [](const fs::path&, const fs::path&) {}},
                    RecreateCase{"AFile", [](const fs::path& target,
                                             const fs::path&) { std::ofstream(target) << "file"; }},
                    RecreateCase{"AFullDirectory",
                                 [](const fs::path& target, const fs::path&) {
                                   fs::create_directories(target / "a" / "b");
                                   std::ofstream(target / "a" / "b" / "c.txt") << "c";
                                 }},
                    RecreateCase{"ALinkToAnotherDirectory",
                                 [](const fs::path& target, const fs::path& elsewhere) {
                                   fs::create_directory_symlink(elsewhere, target);
                                 }}),
    [](const testing::TestParamInfo<RecreateCase>& row) { return row.param.name; });

// A missing parent is reported as an error and not created, although a first deployment does
// create a missing programs directory.
TEST(ZipManagerRecreateTest, CreatesOneLevelOnly) {
  testkit::TempDir root;
  const auto made = ZipManager::recreate_directory(root.path() / "missing" / "bundle");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vendari::parts::deploy::bundle
