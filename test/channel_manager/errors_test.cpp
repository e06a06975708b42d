/*
 * Checks the two texts made from a channel provider error. The display form puts a phrase for the
 * kind before the text and leaves the text as it is, while the debug form writes the kind's name
 * with the text quoted in parentheses. Each row gives one error with both expected texts.
 */
#include "channel_manager/errors.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace vendari::channel_manager::errors {
namespace {

struct FormCase {
  std::string name;
  ChannelProviderErr error;
  std::string display;
  std::string debug;
};
void PrintTo(const FormCase& row, std::ostream* out) {
  *out << row.name;
}

class ErrorForms : public testing::TestWithParam<FormCase> {};

// The debug form goes into log lines: the text must not be able to end the line or the quotes.
TEST_P(ErrorForms, ShowTheKindAndTheTextQuotedAndEscaped) {
  EXPECT_EQ(to_string(GetParam().error), GetParam().display);
  EXPECT_EQ(debug_string(GetParam().error), GetParam().debug);
}

// QuotesAndLineBreaks shows the difference: the display form keeps the real line break, while in
// the debug form, a raw literal here, the break is a backslash and an n and each inner quote has a
// backslash before it.
INSTANTIATE_TEST_SUITE_P(
    ChannelProviderErrTest, ErrorForms,
    testing::Values(FormCase{"NoGrants",
                             {ChannelProviderErrKind::NoGrants, "No channel grants found."},
                             "No channel grants: No channel grants found.",
                             R"(NoGrants("No channel grants found."))"},
                    FormCase{
                        "QuotesAndLineBreaks",
                        {ChannelProviderErrKind::CannotSendMsgErr, "say \"hi\"\nERROR: forged"},
                        "Cannot send message: say \"hi\"\nERROR: forged",
                        R"(CannotSendMsgErr("say \"hi\"\nERROR: forged"))"},
                    FormCase{"NoChannelFound",
                             {ChannelProviderErrKind::NoChannelFound, "p1"},
                             "No channel found for the given parameter: p1",
                             R"(NoChannelFound("p1"))"}),
    [](const testing::TestParamInfo<FormCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::channel_manager::errors
