#include "channel_manager/table.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace vendari::channel_manager::table {
namespace {

struct TableCase {
  std::string name;
  std::vector<std::pair<std::string, std::uint16_t>> rows;
  std::string expected;
};
void PrintTo(const TableCase& row, std::ostream* out) {
  *out << row.name;
}

class ChannelTable : public testing::TestWithParam<TableCase> {};

// Each column is as wide as its widest cell, the header's included; the last rule ends the text
// without a line break, as the log line adds its own.
TEST_P(ChannelTable, FitsTheColumnsToTheirWidestCell) {
  EXPECT_EQ(render_channel_table(GetParam().rows), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChannelTable,
                         testing::Values(TableCase{"NoChannels",
                                                   {},
                                                   "+---------+-----------------+\n"
                                                   "| Channel | Pings in flight |\n"
                                                   "+---------+-----------------+\n"
                                                   "+---------+-----------------+"},
                                         TableCase{"NamesShorterThanTheHeader",
                                                   {{"a", 0}, {"b", 65535}},
                                                   "+---------+-----------------+\n"
                                                   "| Channel | Pings in flight |\n"
                                                   "+---------+-----------------+\n"
                                                   "| a       | 0               |\n"
                                                   "| b       | 65535           |\n"
                                                   "+---------+-----------------+"},
                                         TableCase{"ALongNameWidensItsColumn",
                                                   {{"program-log-channel-p1", 2}, {"x", 1}},
                                                   "+------------------------+-----------------+\n"
                                                   "| Channel                | Pings in flight |\n"
                                                   "+------------------------+-----------------+\n"
                                                   "| program-log-channel-p1 | 2               |\n"
                                                   "| x                      | 1               |\n"
                                                   "+------------------------+-----------------+"}),
                         [](const testing::TestParamInfo<TableCase>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace vendari::channel_manager::table
