#pragma once
#include <string_view>

namespace vendari::cloud {

// The control interface's page (cloud/control_page.html), compiled in.
std::string_view control_page();

}  // namespace vendari::cloud
