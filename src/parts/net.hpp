#pragma once
// One spelling of Asio for the whole agent.
#include <boost/asio.hpp>

namespace vendari {
namespace net = boost::asio;
}  // namespace vendari
