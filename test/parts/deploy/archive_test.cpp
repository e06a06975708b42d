// Unpacking archives into a temporary directory; the free space is the test's to choose, except
// where a test asks the real file system.
#include "parts/deploy/archive.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/file_tree.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/zip_builder.hpp"

namespace vendari::parts::deploy::archive {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testkit::make_zip;
using testkit::names_in;
using testkit::Tree;
using testkit::tree_of;
using testkit::ZipEntry;
using testkit::ZipMadeOn;
using testkit::ZipMethod;

// Where the files end up, as the log lines name it; not where they are written.
const fs::path kShown = "/opt/programs/p1";

// Searching resumes behind the inserted value, so a value that contains the placeholder is not
// replaced again. With "{bundle}" and "/opt/programs/p1", "'{bundle}/d'" becomes
// "'/opt/programs/p1/d'". The placeholder must not be empty: an empty one is found at every
// position and the loop would not end.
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
    text += "line " + std::to_string(line) + " of the bundle\n";
  }
  return text;
}
// A linear congruential generator with a fixed start, so each run gets the same bytes and a
// shorter result is the beginning of a longer one. The state wraps at 32 bits, which is well
// defined for an unsigned type.
std::string noise_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which a compressor could find.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// `levels` directories named "d" below `top`, then `leaf`: "top/d/d/.../leaf".
std::string nested(const std::string& top, std::size_t levels, const std::string& leaf) {
  std::string name = top + "/";
  // Starts at 1 because `top` is the first level: nested("top", 3, "f") gives "top/d/d/f", three
  // directories and a file. An empty leaf leaves the closing slash, which makes the name that of a
  // directory.
  for (std::size_t level = 1; level < levels; ++level) name += "d/";
  return name + leaf;
}

// What the bundle looked like, smaller: `entries` empty files, each at the bottom of a
// chain of `levels` directories of its own. Unpacked it makes entries * levels directories.
std::vector<ZipEntry> deep_empty_entries(std::size_t entries, std::size_t levels) {
  std::vector<ZipEntry> found;
  for (std::size_t entry = 0; entry < entries; ++entry) {
    // The number in the top name keeps the chains apart. With one shared top the directories would
    // coincide, and entries * levels would no longer hold.
    found.push_back(
        {.name = nested("e" + std::to_string(entry), levels, "empty"), .method = ZipMethod::Store});
  }
  return found;
}

// 2^30 blocks of 4096 bytes are 4 TiB, so a test that uses these figures is decided by something
// other than space.
const FreeSpace kPlenty{
    .block_bytes = 4096, .free_blocks = std::uint64_t{1} << 30, .free_inodes = 1 << 30};
// A file system that counts in bytes: a block per byte, so the figures are the declared sizes.
FreeSpace bytes_free(std::uint64_t bytes) {
  // Without an inode count the inode check drops out, and the space check rests on bytes alone.
  return {.block_bytes = 1, .free_blocks = bytes, .free_inodes = std::nullopt};
}

// Lays out one temporary directory per test: the archive and the target "out" lie side by side in
// it, and that common parent is named as the file system to ask. Log lines and questions about
// free space are collected, so that a test can compare them after unpacking.
class ArchiveTest : public testing::Test {
 protected:
  fs::path out() const { return root_.path() / "out"; }

  // Packs the entries, unpacks them and returns whether that succeeded. `space` is the answer to
  // the question about free space, either figures or an error text. Left out, the two last
  // arguments mean plenty of space and the limits a BundleLimits starts with.
  bool unpack_zip(const std::vector<ZipEntry>& entries, settings::BundleLimits limits = {},
                  tl::expected<FreeSpace, std::string> space = kPlenty) {
    const fs::path file = root_.path() / "bundle.zip";
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before unpack opens it.
    std::ofstream(file, std::ios::binary) << make_zip(entries);
    fs::create_directory(out());
    // `directory`, `shown` and `file_system` are three different paths, so a log line or a
    // question that uses the wrong one is noticed.
    const Destination destination{
        .program_id = "p1", .directory = out(), .shown = kShown, .file_system = root_.path()};
    return unpack(file, destination, limits, [&](const fs::path& directory) {
      asked_for_.push_back(directory);
      return space;
    });
  }

  // The module's records as "LEVEL: message".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      // Records of other modules are dropped, so that they cannot upset the exact lists compared
      // in the tests.
      if (record.target != "vendari::parts::deploy::archive") continue;
      // What stands before the first "] " is the logger's prefix; the level follows it and stays
      // in the message.
      const auto start = record.line.find("] ");
      std::string message = record.line.substr(start + 2);
      // Takes off just the one line end that closes the record. A line break inside the message
      // stays, and Extraction looks for exactly that.
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const auto& message : messages()) {
      if (message.starts_with("ERROR: ")) found.push_back(message);
    }
    return found;
  }

  testkit::TempDir root_;
  testkit::LogCapture log_;
  // One element for each time unpack asked for free space, in that order; empty when it did not
  // ask.
  std::vector<fs::path> asked_for_;
};

// One archive and what must come of it. `error` decides which half applies: without it the whole
// tree is compared with `unpacked`, with it the tree is not looked at, because entries before the
// failing one may already be on the disk. Records and errors are given by their beginning, since
// what follows can be the wording of the system or of a library.
struct ExtractionCase {
  std::string name;
  std::vector<ZipEntry> entries;
  Tree unpacked;  // afterwards, when it succeeds
  // Each the start of one of the module's records; "{bundle}" stands for where the files end up.
  std::vector<std::string> records;
  // The start of its one error line, when it fails.
  std::optional<std::string> error = std::nullopt;
};
void PrintTo(const ExtractionCase& row, std::ostream* out) {
  *out << row.name;
}

// ArchiveTest is a testing::Test already, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class Extraction : public ArchiveTest, public testing::WithParamInterface<ExtractionCase> {};

TEST_P(Extraction, UnpacksEveryEntryOrFailsWithOneErrorLine) {
  const auto& row = GetParam();
  const bool unpacked = unpack_zip(row.entries);

  EXPECT_EQ(unpacked, !row.error);
  const auto seen = messages();
  // Holds for each row, not just the one with control characters: a carriage return, a line feed
  // or an escape in a name must not reach the log as it is, or an entry's name could pass for a
  // log line of its own.
  EXPECT_THAT(seen, Not(Contains(testing::ContainsRegex("[\r\n\x1b]"))));
  for (const auto& record : row.records) {
    EXPECT_THAT(seen, Contains(StartsWith(replace_all(record, "{bundle}", kShown.string()))));
  }
  if (row.error) {
    EXPECT_THAT(errors(),
                ElementsAre(StartsWith(replace_all(*row.error, "{bundle}", kShown.string()))));
    EXPECT_THAT(seen, Not(Contains(HasSubstr("complete"))));
  } else {
    // An exact comparison: an entry that should have been skipped, or a directory made on the way
    // to it, shows up here as a surplus item.
    EXPECT_EQ(tree_of(out()), row.unpacked);
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_THAT(seen, Contains("INFO: File extraction complete for program p1"));
  }
}

// Each line is 20 characters and its number: 20,000 lines are 400,000 + 88,890 digits = 488,890
// bytes. That lies far above the 1000 bytes at which some rows cut the data or set the declared
// size.
const std::string kText = text_of(20000);     // about 500 kB, compresses well
const std::string kNoise = noise_of(300000);  // does not compress

// An entry whose name leads outside is skipped and the rest is unpacked, but an entry that is
// damaged, encrypted or longer than declared fails the whole call. Names are resolved before they
// are used: "a/../b" is written as "b" and no directory "a" appears. A symbolic link is not made;
// its target text becomes the content of a plain file. Row names turn into test names, so they
// have to be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ArchiveTest, Extraction,
    testing::Values(
        ExtractionCase{"EveryCompressionMethod",
                       {{.name = "deflate.txt", .content = kText, .method = ZipMethod::Deflate},
                        {.name = "bzip2.txt", .content = kText, .method = ZipMethod::Bzip2},
                        {.name = "zstd.txt", .content = kText, .method = ZipMethod::Zstd},
                        {.name = "zstd.bin", .content = kNoise, .method = ZipMethod::Zstd},
                        {.name = "stored.bin", .content = kNoise, .method = ZipMethod::Store},
                        {.name = "deflate.bin", .content = kNoise, .method = ZipMethod::Deflate},
                        {.name = "empty.zst", .method = ZipMethod::Zstd}},
                       {{"deflate.txt", kText},
                        {"bzip2.txt", kText},
                        {"zstd.txt", kText},
                        {"zstd.bin", kNoise},
                        {"stored.bin", kNoise},
                        {"deflate.bin", kNoise},
                        {"empty.zst", ""}},
                       {"INFO: Starting file extraction to '{bundle}' for program p1",
                        "INFO: Extracting file: '{bundle}/zstd.txt' for program p1"}},
        ExtractionCase{
            "Zip64Entries",
            {{.name = "big.txt", .content = kText, .zip64 = true},
             {.name = "big.zst", .content = kText, .method = ZipMethod::Zstd, .zip64 = true}},
            {{"big.txt", kText}, {"big.zst", kText}},
            {}},
        ExtractionCase{"MissingParentsAreCreated",
                       {{.name = "a/b/c.txt", .content = "c"}},
                       {{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "c"}},
                       {"INFO: Extracting file: '{bundle}/a/b/c.txt' for program p1"}},
        ExtractionCase{"DirectoryEntries",
                       {{.name = "d/", .method = ZipMethod::Store, .unix_mode = 040755},
                        {.name = "d/e/", .method = ZipMethod::Store, .unix_mode = 040755},
                        {.name = "w\\", .method = ZipMethod::Store}},
                       {{"d/", ""}, {"d/e/", ""}, {"w/", ""}},
                       {"INFO: Creating directory: '{bundle}/d' for program p1",
                        "INFO: Creating directory: '{bundle}/d/e' for program p1"}},
        // Archivers mark a directory in its attributes; its name need not end with "/".
        ExtractionCase{"DirectoriesByTheirAttributes",
                       {{.name = "unix", .method = ZipMethod::Store, .unix_mode = 040755},
                        {.name = "unix/f", .content = "f"},
                        {.name = "dos",
                         .method = ZipMethod::Store,
                         .made_on = ZipMadeOn::Dos,
                         .dos_attributes = 0x10},
                        {.name = "dos.txt", .content = "x", .made_on = ZipMadeOn::Dos}},
                       {{"unix/", ""}, {"unix/f", "f"}, {"dos/", ""}, {"dos.txt", "x"}},
                       {"INFO: Creating directory: '{bundle}/unix' for program p1",
                        "INFO: Creating directory: '{bundle}/dos' for program p1"}},
        ExtractionCase{"UnsafeNamesAreSkipped",
                       {{.name = "../evil", .content = "x"},
                        {.name = "/tmp/vendari-absolute-entry", .content = "x"},
                        {.name = "a/../../evil", .content = "x"},
                        {.name = "ok/file", .content = "ok"},
                        {.name = "a/../b", .content = "b"},
                        {.name = "./c", .content = "c"}},
                       {{"ok/", ""}, {"ok/file", "ok"}, {"b", "b"}, {"c", "c"}},
                       {"INFO: Skipping potentially unsafe or invalid path in zip: '../evil' for "
                        "program p1",
                        "INFO: Skipping potentially unsafe or invalid path in zip: "
                        "'/tmp/vendari-absolute-entry' for program p1",
                        "INFO: Skipping potentially unsafe or invalid path in zip: "
                        "'a/../../evil' for program p1",
                        "INFO: Extracting file: '{bundle}/ok/file' for program p1"}},
        // As archivers on Windows write them.
        ExtractionCase{
            "BackslashesSeparateComponents",
            {{.name = "win\\lib\\mod.py", .content = "m"}, {.name = "..\\evil", .content = "x"}},
            {{"win/", ""}, {"win/lib/", ""}, {"win/lib/mod.py", "m"}},
            {"INFO: Skipping potentially unsafe or invalid path in zip: '../evil' for "
             "program p1",
             "INFO: Extracting file: '{bundle}/win/lib/mod.py' for program p1"}},
        // The archive reader shows a NUL in a stored name as a space; the climb after it still
        // counts.
        ExtractionCase{"ANulInANameHidesNoClimb",
                       {{.name = std::string("x\0/../../evil", 13), .content = "x"}},
                       {},
                       {"INFO: Skipping potentially unsafe or invalid path in zip: 'x"}},
        ExtractionCase{"SymbolicLinkBecomesAPlainFile",
                       {{.name = "link",
                         .content = "../../../etc/passwd",
                         .method = ZipMethod::Store,
                         .unix_mode = 0120777}},
                       {{"link", "../../../etc/passwd"}},
                       {}},
        ExtractionCase{
            "NamesBeyondAscii",
            {{.name = "caf\xc3\xa9/men\xc3\xbc.txt", .content = "flagged", .utf8_name = true},
             {.name = "\xc3\xa9t\xc3\xa9.txt", .content = "as written by Unix zip"},
             {.name = "latin1-\xe9.txt", .content = "no UTF-8 at all"}},
            {{"caf\xc3\xa9/", ""},
             {"caf\xc3\xa9/men\xc3\xbc.txt", "flagged"},
             {"\xc3\xa9t\xc3\xa9.txt", "as written by Unix zip"},
             {"latin1-\xe9.txt", "no UTF-8 at all"}},
            {}},
        ExtractionCase{"ControlCharactersInNamesAreEscapedInTheLog",
                       {{.name = "../x\r\nINFO: forged", .content = "x"},
                        {.name = "a\x1b[31m.txt", .content = "a"}},
                       {{"a\x1b[31m.txt", "a"}},
                       {"INFO: Skipping potentially unsafe or invalid path in zip: "
                        "'../x\\r\\nINFO: forged' for program p1",
                        "INFO: Extracting file: '{bundle}/a\\x1b[31m.txt' for program p1"}},
        ExtractionCase{"EmptyArchive", {}, {}, {}},
        ExtractionCase{"NameFlaggedAsUtf8ThatIsNot",
                       {{.name = "bad\xff.txt", .content = "x", .utf8_name = true}},
                       {},
                       {},
                       "ERROR: Failed to open ZIP archive for program p1: "},
        ExtractionCase{"FileBelowAFile",
                       {{.name = "x", .content = "x"}, {.name = "x/y", .content = "y"}},
                       {},
                       {},
                       "ERROR: Failed to create parent directory '{bundle}/x': "},
        ExtractionCase{
            "ChecksumMismatch",
            {{.name = "good.txt", .content = "good"},
             {.name = "bad.txt", .content = "bad", .method = ZipMethod::Store, .wrong_crc = true}},
            {},
            {},
            "ERROR: Failed to copy content to file '{bundle}/bad.txt': CRC error"},
        ExtractionCase{
            "ZstdChecksumMismatch",
            {{.name = "bad.zst", .content = kText, .method = ZipMethod::Zstd, .wrong_crc = true}},
            {},
            {},
            "ERROR: Failed to copy content to file '{bundle}/bad.zst': CRC error"},
        ExtractionCase{
            "ZstdCutShort",
            {{.name = "cut.zst", .content = kText, .method = ZipMethod::Zstd, .data_cut_to = 1000}},
            {},
            {},
            "ERROR: Failed to copy content to file '{bundle}/cut.zst': zstd: the data "
            "ends inside a frame"},
        ExtractionCase{"NotZstdAtAll",
                       {{.name = "junk.zst",
                         .content = "junk",
                         .method = ZipMethod::Zstd,
                         .raw_data = "this is no zstd frame"}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/junk.zst': zstd: "},
        ExtractionCase{"DeflateCutShort",
                       {{.name = "cut.txt", .content = kText, .data_cut_to = 1000}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/cut.txt': "},
        ExtractionCase{"UnsupportedMethod",
                       {{.name = "x.lzma",
                         .content = "x",
                         .method = ZipMethod::Lzma,
                         .raw_data = "lzma data"}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/x.lzma': Compression "
                       "method not supported"},
        ExtractionCase{"EncryptedEntry",
                       {{.name = "secret.txt",
                         .content = std::string(100, 's'),
                         .method = ZipMethod::Store,
                         .encrypted = true}},
                       {},
                       {"INFO: Extracting file: '{bundle}/secret.txt' for program p1"},
                       "ERROR: Failed to copy content to file '{bundle}/secret.txt': the entry is "
                       "encrypted"},
        // The sizes declared are what the disk was checked for: no entry writes beyond them.
        ExtractionCase{"StoredEntryWritesMoreThanItDeclares",
                       {{.name = "first.txt", .content = "fine"},
                        {.name = "lie.bin",
                         .content = noise_of(100000),
                         .method = ZipMethod::Store,
                         .declared_size = 10}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/lie.bin': the entry holds "
                       "more than the 10 bytes it declares"},
        ExtractionCase{"DeflatedEntryWritesMoreThanItDeclares",
                       {{.name = "lie.txt", .content = kText, .declared_size = 1000}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/lie.txt': the entry holds "
                       "more than the 1000 bytes it declares"},
        ExtractionCase{"ZstdEntryWritesMoreThanItDeclares",
                       {{.name = "lie.zst",
                         .content = kText,
                         .method = ZipMethod::Zstd,
                         .declared_size = 1000}},
                       {},
                       {},
                       "ERROR: Failed to copy content to file '{bundle}/lie.zst': the entry holds "
                       "more than the 1000 bytes it declares"},
        ExtractionCase{"OverlongName",
                       {{.name = "dir/" + std::string(300, 'n'), .content = "x"}},
                       {},
                       {},
                       "ERROR: Failed to create file '{bundle}/dir/nnnnnnnnnn"},
        ExtractionCase{"OverlongPath",
                       {{.name =
                             [] {
                               // 20 names of 250 characters with their slashes, and the "f", make
                               // 5021 characters. That exceeds the 4096 Linux allows for a path,
                               // while 250 is below the 255 usual for one name and 20 levels are
                               // below the depth limit of 32, so the length of the path is what
                               // fails.
                               std::string name;
                               for (int level = 0; level < 20; ++level)
                                 name += std::string(250, 'd') + "/";
                               return name + "f";
                             }(),
                         .content = "x"}},
                       {},
                       {},
                       "ERROR: Failed to create parent directory '{bundle}/dddddddddd"}),
    [](const testing::TestParamInfo<ExtractionCase>& row) { return row.param.name; });

TEST_F(ArchiveTest, NothingButTheArchiveFileIsAFailureToOpen) {
  // out() is not created here: an archive that cannot be opened has to fail before the target
  // matters.
  const Destination destination{
      .program_id = "p1", .directory = out(), .shown = kShown, .file_system = root_.path()};
  // An empty file and a web page can both be opened as files, so it takes the archive reader to
  // turn them down; the path that does not exist fails with the system's own message instead.
  for (const std::string body : {"", "<html>Not here</html>"}) {
    std::ofstream(root_.path() / "bundle.zip", std::ios::binary | std::ios::trunc) << body;
    EXPECT_FALSE(unpack(root_.path() / "bundle.zip", destination, {},
                        [](const fs::path&) { return kPlenty; }));
  }
  EXPECT_FALSE(unpack(root_.path() / "missing.zip", destination, {},
                      [](const fs::path&) { return kPlenty; }));
  // The capture runs through the whole test, so the three calls leave three lines in the order
  // they were made.
  EXPECT_THAT(errors(),
              ElementsAre("ERROR: Failed to open ZIP archive for program p1: Not a zip archive",
                          "ERROR: Failed to open ZIP archive for program p1: Not a zip archive",
                          "ERROR: Failed to open ZIP archive for program p1: No such file or "
                          "directory"));
}

// Refused from the central directory alone: nothing is written, and one error line says why.
// "{programs}" stands for the directory whose file system was asked.
struct RefusalCase {
  std::string name;
  // An entry that is to be skipped for its name still counts towards max_entries but adds no
  // bytes. In the row with "../huge", its 5000 bytes are left out and the 300 bytes of the link
  // remain: 1299 - 300 = 999, one short of the reserve of 1000.
  std::vector<ZipEntry> entries;
  // Fields a row leaves out keep the defaults of BundleLimits. A reserve of 0 leaves the free
  // space alone to decide.
  settings::BundleLimits limits;
  // An error in place of figures also leads to a refusal: unknown space is not taken for enough.
  tl::expected<FreeSpace, std::string> space;
  // The whole line, as it is compared for equality, unlike the beginnings in ExtractionCase.
  std::string error;
};
void PrintTo(const RefusalCase& row, std::ostream* out) {
  *out << row.name;
}

class Refusal : public ArchiveTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, WritesNothingAndSaysWhy) {
  const auto& row = GetParam();
  EXPECT_FALSE(unpack_zip(row.entries, row.limits, row.space));
  // unpack_zip has created the directory, so an empty list means that nothing was put into it.
  EXPECT_THAT(names_in(out()), IsEmpty());
  EXPECT_THAT(errors(), ElementsAre(replace_all(row.error, "{programs}", root_.path().string())));
  // The line that announces extraction belongs after the checks, so a refused bundle must not have
  // logged it.
  EXPECT_THAT(messages(), Not(Contains(HasSubstr("Starting file extraction"))));
}

// The shape at a tenth of its depth: 40 empty entries, each below 20 directories of its
// own, take 40 + 800 blocks and inodes.
const auto kDeepEntries = deep_empty_entries(40, 20);
// One number serves for blocks and for inodes, because an empty file and a directory are each
// charged one of both.
constexpr std::uint64_t kDeepDemand = 840;
// At 4096 bytes a block the reserve is 409,600 bytes. With 100 + 840 - 1 = 939 blocks free, 99
// would be left, one too few.
constexpr std::uint64_t kReserveBlocks = 100;

// Sizes are rounded up to blocks, and a directory costs one block. With blocks of one byte, two
// files of 600 and the directory "d" need 1201, which leaves 999 of 2200, under the reserve of
// 1000. With blocks of 4096, "a" and "b" take one each and 4097 bytes take two: 4 * 4096 = 16,384
// against 12,288 free. Directories that names merely imply count as well: "a", "a/b", "a/b/c" and
// "d" are four where three are allowed.
INSTANTIATE_TEST_SUITE_P(
    ArchiveTest, Refusal,
    testing::Values(
        RefusalCase{"DeclaredSizeWouldEatIntoTheReserve",
                    {{.name = "a.bin", .content = std::string(600, 'a')},
                     {.name = "d/", .method = ZipMethod::Store},
                     {.name = "d/b.bin", .content = std::string(600, 'b')}},
                    {.disk_reserve_bytes = 1000},
                    bytes_free(2200),
                    "ERROR: Refusing the bundle for program p1: its 1201 bytes would leave less "
                    "than the reserve of 1000 bytes free on the file system of '{programs}', "
                    "which has 2200 bytes free"},
        RefusalCase{"DeclaredSizeBeyondTheFreeSpace",
                    {{.name = "a.bin", .content = std::string(1200, 'a')}},
                    {.disk_reserve_bytes = 0},
                    bytes_free(1199),
                    "ERROR: Refusing the bundle for program p1: its 1200 bytes would leave less "
                    "than the reserve of 0 bytes free on the file system of '{programs}', which "
                    "has 1199 bytes free"},
        RefusalCase{"Zip64SizeBeyondTheFreeSpace",
                    {{.name = "huge.bin",
                      .content = "small",
                      .declared_size = std::uint64_t{1} << 40,
                      .zip64 = true}},
                    {.disk_reserve_bytes = 0},
                    bytes_free(std::uint64_t{1} << 39),
                    "ERROR: Refusing the bundle for program p1: its 1099511627776 bytes would "
                    "leave less than the reserve of 0 bytes free on the file system of "
                    "'{programs}', which has 549755813888 bytes free"},
        RefusalCase{"SkippedEntriesCountNoBytesButLinksTheirText",
                    {{.name = "../huge", .content = std::string(5000, 'h')},
                     {.name = "link",
                      .content = std::string(300, 'l'),
                      .method = ZipMethod::Store,
                      .unix_mode = 0120777}},
                    {.disk_reserve_bytes = 1000},
                    bytes_free(1299),
                    "ERROR: Refusing the bundle for program p1: its 300 bytes would leave less "
                    "than the reserve of 1000 bytes free on the file system of '{programs}', "
                    "which has 1299 bytes free"},
        RefusalCase{
            "EmptyFilesTakeABlockEach",
            {{.name = "a"}, {.name = "b"}, {.name = "c", .content = std::string(4097, 'c')}},
            {.disk_reserve_bytes = 0},
            FreeSpace{.block_bytes = 4096, .free_blocks = 3, .free_inodes = 100},
            "ERROR: Refusing the bundle for program p1: its 16384 bytes would leave less "
            "than the reserve of 0 bytes free on the file system of '{programs}', which "
            "has 12288 bytes free"},
        RefusalCase{"ImpliedDirectoriesRunOutOfBlocks",
                    kDeepEntries,
                    {.disk_reserve_bytes = kReserveBlocks * 4096},
                    FreeSpace{.block_bytes = 4096,
                              .free_blocks = kReserveBlocks + kDeepDemand - 1,
                              .free_inodes = 1 << 20},
                    "ERROR: Refusing the bundle for program p1: its " +
                        std::to_string(kDeepDemand * 4096) +
                        " bytes would leave less than the reserve of " +
                        std::to_string(kReserveBlocks * 4096) +
                        " bytes free on the file system of '{programs}', which has " +
                        std::to_string((kReserveBlocks + kDeepDemand - 1) * 4096) + " bytes free"},
        RefusalCase{"ImpliedDirectoriesRunOutOfInodes",
                    kDeepEntries,
                    {.disk_reserve_inodes = 100},
                    FreeSpace{.block_bytes = 4096,
                              .free_blocks = std::uint64_t{1} << 30,
                              .free_inodes = 100 + kDeepDemand - 1},
                    "ERROR: Refusing the bundle for program p1: its 840 files and directories "
                    "would leave fewer than the reserve of 100 inodes free on the file system of "
                    "'{programs}', which has 939 inodes free"},
        RefusalCase{"FewerInodesThanEntries",
                    {{.name = "a"}, {.name = "b"}, {.name = "c/"}},
                    {.disk_reserve_bytes = 0, .disk_reserve_inodes = 0},
                    FreeSpace{.block_bytes = 4096, .free_blocks = 100, .free_inodes = 2},
                    "ERROR: Refusing the bundle for program p1: its 3 files and directories "
                    "would leave fewer than the reserve of 0 inodes free on the file system of "
                    "'{programs}', which has 2 inodes free"},
        RefusalCase{"FileNestedTooDeep",
                    {{.name = nested("top", 33, "f"), .content = "f"}},
                    {},
                    kPlenty,
                    "ERROR: Refusing the bundle for program p1: it nests directories more than 32 "
                    "levels deep"},
        RefusalCase{"DirectoryNestedTooDeep",
                    {{.name = nested("top", 33, ""), .method = ZipMethod::Store}},
                    {},
                    kPlenty,
                    "ERROR: Refusing the bundle for program p1: it nests directories more than 32 "
                    "levels deep"},
        RefusalCase{"TooManyDirectoriesWithTheImpliedOnes",
                    {{.name = "a/b/c/f", .content = "f"},
                     {.name = "a/b/g", .content = "g"},
                     {.name = "d/", .method = ZipMethod::Store}},
                    {.max_directories = 3},
                    kPlenty,
                    "ERROR: Refusing the bundle for program p1: it would create more than 3 "
                    "directories"},
        RefusalCase{"FreeSpaceUnknown",
                    {{.name = "a.txt", .content = "a"}},
                    {},
                    tl::unexpected<std::string>("Permission denied"),
                    "ERROR: Refusing the bundle for program p1: the free space of '{programs}' is "
                    "unknown: Permission denied"},
        RefusalCase{"MoreEntriesThanAllowed",
                    {{.name = "d/", .method = ZipMethod::Store},
                     {.name = "d/a", .content = "a"},
                     {.name = "../skipped", .content = "s"},
                     {.name = "d/b", .content = "b"}},
                    {.max_entries = 3},
                    kPlenty,
                    "ERROR: Refusing the bundle for program p1: it holds more than 3 entries"}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return row.param.name; });

// Each refusal above has a twin one block, inode, directory or level smaller that is unpacked,
// so that the counts are neither short nor generous.
struct FitCase {
  std::string name;
  std::vector<ZipEntry> entries;
  settings::BundleLimits limits;
  // Plain figures here, since an unknown free space cannot fit; the call turns them into the
  // expected type that unpack_zip takes.
  FreeSpace space;
};
void PrintTo(const FitCase& row, std::ostream* out) {
  *out << row.name;
}

class Fit : public ArchiveTest, public testing::WithParamInterface<FitCase> {};

TEST_P(Fit, IsUnpacked) {
  const auto& row = GetParam();
  EXPECT_TRUE(unpack_zip(row.entries, row.limits, row.space));
  EXPECT_THAT(errors(), IsEmpty());
  // One question, and about `file_system`: out() lies inside root_ but is not the path to be asked
  // for.
  EXPECT_THAT(asked_for_, ElementsAre(root_.path()));
}

// A demand equal to what is left above the reserve fits: 600 + 600 + 1000 = 2200 bytes, and 100 +
// 840 = 940 blocks or inodes. A limit on entries or directories may be reached too. "a/" next to
// "a/b/c/f" is counted once, so the directories are three. The file below 32 levels fits because
// the file itself is no level.
INSTANTIATE_TEST_SUITE_P(
    ArchiveTest, Fit,
    testing::Values(FitCase{"BytesExactly",
                            {{.name = "a.bin", .content = std::string(600, 'a')},
                             {.name = "b.bin", .content = std::string(600, 'b')}},
                            {.disk_reserve_bytes = 1000, .max_entries = 2},
                            bytes_free(2200)},
                    FitCase{"BlocksExactly",
                            kDeepEntries,
                            {.disk_reserve_bytes = kReserveBlocks * 4096},
                            {.block_bytes = 4096,
                             .free_blocks = kReserveBlocks + kDeepDemand,
                             .free_inodes = 1 << 20}},
                    FitCase{"InodesExactly",
                            kDeepEntries,
                            {.disk_reserve_inodes = 100},
                            {.block_bytes = 4096,
                             .free_blocks = std::uint64_t{1} << 30,
                             .free_inodes = 100 + kDeepDemand}},
                    FitCase{"NoInodeCountSetsNoInodeLimit",
                            kDeepEntries,
                            {},
                            {.block_bytes = 4096,
                             .free_blocks = std::uint64_t{1} << 30,
                             .free_inodes = std::nullopt}},
                    FitCase{"NestedAsDeepAsAllowed",
                            {{.name = nested("top", 32, "f"), .content = "f"},
                             {.name = nested("top", 32, ""), .method = ZipMethod::Store}},
                            {},
                            kPlenty},
                    FitCase{"AsManyDirectoriesAsAllowed",
                            {{.name = "a/b/c/f", .content = "f"},
                             {.name = "a/b/g", .content = "g"},
                             {.name = "a/", .method = ZipMethod::Store}},
                            {.max_directories = 3},
                            kPlenty}),
    [](const testing::TestParamInfo<FitCase>& row) { return row.param.name; });

// What the survey charged is what unpacking made: every directory, implied or not, and every
// file.
TEST_F(ArchiveTest, UnpackingMakesTheDirectoriesAndFilesThatWereCounted) {
  // Free inodes equal the demand and the reserve is 0, so a survey that counted one item too many
  // would refuse the bundle here. The walk below then counts what was really made.
  ASSERT_TRUE(unpack_zip(
      kDeepEntries, {.disk_reserve_inodes = 0},
      FreeSpace{
          .block_bytes = 4096, .free_blocks = std::uint64_t{1} << 30, .free_inodes = kDeepDemand}));
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  // The walk does not report out() itself, so the two sums are the items made inside it.
  for (const auto& item : fs::recursive_directory_iterator(out())) {
    (item.is_directory() ? directories : files) += 1;
  }
  EXPECT_EQ(directories, 800u);
  EXPECT_EQ(files, 40u);
}

// The bundle of the report: 40 empty entries below 500 nested directories each, an archive of
// about 83 kB that made 20,042 directories. With the real file system and the production limits
// it is refused before anything is made.
TEST_F(ArchiveTest, TheDeeplyNestedBundleOfEmptyEntriesIsRefusedBeforeAnythingIsMade) {
  const auto entries = deep_empty_entries(40, 500);
  // A name is "e0/", 499 times "d/" and "empty", 1006 characters, or 1007 from "e10" on. A zip
  // archive stores it twice, in the local header and in the central directory, so the names alone
  // come to 80,540 bytes.
  EXPECT_GT(make_zip(entries).size(), 80'000u);
  const fs::path file = root_.path() / "bundle.zip";
  std::ofstream(file, std::ios::binary) << make_zip(entries);
  fs::create_directory(out());
  // Called directly and not through unpack_zip, because available_space has to answer in place of
  // prepared figures. The depth is what must be reported, whatever the disk has free.
  EXPECT_FALSE(unpack(
      file, {.program_id = "p1", .directory = out(), .shown = kShown, .file_system = root_.path()},
      {}, available_space));
  EXPECT_THAT(names_in(out()), IsEmpty());
  EXPECT_THAT(errors(), ElementsAre("ERROR: Refusing the bundle for program p1: it nests "
                                    "directories more than 32 levels deep"));
}

TEST(ArchiveFreeSpaceTest, ReportsTheFileSystemOfTheDirectory) {
  testkit::TempDir dir;
  const auto space = available_space(dir.path());
  // error() may be read only when there is no value; the macro evaluates the streamed part just
  // when the check fails.
  ASSERT_TRUE(space.has_value()) << space.error();
  EXPECT_GT(space->block_bytes, 0u);
  EXPECT_GT(space->free_bytes(), 0u);
  // A failed lookup hands back the system's message, the kind of text that the refusal for unknown
  // free space puts at its end.
  const auto missing = available_space(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// What is free for an unprivileged writer counts, not what only root may take; a file system
// that keeps no count of inodes limits none.
TEST(ArchiveFreeSpaceTest, ReadsTheBlocksAndInodesLeftToUsers) {
  // The keyword `struct` is needed because a function named statvfs hides the type. The braces set
  // the fields not assigned below to zero.
  struct statvfs counted {};
  counted.f_bsize = 65536;  // the preferred size for input and output, not the unit of blocks
  // f_bavail counts in this unit. Multiplied by f_bsize instead, 900 blocks would come out 16
  // times too large: 58,982,400 bytes instead of 3,686,400.
  counted.f_frsize = 4096;
  // The figures for root and for users differ, 1000 against 900 and 200 against 150, so picking
  // the wrong field changes the result.
  counted.f_bfree = 1000;
  counted.f_bavail = 900;
  counted.f_files = 500;
  counted.f_ffree = 200;
  counted.f_favail = 150;
  const auto space = free_space_of(counted);
  EXPECT_EQ(space.block_bytes, 4096u);
  EXPECT_EQ(space.free_blocks, 900u);
  EXPECT_EQ(space.free_inodes, 150u);

  struct statvfs uncounted = counted;
  // No count must become nullopt and not 0, since 0 would read as a file system on which no
  // further file can be made.
  uncounted.f_files = 0;
  uncounted.f_ffree = 0;
  uncounted.f_favail = 0;
  EXPECT_EQ(free_space_of(uncounted).free_inodes, std::nullopt);
}

TEST(ArchiveFreeSpaceTest, FreeBytesDoNotOverflow) {
  EXPECT_EQ((FreeSpace{.block_bytes = 4096, .free_blocks = 3}).free_bytes(), 12288u);
  // 2^20 * 2^50 is 2^70, beyond 64 bits. Plain multiplication would wrap to 0 and make a huge file
  // system look full; the result has to stay at the largest value instead.
  EXPECT_EQ(
      (FreeSpace{.block_bytes = 1u << 20, .free_blocks = std::uint64_t{1} << 50}).free_bytes(),
      std::numeric_limits<std::uint64_t>::max());
}

struct EntryNameCase {
  std::string name;
  // A std::string and not a C string, so that the row with a NUL can give its length, 3, and keep
  // the character after it.
  std::string entry;
  bool safe;
};
void PrintTo(const EntryNameCase& row, std::ostream* out) {
  *out << row.name;
}

class EntryName : public testing::TestWithParam<EntryNameCase> {};

// The rows amount to a depth that must not fall below zero at any step: a name adds one, ".."
// takes one off, "." and an empty component change nothing. "a/../../b" goes 1, 0, -1 and is
// refused, though it ends in a name; "a/.." ends at 0 and is accepted. The absolute name and the
// one with a NUL are refused whatever their depth.
TEST_P(EntryName, IsSafeOnlyWhileItStaysInside) {
  EXPECT_EQ(is_safe_entry_name(GetParam().entry), GetParam().safe);
}

// A backslash is an ordinary character to this check, so "..\b" passes. Extraction expects
// "..\evil" to be skipped and logged as "../evil", which means that backslashes have to be turned
// into slashes before a name is judged.
INSTANTIATE_TEST_SUITE_P(
    ArchiveTest, EntryName,
    testing::Values(
        EntryNameCase{"Plain", "a/b.txt", true}, EntryNameCase{"DirectoryEntry", "a/", true},
        EntryNameCase{"UpAndDownAgain", "a/../b", true},
        EntryNameCase{"BackToTheTop", "a/..", true}, EntryNameCase{"UpFirst", "../b", false},
        EntryNameCase{"UpTooFar", "a/../../b", false},
        EntryNameCase{"UpAtTheEnd", "a/b/../../..", false},
        EntryNameCase{"DotsAddNothing", "./././../a", false},
        EntryNameCase{"DoubledSlashesAddNothing", "a//..//../b", false},
        EntryNameCase{"DoubledSlashInside", "a//b", true},
        EntryNameCase{"Absolute", "/etc/passwd", false},
        EntryNameCase{"Nul", std::string("a\0b", 3), false},
        EntryNameCase{"ThreeDots", ".../b", true}, EntryNameCase{"DotsInAName", "..a/b..", true},
        EntryNameCase{"BackslashIsNoSeparator", "..\\b", true}, EntryNameCase{"Empty", "", true}),
    [](const testing::TestParamInfo<EntryNameCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::deploy::archive
